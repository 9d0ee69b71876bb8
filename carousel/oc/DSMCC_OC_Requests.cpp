// DSMCC_OC_Requests.cpp - object requests: making and cancelling them, their
// resolution through the path walk into waits or reports to the owner, and
// resolving them again when a DII or a module they wait for arrives.
#include <cstring>

#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"

using dsmccoc::LinkRequest;
using dsmccoc::RemoveRequest;
using dsmccoc::RequestListLock;

namespace dsmccoc {

namespace {

uint32_t KeyBucket(const DSMCCOC_CAROUSEL* h, void* userKey) {
    // Keys are addresses or small handle numbers: mix the bits, then mask.
    uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userKey));
    v ^= v >> 33;
    v *= 0xFF51AFD7ED558CCDull;
    v ^= v >> 33;
    return static_cast<uint32_t>(v) & (h->oc.keyBucketCount - 1);
}

void ChainRequest(DSMCCOC_CAROUSEL* h, DSMCCOC_REQUEST* r) {
    DSMCCOC_REQUEST*& head = h->oc.keyBuckets[KeyBucket(h, r->userKey)];
    r->keyPrev = nullptr;
    r->keyNext = head;
    if (head) head->keyPrev = r;
    head = r;
}

// Twice the chains when there are more requests than chains. Without
// memory the chains stay as they are (longer, still right).
void GrowKeyIndex(DSMCCOC_CAROUSEL* h) {
    if (h->oc.requestCount < h->oc.keyBucketCount) return;
    const uint32_t count = h->oc.keyBucketCount * 2;
    if (count == 0) return;
    auto* buckets = static_cast<DSMCCOC_REQUEST**>(
        DSMCCDC_Alloc(&h->dc, static_cast<size_t>(count) * sizeof(DSMCCOC_REQUEST*)));
    if (!buckets) return;
    std::memset(buckets, 0, static_cast<size_t>(count) * sizeof(DSMCCOC_REQUEST*));
    DSMCCDC_CountOverhead(
        &h->dc, static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(DSMCCOC_REQUEST*)));
    DSMCCOC_REQUEST** old = h->oc.keyBuckets == h->oc.inlineKeyBuckets ? nullptr : h->oc.keyBuckets;
    h->oc.keyBuckets = buckets;
    const uint32_t oldCount = h->oc.keyBucketCount;
    h->oc.keyBucketCount = count;
    // Oldest first, so each chain keeps its newest request at its head.
    DSMCCOC_REQUEST* last = h->oc.requestList;
    while (last && last->next) last = last->next;
    for (DSMCCOC_REQUEST* r = last; r; r = r->prev) ChainRequest(h, r);
    if (old) {
        DSMCCDC_CountOverhead(&h->dc, -static_cast<int64_t>(oldCount) *
                                          static_cast<int64_t>(sizeof(DSMCCOC_REQUEST*)));
        DSMCCDC_Free(&h->dc, old);
    }
}

}  // namespace

void LinkRequest(DSMCCOC_CAROUSEL* h, DSMCCOC_REQUEST* r) {
    r->prev = nullptr;
    r->next = h->oc.requestList;
    if (r->next) r->next->prev = r;
    h->oc.requestList = r;
    ++h->oc.requestCount;
    if (h->oc.requestCount > h->oc.keyBucketCount) {
        // Rebuilt from the list, which already holds r.
        const uint32_t before = h->oc.keyBucketCount;
        GrowKeyIndex(h);
        if (h->oc.keyBucketCount != before) return;
    }
    if (h->oc.keyBucketCount) ChainRequest(h, r);
}

void RemoveRequest(DSMCCOC_CAROUSEL* h, DSMCCOC_REQUEST* r) {
    if (r->prev) {
        r->prev->next = r->next;
    } else if (h->oc.requestList == r) {
        h->oc.requestList = r->next;
    } else {
        return;  // not listed
    }
    if (r->next) r->next->prev = r->prev;
    if (h->oc.keyBucketCount) {
        if (r->keyPrev) {
            r->keyPrev->keyNext = r->keyNext;
        } else {
            DSMCCOC_REQUEST*& head = h->oc.keyBuckets[KeyBucket(h, r->userKey)];
            if (head == r) head = r->keyNext;
        }
        if (r->keyNext) r->keyNext->keyPrev = r->keyPrev;
    }
    r->prev = r->next = r->keyPrev = r->keyNext = nullptr;
    --h->oc.requestCount;
    DSMCCOC_FreeReq(h, r);
}

