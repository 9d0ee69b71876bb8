// DSMCC_OC_internal.h - what the sources of the object-carousel layer share;
// not part of the layer's interface.
//
// Locking. The request lists are guarded by the owner's request-list lock
// (DSMCCOC_LockRequestList / DSMCCOC_UnlockRequestList), which is one
// non-recursive mutex for all carousels. objectStateNotifyFunc runs with that
// lock held, and a requester may cancel (or make) a request from inside it.
// Every operation of the layer on the request lists therefore takes the lock
// through RequestListGuard, which keeps a per-thread depth count: only the
// outermost guard of a thread takes and releases the owner's lock, nested ones
// (a cancel from inside the callback, the cancel that follows a callback) run
// under the hold that is already there. The owner's mutex is never taken twice.
#ifndef DSMCC_DSMCC_OC_INTERNAL_H
#define DSMCC_DSMCC_OC_INTERNAL_H

#include <cstdint>

#include "carousel/oc/DSMCC_OC.h"

namespace dsmccoc {

class RequestListGuard {
  public:
    explicit RequestListGuard(void* handle);
    ~RequestListGuard();
    RequestListGuard(const RequestListGuard&) = delete;
    RequestListGuard& operator=(const RequestListGuard&) = delete;

  private:
    void* handle_;
};

inline DSMCCOC_CAROUSEL* FromHook(void* hookContext) {
    return static_cast<DSMCCOC_CAROUSEL*>(hookContext);
}

// Unlinks `request` from the list (if it is there) and gives its record back.
// The lock is held by the caller.
void RemoveRequest(DSMCCOC_CAROUSEL* h, DSMCCOC_REQUEST* request);

// The prefetch walk of the module at moduleIndex once it completed: its own
// directories, without following their subdirectories into other modules.
// True when one of their bindings made a new DII request (something is still
// to follow).
bool WalkCompletedModule(DSMCCOC_CAROUSEL* h, uint32_t moduleIndex);

}  // namespace dsmccoc

#endif  // DSMCC_DSMCC_OC_INTERNAL_H
