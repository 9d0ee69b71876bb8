// DSMCC_OC.cpp - the object-carousel layer over a data carousel (ISO/IEC
// 13818-6 clause 11; ETSI TR 101 202 clause 4.7): the carousel handle, its
// pool of request records, the download states and the request-list lock.
// The hooks of the data carousel are in DSMCC_OC_Hooks.cpp, the prefetch walk
// in DSMCC_OC_Prefetch.cpp, the binding iterator in DSMCC_OC_Bindings.cpp,
// the path walk in DSMCC_OC_Walk.cpp and the object requests in
// DSMCC_OC_Requests.cpp.
#include "carousel/oc/DSMCC_OC.h"

#include <cstdlib>
#include <cstring>

#include "carousel/oc/DSMCC_OC_internal.h"

using dsmccoc::RequestListLock;

namespace {

const DSMCCDC_HOOKS kObjectCarouselHooks = {
    DSMCCOC_DSIInfoParser, DSMCCOC_ModuleInfoParser, DSMCCOC_RemoveModuleCallback,
    DSMCCOC_DIICallback,   DSMCCOC_ModuleTimeout,    DSMCCOC_ModuleCompleted,
    DSMCCOC_ModuleRefused,
};

}  // namespace

namespace dsmccoc {

RequestListLock::RequestListLock(DSMCCOC_CAROUSEL* handle)
    : handle_(handle), taken_(!handle->oc.requestListHeld) {
    if (!taken_) return;
    if (handle_->oc.lockFunc) handle_->oc.lockFunc(handle_->oc.lockContext);
    handle_->oc.requestListHeld = 1;
}

RequestListLock::~RequestListLock() {
    if (!taken_) return;
    handle_->oc.requestListHeld = 0;
    if (handle_->oc.unlockFunc) handle_->oc.unlockFunc(handle_->oc.lockContext);
}

}  // namespace dsmccoc