DSMCCOC_REQUEST* FindRequest(DSMCCOC_CAROUSEL* h, void* userKey, const char* path) {
    if (!h->oc.keyBucketCount) {
        for (DSMCCOC_REQUEST* r = h->oc.requestList; r; r = r->next) {
            if (r->userKey == userKey && std::strcmp(r->path, path) == 0) return r;
        }
        return nullptr;
    }
    for (DSMCCOC_REQUEST* r = h->oc.keyBuckets[KeyBucket(h, userKey)]; r; r = r->keyNext) {
        if (r->userKey == userKey && std::strcmp(r->path, path) == 0) return r;
    }
    return nullptr;
}

void InitKeyIndex(DSMCCOC_CAROUSEL* h) {
    std::memset(h->oc.inlineKeyBuckets, 0, sizeof(h->oc.inlineKeyBuckets));
    h->oc.keyBuckets = h->oc.inlineKeyBuckets;
    h->oc.keyBucketCount = sizeof(h->oc.inlineKeyBuckets) / sizeof(h->oc.inlineKeyBuckets[0]);
    h->oc.requestCount = 0;
}

void ReleaseKeyIndex(DSMCCOC_CAROUSEL* h) {
    if (h->oc.keyBuckets && h->oc.keyBuckets != h->oc.inlineKeyBuckets) {
        DSMCCDC_CountOverhead(&h->dc, -static_cast<int64_t>(h->oc.keyBucketCount) *
                                          static_cast<int64_t>(sizeof(DSMCCOC_REQUEST*)));
        DSMCCDC_Free(&h->dc, h->oc.keyBuckets);
    }
    h->oc.keyBuckets = nullptr;
    h->oc.keyBucketCount = 0;
}

}  // namespace dsmccoc

