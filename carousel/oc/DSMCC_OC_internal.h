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

#include "carousel/oc/DSMCC_OC.h"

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
// budget there is none, and lookups in the module scan as before.
void BuildModuleIndex(DSMCCOC_CAROUSEL* h, uint32_t moduleIndex);
// The message of `a` in module m's data, as FindBIOPFromKey finds it (the
// first message with that key), through the index when there is one.
const uint8_t* IndexedMessage(const DSMCCDC_MODULE& m, const OBJECTADDRESS& a);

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

}  // namespace dsmccoc

#endif  // DSMCC_DSMCC_OC_INTERNAL_H