namespace {

// Gives back every request still listed, naming each in the debug output.
void ReleaseLeakedRequestsLocked(DSMCCOC_CAROUSEL* handle) {
    DSMCCDC_DEBUG_PRINT_FUNC print = DSMCCDC_GetDebugPrintFunc(&handle->dc);
    if (!handle->oc.requestList) return;
    print("Leaked OC requests:\r\n");
    int position = 0;
    while (DSMCCOC_REQUEST* r = handle->oc.requestList) {
        print("%3d: %s\r\n", position++, r->path);
        dsmccoc::RemoveRequest(handle, r);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle, pool and states
// ---------------------------------------------------------------------------

DSMCCOC_CAROUSEL* DSMCCOC_StartDownload(uint32_t carouselId, uint32_t downloadAll,
                                        DSMCCDC_ALLOC_FUNC allocFunc, DSMCCDC_FREE_FUNC freeFunc) {
    if (!allocFunc) allocFunc = std::malloc;
    if (!freeFunc) freeFunc = std::free;
    auto* h = static_cast<DSMCCOC_CAROUSEL*>(allocFunc(sizeof(DSMCCOC_CAROUSEL)));
    if (!h) return nullptr;
    std::memset(static_cast<void*>(h), 0, sizeof(*h));
    for (int i = 0; i < DSMCCOC_REQUEST_POOL_SIZE; ++i) DSMCCOC_FreeReq(h, &h->oc.requestPool[i]);
    dsmccoc::InitKeyIndex(h);
    DSMCCDC_StartDownload2(&h->dc, carouselId, allocFunc, freeFunc);
    DSMCCDC_CountOverhead(&h->dc, static_cast<int64_t>(sizeof(DSMCCOC_CAROUSEL)));
    DSMCCDC_SetLayering(&h->dc, false, carouselId != DSMCCDC_ANY_CAROUSEL);
    DSMCCDC_SetHooks(&h->dc, h, &kObjectCarouselHooks);
    DSMCCOC_SetState(h, DSMCCOCDL_NODATA);
    h->oc.downloadAll = downloadAll;
    return h;
}

void DSMCCOC_SetCallbacks(DSMCCOC_CAROUSEL* handle, void* userContext,
                          DSMCCOC_STATE_NOTIFY_FUNC stateNotifyFunc,
                          DSMCCDC_STREAM_REQUEST_FUNC streamRequestFunc,
                          DSMCCOC_OBJECT_STATE_NOTIFY_FUNC objectStateNotifyFunc,
                          DSMCCDC_CLOCK_TICK_FUNC clockTickFunc) {
    if (!handle) return;
    // The data carousel's states are not reported: stateChangeFunc stays empty.
    DSMCCDC_SetCallbacks(&handle->dc, userContext, nullptr, streamRequestFunc, clockTickFunc);
    handle->oc.stateNotifyFunc = stateNotifyFunc;
    handle->oc.objectStateNotifyFunc = objectStateNotifyFunc;
}

void DSMCCOC_SetRequestListLock(DSMCCOC_CAROUSEL* handle, void* lockContext,
                                DSMCCOC_LOCK_FUNC lockFunc, DSMCCOC_LOCK_FUNC unlockFunc) {
    if (!handle) return;
    handle->oc.lockContext = lockContext;
    handle->oc.lockFunc = lockFunc;
    handle->oc.unlockFunc = unlockFunc;
}

void DSMCCOC_StopDownload(DSMCCOC_CAROUSEL* handle) {
    if (!handle) return;
    DSMCCDC_StopDownload2(&handle->dc);
    {
        RequestListLock lock(handle);
        ReleaseLeakedRequestsLocked(handle);
        dsmccoc::ReleaseKeyIndex(handle);
    }
    // The record itself, and anything not given back one by one.
    DSMCCDC_ReleaseRecord(&handle->dc, handle, sizeof(*handle));
}

DSMCCDC_HANDLE* DSMCCOC_GetDataCarouselHandle(DSMCCOC_CAROUSEL* handle) {
    return handle ? &handle->dc : nullptr;
}

const uint8_t* DSMCCOC_GetSRGObject(DSMCCOC_CAROUSEL* handle) {
    if (!handle) return nullptr;
    return DSMCCOC_FindBIOPFromKey(handle, &handle->oc.srgAddress);
}

void DSMCCOC_SetState(DSMCCOC_CAROUSEL* handle, uint32_t state) {
    if (handle->oc.stateNotifyFunc) {
        handle->oc.stateNotifyFunc(DSMCCDC_GetUserContext(&handle->dc),
                                   static_cast<DSMCCOCDL_STATE>(state));
    }
    handle->oc.ocState = state;
}

DSMCCOC_REQUEST* DSMCCOC_AllocReq(DSMCCOC_CAROUSEL* handle) {
    DSMCCOC_REQUEST* r = handle->oc.freeRequests;
    if (r) {
        handle->oc.freeRequests = r->next;
        return r;
    }
    r = static_cast<DSMCCOC_REQUEST*>(DSMCCDC_Alloc(&handle->dc, sizeof(DSMCCOC_REQUEST)));
    if (r) DSMCCDC_CountOverhead(&handle->dc, static_cast<int64_t>(sizeof(DSMCCOC_REQUEST)));
    return r;
}

void DSMCCOC_FreeReq(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request) {
    if (!request) return;
    DSMCCOC_REQUEST* first = &handle->oc.requestPool[0];
    DSMCCOC_REQUEST* end = first + DSMCCOC_REQUEST_POOL_SIZE;
    if (request >= first && request < end) {
        request->next = handle->oc.freeRequests;
        handle->oc.freeRequests = request;
    } else {
        DSMCCDC_CountOverhead(&handle->dc, -static_cast<int64_t>(sizeof(DSMCCOC_REQUEST)));
        DSMCCDC_Free(&handle->dc, request);
    }
}