namespace {

void WaitForDii(DSMCCOC_CAROUSEL* h, DSMCCOC_REQUEST* r, const OBJECTADDRESS& a, uint32_t timeout) {
    r->waitingForDii = 1;
    r->diiTransactionId = a.transactionId & 0xFFFEu;
    DSMCCDC_RequestDII(&h->dc, a.associationTag, a.transactionId, timeout);
}

void WaitForModule(DSMCCOC_REQUEST* r, uint16_t moduleId) {
    r->waitingForModule = 1;
    r->moduleId = moduleId;
}

// Fetch a complete module again: its data predates the request. The earlier
// data stays readable until the new acquisition replaces it.
void RestartModule(DSMCCOC_CAROUSEL* h, uint32_t i) {
    DSMCCDC_StartModuleDownload(&h->dc, i);
    DSMCCDC_RestartModule(&h->dc, i);
}

// Gives back every module whose files have all been delivered.
void ReleaseDeliveredModules(DSMCCOC_CAROUSEL* h) {
    h->oc.releaseDeferred = 0;
    const uint32_t count = DSMCCDC_GetModuleCount(&h->dc);
    for (uint32_t i = 0; i < count; ++i) {
        const DSMCCDC_MODULE* m = DSMCCDC_GetModule(&h->dc, i);
        if (m && m->complete && dsmccoc::FilesAllDelivered(*m))
            DSMCCDC_ReleaseModuleData(&h->dc, i);
    }
}

// The file of `walk` was delivered. A module whose files have now all been
// delivered is given back, unless a report outside this one still reads
// module data: then every such module goes once that report has returned.
void FileDelivered(DSMCCOC_CAROUSEL* h, const DSMCCOC_WALK& walk, bool insideReport) {
    const DSMCCDC_MODULE* m = DSMCCDC_GetModule(&h->dc, walk.moduleIndex);
    const bool allDelivered = m && dsmccoc::MarkFileDelivered(*m, walk.message);
    if (insideReport) {
        if (allDelivered) h->oc.releaseDeferred = 1;
        return;
    }
    if (allDelivered) DSMCCDC_ReleaseModuleData(&h->dc, walk.moduleIndex);
    if (h->oc.releaseDeferred) ReleaseDeliveredModules(h);
}

// A walk that found the object: a service gateway is never given, a
// directory is told without data, a file's module must be fresh enough and
// its message whole.
DSMCCOC_Resolution AnswerFound(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request,
                               const DSMCCOC_WALK& walk, uint32_t* kindOut,
                               const uint8_t** messageOut) {
    *kindOut = walk.kind;
    if (walk.kind == BIOP_KIND_SRG) {
        // A service gateway bound inside a directory is a step of a path,
        // never an object a request is given.
        request->state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        WaitForModule(request, walk.watchModuleId);
        return DSMCCOC_Resolution::Final;
    }
    if (walk.kind == BIOP_KIND_DIR) {
        // A directory is told as acquired without data: its listing is read
        // from the modules by whoever asked.
        request->state = DSMCCOCDL_OBJECT_ACQUIRED;
        return DSMCCOC_Resolution::Final;
    }
    // Unless cached data may answer, a file's module must have completed
    // after the request: by the clock at the first look, and otherwise by
    // the completion this request waited for (which no clock step can undo).
    DSMCCDC_MODULE& m = *DSMCCDC_GetModule(&handle->dc, walk.moduleIndex);
    bool fresh = request->allowCached != 0 ||
                 (request->completedModule && request->completedModuleId == m.moduleId) ||
                 (m.complete && !DSMCCDC_TickBefore(m.completionTick, request->requestTick));
    if (!fresh) {
        if (m.complete) RestartModule(handle, walk.moduleIndex);
        WaitForModule(request, m.moduleId);
        return DSMCCOC_Resolution::Wait;
    }
    // The message lies whole inside its module (FindBIOPFromKey checked its
    // extent). One with a bad header, or whose parts do not fit inside it,
    // is never given by this version of the module: told as not existing
    // (a new version of the module resolves the request again).
    BIOPMESSAGE parts;
    uint32_t n = BIOP_GetBlockLen(walk.message, 13);
    if (std::memcmp(walk.message, BIOPHeader, 8) != 0 || n == 0 ||
        !BIOP_SplitMessage(walk.message, n, &parts)) {
        // The path is the request's, the bytes the broadcast's: a warning
        // for the host's log, never printed by the library itself.
        DSMCCDC_Log(DSMCCDC_LOG_WARNING, "bad object header: %s", request->path);
        *kindOut = 0;
        request->state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        WaitForModule(request, m.moduleId);
        return DSMCCOC_Resolution::Final;
    }
    // A request left listed after its answer is answered again when a new
    // version of the module arrives (its owner may want the new bytes).
    request->state = DSMCCOCDL_OBJECT_ACQUIRED;
    WaitForModule(request, m.moduleId);
    *messageOut = walk.message;
    return DSMCCOC_Resolution::Found;
}

}  // namespace

namespace {

// Lists the fresh record `r` for `path` and resolves it at once.
void AddRequestLocked(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* r, const char* path, void* userKey,
                      uint32_t allowCached) {
    const size_t n = std::strlen(path);  // checked by DSMCCOC_RequestObject
    std::memcpy(r->path, path, n);
    r->path[n] = 0;
    r->userKey = userKey;
    LinkRequest(handle, r);
    r->requestTick = DSMCCDC_GetClockTick(&handle->dc);
    r->allowCached = allowCached;
    r->state = DSMCCOCDL_OBJECT_WAITING;
    r->pending = 1;
    // A cancel from inside the callback marked this very record; it is the
    // one removed (a newer request with the same path and key is left alone).
    if (DSMCCOC_ResolveRequestedObject(handle, r)) RemoveRequest(handle, r);
}

// Removes the request for `wanted` and
// `userKey`, or marks it when its callback is running.
void CancelRequestLocked(DSMCCOC_CAROUSEL* handle, const char* wanted, void* userKey) {
    DSMCCOC_REQUEST* r = dsmccoc::FindRequest(handle, userKey, wanted);
    if (!r) return;
    if (r->inCallback) {
        r->cancelRequested = 1;
    } else {
        RemoveRequest(handle, r);
    }
}

}  // namespace

