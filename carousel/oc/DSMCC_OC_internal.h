// DSMCC_OC_internal.h - what the sources of the object-carousel layer share;
// not part of the layer's interface.
//
// Locking. The request lists are guarded by the owner's request-list lock,
// set in the handle with DSMCCOC_SetRequestListLock; one non-recursive mutex
// may serve all carousels. objectStateNotifyFunc runs with that lock held, and
// a requester may cancel (or make) a request on the same handle from inside
// it. Each entry point that uses the request list therefore takes the lock
// through RequestListLock and does its work in a ...Locked function; the
// handle records that the lock is held, so an entry point called from inside
// the callback runs under the hold that is already there. The owner serialises
// its calls on a handle, so that record is never read by another thread while
// it changes. The owner's mutex is never taken twice.
#ifndef DSMCC_DSMCC_OC_INTERNAL_H
#define DSMCC_DSMCC_OC_INTERNAL_H

#include <cstdint>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/oc/BIOP.h"
#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_Filesystem.h"

#define DSMCCOC_REQUEST_POOL_SIZE 100
#define DSMCCOC_MAX_PATH 256

typedef struct DSMCCOC_REQUEST {
    char path[DSMCCOC_MAX_PATH];
    void* userKey;
    uint32_t allowCached;
    uint32_t requestTick;
    uint32_t state;  // DSMCCOCDL_OBJSTATE
    uint8_t pending;
    uint8_t waitingForDii;
    uint32_t diiTransactionId;
    uint8_t waitingForModule;
    uint16_t moduleId;
    uint8_t inCallback;
    uint8_t cancelRequested;
    // A module this request waited for completed after it (completedModuleId).
    uint8_t completedModule;
    uint16_t completedModuleId;
    struct DSMCCOC_REQUEST* next;
    // Links of the list (prev) and of the chain of the request's key in
    // keyBuckets, so that cancelling or removing one request does not walk
    // the others.
    struct DSMCCOC_REQUEST* prev;
    struct DSMCCOC_REQUEST* keyNext;
    struct DSMCCOC_REQUEST* keyPrev;
} DSMCCOC_REQUEST;

// The object-carousel part of the carousel handle.
typedef struct DSMCCOC_HANDLE {
    uint32_t downloadAll;
    uint32_t ocState;  // DSMCCOCDL_STATE
    DSMCCOC_STATE_NOTIFY_FUNC stateNotifyFunc;
    OBJECTADDRESS srgAddress;
    uint32_t srgDownloadId;
    DSMCCOC_OBJECT_STATE_NOTIFY_FUNC objectStateNotifyFunc;
    DSMCCOC_REQUEST* requestList;
    DSMCCOC_REQUEST requestPool[DSMCCOC_REQUEST_POOL_SIZE];
    DSMCCOC_REQUEST* freeRequests;
    // The owner's request-list lock (none while lockFunc is null), and
    // whether an operation of the layer on this handle holds it now.
    void* lockContext;
    DSMCCOC_LOCK_FUNC lockFunc;
    DSMCCOC_LOCK_FUNC unlockFunc;
    uint8_t requestListHeld;
    // The object an ACQUIRED report of objectStateNotifyFunc is about, while
    // that report runs (null otherwise): its message, inside its module.
    const uint8_t* reportedMessage;
    uint16_t reportedModuleId;
    uint8_t gatewayKnown;  // 1: srgAddress comes from an accepted DSI
    // DSMCCOC_SetReleaseReadFiles; and whether a module whose files were all
    // delivered during a report inside another report waits to be released
    // until the outer one returns.
    uint8_t releaseReadFiles;
    uint8_t releaseDeferred;
    // The listed requests by userKey: keyBucketCount chains (a power of two;
    // inlineKeyBuckets until more requests than chains are listed, then an
    // allocation twice as large, kept when none can be had), newest first
    // in each; requestCount listed requests. keyBucketCount 0 (a handle not
    // started): cancels walk the list.
    DSMCCOC_REQUEST** keyBuckets;
    uint32_t keyBucketCount;
    uint32_t requestCount;
    DSMCCOC_REQUEST* inlineKeyBuckets[128];  // more than the pool holds
} DSMCCOC_HANDLE;

// The whole carousel handle: one allocation, the data-carousel part first, so
// a pointer to it is at the same time the data-carousel handle.
struct DSMCCOC_CAROUSEL {
    DSMCCDC_HANDLE dc;
    DSMCCOC_HANDLE oc;
};

