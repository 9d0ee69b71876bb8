// DSMCC_OC.h - the object-carousel layer over a data carousel: service
// gateway, download states, object requests and their resolution through the
// BIOP directories (ISO/IEC 13818-6 clause 11, ETSI TR 101 202).
#ifndef DSMCC_DSMCC_OC_H
#define DSMCC_DSMCC_OC_H

#include <cstdint>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/oc/BIOP.h"

#define DSMCCOC_REQUEST_POOL_SIZE 100
#define DSMCCOC_MAX_PATH 256

typedef enum {
    DSMCCOCDL_NODATA = 0,
    DSMCCOCDL_WAITFORDSI = 1,
    DSMCCOCDL_WAITFORSRGDII = 2,
    DSMCCOCDL_WAITFORSRGMODULE = 3,
    DSMCCOCDL_MOUNTED = 4,
    DSMCCOCDL_MOUNTED_DOWNLOADED = 5,
    DSMCCOCDL_DSILOST = 6,
    DSMCCOCDL_DSIUNREACHABLE = 7,
    // The service gateway's module was refused by the memory budget or
    // passed its moduleTimeOut: opens waiting for the mount are ended. The
    // carousel mounts when that module completes after all, or after
    // DSMCCOC_RetryServiceGateway asked for it again.
    DSMCCOCDL_SRGFAILED = 8
} DSMCCOCDL_STATE;

typedef enum {
    DSMCCOCDL_OBJECT_WAITING = 0,
    DSMCCOCDL_OBJECT_ACQUIRED = 1,
    DSMCCOCDL_OBJECT_ACQUIRED_AUTHREQ = 2,
    DSMCCOCDL_OBJECT_ACQUIRED_AUTHFAIL = 3,
    DSMCCOCDL_OBJECT_TIMEOUT = 4,
    DSMCCOCDL_OBJECT_DOESNOTEXIST = 5,
    DSMCCOCDL_OBJECT_EXTERNAL = 6
} DSMCCOCDL_OBJSTATE;

typedef void (*DSMCCOC_STATE_NOTIFY_FUNC)(void* userContext, DSMCCOCDL_STATE state);
typedef void (*DSMCCOC_OBJECT_STATE_NOTIFY_FUNC)(void* userContext, void* userKey,
                                                 DSMCCOCDL_OBJSTATE state,
                                                 const unsigned char* data, unsigned long length,
                                                 unsigned long kind);

// The owner's request-list lock: lock and unlock, with the context given to
// DSMCCOC_SetRequestListLock.
typedef void (*DSMCCOC_LOCK_FUNC)(void* lockContext);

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
typedef struct DSMCCOC_CAROUSEL {
    DSMCCDC_HANDLE dc;
    DSMCCOC_HANDLE oc;
} DSMCCOC_CAROUSEL;

// --- owner interface -------------------------------------------------------
DSMCCOC_CAROUSEL* DSMCCOC_StartDownload(uint32_t carouselId, uint32_t downloadAll,
                                        DSMCCDC_ALLOC_FUNC allocFunc, DSMCCDC_FREE_FUNC freeFunc);
void DSMCCOC_SetCallbacks(DSMCCOC_CAROUSEL* handle, void* userContext,
                          DSMCCOC_STATE_NOTIFY_FUNC stateNotifyFunc,
                          DSMCCDC_STREAM_REQUEST_FUNC streamRequestFunc,
                          DSMCCOC_OBJECT_STATE_NOTIFY_FUNC objectStateNotifyFunc,
                          DSMCCDC_CLOCK_TICK_FUNC clockTickFunc);
// The lock the layer takes around every use of the handle's request list;
// objectStateNotifyFunc runs with it held. Several handles may share one lock.
void DSMCCOC_SetRequestListLock(DSMCCOC_CAROUSEL* handle, void* lockContext,
                                DSMCCOC_LOCK_FUNC lockFunc, DSMCCOC_LOCK_FUNC unlockFunc);
void DSMCCOC_StopDownload(DSMCCOC_CAROUSEL* handle);
// In DSMCCOCDL_SRGFAILED: mounts at once when the service gateway's module
// completed meanwhile, and otherwise asks for it again (the budget is tried
// again, a new deadline runs) and goes back to DSMCCOCDL_WAITFORSRGMODULE.
// Nothing in any other state.
void DSMCCOC_RetryServiceGateway(DSMCCOC_CAROUSEL* handle);
DSMCCDC_HANDLE* DSMCCOC_GetDataCarouselHandle(DSMCCOC_CAROUSEL* handle);
const uint8_t* DSMCCOC_GetSRGObject(DSMCCOC_CAROUSEL* handle);

// --- requests --------------------------------------------------------------
// Inside an ACQUIRED report of objectStateNotifyFunc: the object's BIOP
// message (valid until the report returns) and the id of its module, as the
// request's walk found them, so the requester reads its location, listing or
// events without walking the path again. Null outside such a report.
const uint8_t* DSMCCOC_ReportedObject(const DSMCCOC_CAROUSEL* handle, uint16_t* moduleId);
int DSMCCOC_RequestObject(DSMCCOC_CAROUSEL* handle, const char* path, void* userKey,
                          uint32_t allowCached);