bool DSMCCOC_RequestObject(DSMCCOC_CAROUSEL* handle, const char* path, void* userKey,
                           uint32_t allowCached) {
    if (!handle || !path) return false;
    // A path the record cannot hold whole is refused: cut, it would name
    // another object.
    if (std::strlen(path) > DSMCCOC_MAX_PATH - 1) return false;
    DSMCCOC_REQUEST* r = DSMCCOC_AllocReq(handle);
    if (!r) return false;
    std::memset(r, 0, sizeof(*r));
    RequestListLock lock(handle);
    AddRequestLocked(handle, r, path, userKey, allowCached);
    return true;
}

const uint8_t* DSMCCOC_ReportedObject(const DSMCCOC_CAROUSEL* handle, uint16_t* moduleId) {
    if (!handle || !handle->oc.reportedMessage) return nullptr;
    if (moduleId) *moduleId = handle->oc.reportedModuleId;
    return handle->oc.reportedMessage;
}

void DSMCCOC_SetReleaseReadFiles(DSMCCOC_CAROUSEL* handle, bool release) {
    if (handle) handle->oc.releaseReadFiles = release ? 1 : 0;
}

void DSMCCOC_CancelObjectRequest(DSMCCOC_CAROUSEL* handle, const char* path, void* userKey) {
    if (!handle || !path) return;
    // No request holds a longer path (DSMCCOC_RequestObject refuses it).
    if (std::strlen(path) > DSMCCOC_MAX_PATH - 1) return;
    RequestListLock lock(handle);
    CancelRequestLocked(handle, path, userKey);
}

bool DSMCCOC_ResolveRequestedObject(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request) {
    uint32_t kind = 0;
    DSMCCOC_WALK found;
    found.message = nullptr;
    const uint8_t* r = nullptr;
    const DSMCCOC_Resolution resolution = DSMCCOC_ResolveRequestedObjectInDir(
        handle, &handle->oc.srgAddress, request->path, request, &kind, &r, &found);
    if (resolution == DSMCCOC_Resolution::Wait) return false;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (resolution == DSMCCOC_Resolution::Found) {
        // The walk hands over only messages that split (checked there).
        BIOPMESSAGE m;
        uint32_t n = BIOP_GetBlockLen(r, 13);
        if (std::memcmp(r, BIOPHeader, 8) != 0 || n == 0 || !BIOP_SplitMessage(r, n, &m))
            return false;
        // The body after its first four bytes (a file's content_length). A
        // body shorter than four bytes (a stream without taps) has no data.
        if (m.messageBodyLength >= 4) {
            data = m.messageBody + 4;
            length = m.messageBodyLength - 4;
        }
    }
    request->inCallback = 1;
    // What the walk found goes with the report (a report made inside this
    // one sets its own, and this one's is back when it returns).
    const uint8_t* outerMessage = handle->oc.reportedMessage;
    const uint16_t outerModuleId = handle->oc.reportedModuleId;
    const bool acquired = request->state == DSMCCOCDL_OBJECT_ACQUIRED;
    handle->oc.reportedMessage = acquired ? found.message : nullptr;
    handle->oc.reportedModuleId = acquired && found.message ? found.address.moduleId : 0;
    if (handle->oc.objectStateNotifyFunc) {
        handle->oc.objectStateNotifyFunc(DSMCCDC_GetUserContext(&handle->dc), request->userKey,
                                         static_cast<DSMCCOCDL_OBJSTATE>(request->state), data,
                                         length, kind);
    }
    handle->oc.reportedMessage = outerMessage;
    handle->oc.reportedModuleId = outerModuleId;
    request->inCallback = 0;
    if (acquired && kind == BIOP_KIND_FIL && found.message && handle->oc.releaseReadFiles)
        FileDelivered(handle, found, outerMessage != nullptr);
    return request->cancelRequested != 0;
}