// --- the layer's own functions ----------------------------------------------
const uint8_t* DSMCCOC_GetSRGObject(DSMCCOC_CAROUSEL* handle);
// Skips leading "/" characters and copies the next path component into
// component (256 bytes); answers the rest after its "/", or null when the
// component ends the path. A component longer than 255 characters sets
// tooLong and leaves component empty: it matches no binding.
const char* DSMCCOC_NextPathComponent(const char* path, char* component, bool* tooLong);
void DSMCCOC_SetState(DSMCCOC_CAROUSEL* handle, uint32_t state);
DSMCCOC_REQUEST* DSMCCOC_AllocReq(DSMCCOC_CAROUSEL* handle);
void DSMCCOC_FreeReq(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request);
bool DSMCCOC_DSIInfoParser(void* hookContext, const uint8_t* privateData, uint32_t privateLength,
                           const uint8_t* previousData, uint32_t previousLength);
bool DSMCCOC_ModuleInfoParser(void* hookContext, const uint8_t* moduleInfo,
                              uint8_t moduleInfoLength, DSMCCDC_MODULE* module);
void DSMCCOC_RemoveModuleCallback(void* hookContext, uint16_t moduleId);
void DSMCCOC_DIICallback(void* hookContext, uint32_t transactionId, const uint8_t* diiBody,
                         uint16_t diiLength);
void DSMCCOC_ModuleTimeout(void* hookContext, uint16_t moduleId);
// The data carousel refused the module's acquisition (memory budget): the
// requests waiting for it end as DSMCCOCDL_OBJECT_DOESNOTEXIST.
void DSMCCOC_ModuleRefused(void* hookContext, uint16_t moduleId);
void DSMCCOC_ModuleCompleted(void* hookContext, uint32_t diiIndex, uint32_t downloadId,
                             uint16_t moduleId, uint32_t moduleIndex);
// True when the request is to be cancelled now (a cancel arrived during its
// callback).
bool DSMCCOC_ResolveRequestedObject(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request);
enum class DSMCCOC_Resolution {
    Wait,   // the request waits for a DII or a module
    Final,  // the outcome is final and has no data (the request's state says which)
    Found,  // *messageOut is the object's message
};
// `found` (may be null) receives the walk when it found the object.
DSMCCOC_Resolution DSMCCOC_ResolveRequestedObjectInDir(DSMCCOC_CAROUSEL* handle,
                                                       const OBJECTADDRESS* directory,
                                                       const char* path, DSMCCOC_REQUEST* request,
                                                       uint32_t* kindOut,
                                                       const uint8_t** messageOut,
                                                       struct DSMCCOC_WALK* found = nullptr);
void DSMCCOC_ProcessRequestsWaitingforDII(DSMCCOC_CAROUSEL* handle, uint32_t transactionId);
void DSMCCOC_ProcessRequestsWaitingforModule(DSMCCOC_CAROUSEL* handle, uint32_t moduleIndex);
const uint8_t* DSMCCOC_FindBIOPFromKey(DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* address);
// True when the directory has binding `index` (from 0). length is not used;
// the message's own message_size bounds the walk. The binding's name goes to
// nameOut (at least 256 bytes), zero-terminated.
bool DSMCCOC_BIOPDIR_GetObject(const uint8_t* directoryMessage, uint32_t length, uint32_t index,
                               char* nameOut, uint32_t* kindOut, OBJECTADDRESS* addressOut,
                               uint32_t* timeoutOut);
// True when a binding of this directory made a new DII request.
bool DSMCCOC_ResolveBIOPDIRReferences(DSMCCOC_CAROUSEL* handle, const uint8_t* directoryMessage,
                                      uint32_t length);
// True when the walk of a directory or service gateway message of the
// module made a new DII request.
bool DSMCCOC_ResolveModuleRefs(DSMCCOC_CAROUSEL* handle, const uint8_t* moduleData,
                               uint32_t moduleSize);