void DSMCCOC_CancelObjectRequest(DSMCCOC_CAROUSEL* handle, const char* path, void* userKey);

// --- internal to the layer (declared for its tests) -------------------------
// Skips leading "/" characters and copies the next path component into
// component (256 bytes); answers the rest after its "/", or null when the
// component ends the path. A component longer than 255 characters sets
// tooLong and leaves component empty: it matches no binding.
const char* DSMCCOC_NextPathComponent(const char* path, char* component, bool* tooLong);
void DSMCCOC_SetState(DSMCCOC_CAROUSEL* handle, uint32_t state);
DSMCCOC_REQUEST* DSMCCOC_AllocReq(DSMCCOC_CAROUSEL* handle);
void DSMCCOC_FreeReq(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request);
int DSMCCOC_DSIInfoParser(void* hookContext, const uint8_t* privateData, uint32_t privateLength,
                          const uint8_t* previousData, uint32_t previousLength);
int DSMCCOC_ModuleInfoParser(void* hookContext, const uint8_t* moduleInfo, uint8_t moduleInfoLength,
                             DSMCCDC_MODULE* module);
void DSMCCOC_RemoveModuleCallback(void* hookContext, uint16_t moduleId);
void DSMCCOC_DIICallback(void* hookContext, uint32_t transactionId, const uint8_t* diiBody,
                         uint16_t diiLength);
void DSMCCOC_ModuleTimeout(void* hookContext, uint16_t moduleId);
// The data carousel refused the module's acquisition (memory budget): the
// requests waiting for it end as DSMCCOCDL_OBJECT_DOESNOTEXIST.
void DSMCCOC_ModuleRefused(void* hookContext, uint16_t moduleId);
void DSMCCOC_ModuleCompleted(void* hookContext, uint32_t diiIndex, uint32_t downloadId,
                             uint16_t moduleId, uint32_t moduleIndex);
int DSMCCOC_ResolveRequestedObject(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request);
// The object's message; 0 (null): wait; DSMCCOC_RESOLVE_FINAL: final, no data.
// `found` (may be null) receives the walk when it found the object.
const uint8_t* DSMCCOC_ResolveRequestedObjectInDir(DSMCCOC_CAROUSEL* handle,
                                                   const OBJECTADDRESS* directory, const char* path,
                                                   DSMCCOC_REQUEST* request, uint32_t* kindOut,
                                                   struct DSMCCOC_WALK* found = nullptr);
#define DSMCCOC_RESOLVE_FINAL (reinterpret_cast<const uint8_t*>(static_cast<intptr_t>(-1)))
void DSMCCOC_ProcessRequestsWaitingforDII(DSMCCOC_CAROUSEL* handle, uint32_t transactionId);
void DSMCCOC_ProcessRequestsWaitingforModule(DSMCCOC_CAROUSEL* handle, uint32_t moduleIndex);
const uint8_t* DSMCCOC_FindBIOPFromKey(DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* address);
// length is not used; the message's own message_size bounds the walk. The
// binding's name goes to nameOut (at least 256 bytes), zero-terminated.
int DSMCCOC_BIOPDIR_GetObject(const uint8_t* directoryMessage, uint32_t length, uint32_t index,
                              char* nameOut, uint32_t* kindOut, OBJECTADDRESS* addressOut,
                              uint32_t* timeoutOut);
int DSMCCOC_ResolveBIOPDIRReferences(DSMCCOC_CAROUSEL* handle, const uint8_t* directoryMessage,
                                     uint32_t length);
int DSMCCOC_ResolveModuleRefs(DSMCCOC_CAROUSEL* handle, const uint8_t* moduleData,
                              uint32_t moduleSize);

// --- additions: a directory's bindings in order, one walk -------------------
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
// 1 when `directoryMessage` is a BIOP message with a directory body; 0 else.
int DSMCCOC_BIOPDIR_Begin(const uint8_t* directoryMessage, DSMCCOC_BINDING_ITER* it);
// 1 with the next binding: its name (nameOut, at least 256 bytes), kind
// (kindOut, may be null), the IOR reduced into addressOut (zeroed first, so a
// failed parse leaves a zero address), the first tap's timeout and whether the
// IOR parsed (iorParsedOut, may be null). 0 when the bindings are exhausted or
// the walk stops (nameComponents_count other than 1, an IOR whose length
// cannot be found, a field past the message).
// addressOut may be null: the IOR is then only stepped over (its length
// found), not reduced; DSMCCOC_BIOPDIR_ParseIor reduces it afterwards, so a
// lookup compares names first and parses only the IOR of the match.
int DSMCCOC_BIOPDIR_Next(DSMCCOC_BINDING_ITER* it, char* nameOut, uint32_t* kindOut,
                         OBJECTADDRESS* addressOut, uint32_t* timeoutOut, int* iorParsedOut);
// The IOR of the binding Next delivered last, reduced as Next would: 1 when
// it parsed (addressOut zeroed first, timeoutOut may be null).
int DSMCCOC_BIOPDIR_ParseIor(const DSMCCOC_BINDING_ITER* it, OBJECTADDRESS* addressOut,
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

#endif  // DSMCC_DSMCC_OC_H