// The request's walk from `directory`; the outcomes become waits or reports.
DSMCCOC_Resolution DSMCCOC_ResolveRequestedObjectInDir(
    DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* directory, const char* path,
    DSMCCOC_REQUEST* request, uint32_t* kindOut, const uint8_t** messageOut, DSMCCOC_WALK* found) {
    *messageOut = nullptr;
    request->waitingForDii = 0;
    request->waitingForModule = 0;
    DSMCCOC_WALK walk;
    DSMCCOC_WalkPath(handle, directory, path, DSMCCOC_WALK_WAIT, &walk);
    switch (walk.outcome) {
        case DSMCCOC_WALK_NEED_DII:
            WaitForDii(handle, request, walk.address, walk.timeout);
            return DSMCCOC_Resolution::Wait;
        case DSMCCOC_WALK_NEED_MODULE:
            if (walk.moduleIndex != DSMCCDC_NO_MODULE)
                DSMCCDC_StartModuleDownload(&handle->dc, walk.moduleIndex);
            WaitForModule(request, walk.watchModuleId);
            return DSMCCOC_Resolution::Wait;
        case DSMCCOC_WALK_EXTERNAL:
            *kindOut = walk.kind;
            request->state = DSMCCOCDL_OBJECT_EXTERNAL;
            return DSMCCOC_Resolution::Final;
        case DSMCCOC_WALK_NOTFOUND:
            // Told now; should a later version of the module (or of the DII
            // that lacks the module) add the object, the request is resolved
            // again.
            *kindOut = 0;
            request->state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
            if (walk.watchDii) {
                request->waitingForDii = 1;
                request->diiTransactionId = walk.address.transactionId & 0xFFFEu;
            } else {
                WaitForModule(request, walk.watchModuleId);
            }
            return DSMCCOC_Resolution::Final;
        case DSMCCOC_WALK_FOUND:
            break;
    }
    if (found) *found = walk;
    return AnswerFound(handle, request, walk, kindOut, messageOut);
}

namespace {

enum class Trigger { Dii, Module };

// Resolves every request that is pending or waits for what just arrived. A
// request cancelled from inside its callback is removed by its own record;
// the link to the next request is taken after the callback, so cancels of
// other requests made inside it are already reflected. The walk goes on from
// there rather than from the head, so no request is told twice for one event.
void ProcessRequestsLocked(DSMCCOC_CAROUSEL* h, Trigger trigger, uint32_t transactionId,
                           uint16_t moduleId) {
    DSMCCOC_REQUEST* r = h->oc.requestList;
    while (r) {
        bool resolve =
            r->pending == 1 ||
            (trigger == Trigger::Dii && r->waitingForDii == 1 &&
             r->diiTransactionId == transactionId) ||
            (trigger == Trigger::Module && r->waitingForModule == 1 && r->moduleId == moduleId);
        if (!resolve) {
            r = r->next;
            continue;
        }
        if (trigger == Trigger::Module && r->waitingForModule == 1 && r->moduleId == moduleId) {
            // The module this request waited for completed now, after it.
            r->completedModule = 1;
            r->completedModuleId = moduleId;
        }
        const bool cancel = DSMCCOC_ResolveRequestedObject(h, r);
        DSMCCOC_REQUEST* next = r->next;
        if (cancel) {
            RemoveRequest(h, r);
        } else {
            r->pending = 0;
        }
        r = next;
    }
}

void ProcessRequests(DSMCCOC_CAROUSEL* h, Trigger trigger, uint32_t transactionId,
                     uint16_t moduleId) {
    RequestListLock lock(h);
    ProcessRequestsLocked(h, trigger, transactionId, moduleId);
}

}  // namespace

void DSMCCOC_ProcessRequestsWaitingforDII(DSMCCOC_CAROUSEL* handle, uint32_t transactionId) {
    if (!handle) return;
    ProcessRequests(handle, Trigger::Dii, transactionId, 0);
}

void DSMCCOC_ProcessRequestsWaitingforModule(DSMCCOC_CAROUSEL* handle, uint32_t moduleIndex) {
    if (!handle) return;
    const DSMCCDC_MODULE* m = DSMCCDC_GetModule(&handle->dc, moduleIndex);
    if (!m) return;
    ProcessRequests(handle, Trigger::Module, 0, m->moduleId);
}