// --- a directory's bindings in order, one walk ------------------------------
// DSMCCOC_BIOPDIR_GetObject finds binding `index` by walking from the first
// one; code that visits every binding uses this iterator instead (same walk,
// same stopping rules, linear). The iterator reads only inside the message's
// own 12 + message_size bytes.
typedef struct DSMCCOC_BINDING_ITER {
    const uint8_t* next;     // first byte of the next binding (or its objectInfo)
    uint32_t remaining;      // bytes of the message body from `next` on
    uint32_t bindingsLeft;   // bindings not yet delivered
    uint8_t skipObjectInfo;  // the delivered binding's objectInfo is still ahead
    uint8_t stopped;         // the walk ended (exhausted or malformed)
    const uint8_t* ior;      // the delivered binding's IOR, and the bytes from it on
    uint32_t iorRoom;
} DSMCCOC_BINDING_ITER;
// True when `directoryMessage` is a BIOP message with a directory body.
bool DSMCCOC_BIOPDIR_Begin(const uint8_t* directoryMessage, DSMCCOC_BINDING_ITER* it);
// True with the next binding: its name (nameOut, at least 256 bytes), kind
// (kindOut, may be null), the IOR reduced into addressOut (zeroed first, so a
// failed parse leaves a zero address), the first tap's timeout and whether the
// IOR parsed (iorParsedOut, may be null). False when the bindings are exhausted or
// the walk stops (nameComponents_count other than 1, an IOR whose length
// cannot be found, a field past the message).
// addressOut may be null: the IOR is then only stepped over (its length
// found), not reduced; DSMCCOC_BIOPDIR_ParseIor reduces it afterwards, so a
// lookup compares names first and parses only the IOR of the match.
bool DSMCCOC_BIOPDIR_Next(DSMCCOC_BINDING_ITER* it, char* nameOut, uint32_t* kindOut,
                          OBJECTADDRESS* addressOut, uint32_t* timeoutOut, bool* iorParsedOut);
// The IOR of the binding Next delivered last, reduced as Next would: true
// when it parsed (addressOut zeroed first, timeoutOut may be null).
bool DSMCCOC_BIOPDIR_ParseIor(const DSMCCOC_BINDING_ITER* it, OBJECTADDRESS* addressOut,
                              uint32_t* timeoutOut);

// --- one path walk for requests and the filesystem view --------------------
// What a module that is not at hand means: the request's walk waits for it,
// the filesystem view (which never waits and never asks for data) takes it
// as not found.
typedef enum { DSMCCOC_WALK_WAIT = 0, DSMCCOC_WALK_NOWAIT = 1 } DSMCCOC_WALK_MODE;
typedef enum {
    DSMCCOC_WALK_FOUND = 0,        // message, kind, address, moduleIndex, watchModuleId
    DSMCCOC_WALK_NOTFOUND = 1,     // watchModuleId: the module a later version may change
                                   // (FOUND: that of the directory holding the binding)
    DSMCCOC_WALK_EXTERNAL = 2,     // kind, address (external)
    DSMCCOC_WALK_NEED_DII = 3,     // address (association tag, transactionId), timeout
    DSMCCOC_WALK_NEED_MODULE = 4,  // moduleIndex (DSMCCDC_NO_MODULE: not announced), watchModuleId
} DSMCCOC_WALK_OUTCOME;
typedef struct DSMCCOC_WALK {
    DSMCCOC_WALK_OUTCOME outcome;
    uint32_t kind;           // kind of the binding the walk ended on (0: none)
    OBJECTADDRESS address;   // of that binding
    const uint8_t* message;  // FOUND: the object's BIOP message, inside its module
    uint32_t moduleIndex;
    uint16_t watchModuleId;
    uint8_t watchDii;  // NOTFOUND: the DII of `address` is in and lacks the module
    uint32_t timeout;  // NEED_DII: the binding's first tap timeout
} DSMCCOC_WALK;
// Walks `path` from `directory` (&handle->oc.srgAddress for the service
// gateway). Never changes the handle; the NEED_ outcomes appear only in
// DSMCCOC_WALK_WAIT mode (in DSMCCOC_WALK_NOWAIT they are NOTFOUND).
void DSMCCOC_WalkPath(DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* directory, const char* path,
                      DSMCCOC_WALK_MODE mode, DSMCCOC_WALK* out);

// The filesystem view's operations the manager does not call.
void DSMCC_OC_Filesystem_SetDebugPrintFunc(DSMCCDC_DEBUG_PRINT_FUNC func);
// False for any path holding "/../", a directory, an external object and an
// object whose module holds no data yet.
bool DSMCC_OC_Filesystem_IsObjectAvailable(const char* path);
bool DSMCC_OC_Filesystem_GetExternalObjectAddress(const char* name, uint32_t* carouselId,
                                                  uint16_t* originalNetworkId,
                                                  uint16_t* transportStreamId, uint16_t* serviceId);
bool DSMCC_OC_Filesystem_ProcessStreamMsg(const char* name, uint16_t* programTag);
void DSMCC_OC_Filesystem_SubscribeToEventStream(uint16_t associationTag);
void DSMCC_OC_Filesystem_UnsubscribeFromEventStream(uint16_t associationTag);
bool DSMCC_OC_Filesystem_RequestFile(const char* path, void* userKey, uint32_t allowCached);
void DSMCC_OC_Filesystem_CancelObjectRequest(const char* path, void* userKey);

namespace dsmccoc {

// Takes the handle's request-list lock for its lifetime, unless the handle
// holds it already.
class RequestListLock {
  public:
    explicit RequestListLock(DSMCCOC_CAROUSEL* handle);
    ~RequestListLock();
    RequestListLock(const RequestListLock&) = delete;
    RequestListLock& operator=(const RequestListLock&) = delete;

  private:
    DSMCCOC_CAROUSEL* handle_;
    bool taken_;
};

inline DSMCCOC_CAROUSEL* FromHook(void* hookContext) {
    return static_cast<DSMCCOC_CAROUSEL*>(hookContext);
}

// Links `request` at the head of the list and of its key's chain.
void LinkRequest(DSMCCOC_CAROUSEL* h, DSMCCOC_REQUEST* request);
// Unlinks a listed `request` and gives its record back, without a walk. The
// lock is held by the caller.
void RemoveRequest(DSMCCOC_CAROUSEL* h, DSMCCOC_REQUEST* request);
// The newest listed request with this key and path (cut as stored), or null.
DSMCCOC_REQUEST* FindRequest(DSMCCOC_CAROUSEL* h, void* userKey, const char* path);
// Sets up the key index on the handle's inline chains (at start).
void InitKeyIndex(DSMCCOC_CAROUSEL* h);
// Releases the key index (at stop, after every request went).
void ReleaseKeyIndex(DSMCCOC_CAROUSEL* h);

// The prefetch walk of the module at moduleIndex once it completed: its own
// directories, without following their subdirectories into other modules.
// True when one of their bindings made a new DII request (something is still
// to follow).
bool WalkCompletedModule(DSMCCOC_CAROUSEL* h, uint32_t moduleIndex);

// --- the index of a complete module's data (DSMCC_OC_NameIndex.cpp) --------

// Builds the index of the module at moduleIndex (its data just published):
// messages by object key, directory bindings by name. Without room in the
// budget there is none, and lookups scan the module's message chain.
void BuildModuleIndex(DSMCCOC_CAROUSEL* h, uint32_t moduleIndex);
// The message of `a` in module m's data, as FindBIOPFromKey finds it (the
// first message with that key), through the index when there is one.
const uint8_t* IndexedMessage(const DSMCCDC_MODULE& m, const OBJECTADDRESS& a);

// Marks the file message at `message` (inside module m's data) delivered to
// a reader. True when, with it, every file of the module has been delivered
// and the module holds nothing but keyed files: its data is then of no more
// use to a reader that takes each file once. False without an index.
bool MarkFileDelivered(const DSMCCDC_MODULE& m, const uint8_t* message);
// Whether every file of module m has been delivered and it holds nothing
// else (false without an index).
bool FilesAllDelivered(const DSMCCDC_MODULE& m);

// The bindings of one directory message with one name, in binding order.
struct NameIndexCursor {
    const DSMCCDC_MODULE* module;
    const uint8_t* directoryMessage;
    uint32_t owner;
    uint32_t hash;
    uint32_t slot;
};
// True when directoryMessage lies in module m and m's index holds its
// bindings: the cursor is then set for NextIndexedBinding.
bool IndexedBindings(const DSMCCDC_MODULE& m, const uint8_t* directoryMessage,
                     NameIndexCursor* cursor);
// The next binding that may be named `name` (the same name at every call):
// `it` stands before it, so DSMCCOC_BIOPDIR_Next delivers it (and only it);
// the caller compares the name it delivers. False when there is none more.
bool NextIndexedBinding(NameIndexCursor* cursor, const char* name, DSMCCOC_BINDING_ITER* it);

// --- the filesystem view (DSMCC_OC_Filesystem.cpp) ----------------------------

// A singly linked list of names (C library allocation), built for one
// directory listing and released at once.
typedef struct FileList {
    char* filename;
    struct FileList* next;
} FileList;

// The BIOP message of the object `path` names below `directory`, or null
// (a directory or an external object: null, with its address in addressOut,
// which may be null).
const uint8_t* FindObjectInDir(const OBJECTADDRESS* directory, const char* path,
                               OBJECTADDRESS* addressOut);
FileList* GetDirectoryListing(const OBJECTADDRESS* directory);
// Appends a copy of name at the end of the list.
void FileList_Insert(FileList** list, const char* name);
// The names joined by ",", or null for an empty list (free() it).
char* FileList_CommaSeparatedList(const FileList* list);
// The names, each followed by its zero byte, *length bytes (free() it).
char* FileList_ZeroSeparatedList(const FileList* list, uint32_t* length);
void FileList_Clear(FileList* list);
// Each name through the library's log at debug level.
void FileList_Print(const FileList* list);

}  // namespace dsmccoc

#endif  // DSMCC_DSMCC_OC_INTERNAL_H
