// DSMCC_OC.cpp - the object-carousel layer over a data carousel: the service
// gateway, the download states, object requests and their resolution through
// the BIOP directories (ISO/IEC 13818-6 clause 11; ETSI TR 101 202 clause 4.7).
//
// Locking. The request lists are guarded by the owner's request-list lock
// (DSMCCOC_LockRequestList / DSMCCOC_UnlockRequestList), which is one
// non-recursive mutex for all carousels. objectStateNotifyFunc runs with that
// lock held, and a requester may cancel (or make) a request from inside it.
// Every operation of this file therefore takes the lock through
// RequestListGuard, which keeps a per-thread depth count: only the outermost
// guard of a thread takes and releases the owner's lock, nested ones (a cancel
// from inside the callback, the cancel that follows a callback) run under the
// hold that is already there. The owner's mutex is never taken twice.
#include "carousel/oc/DSMCC_OC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "carousel/dc/DSMCC_DII.h"
#include "common/ByteReader.h"

namespace {

thread_local unsigned t_requestListDepth = 0;

class RequestListGuard {
  public:
    explicit RequestListGuard(void* handle) : handle_(handle) {
        if (t_requestListDepth++ == 0) DSMCCOC_LockRequestList(handle_);
    }
    ~RequestListGuard() {
        if (--t_requestListDepth == 0) DSMCCOC_UnlockRequestList(handle_);
    }
    RequestListGuard(const RequestListGuard&) = delete;
    RequestListGuard& operator=(const RequestListGuard&) = delete;

  private:
    void* handle_;
};

DSMCCOC_CAROUSEL* FromHook(void* hookContext) {
    return static_cast<DSMCCOC_CAROUSEL*>(hookContext);
}

bool HasMessageData(const DSMCCDC_MODULE& m) { return m.data != nullptr; }

// Unlinks `request` from the list (if it is there) and gives its record back.
// The lock is held by the caller.
void RemoveRequest(DSMCCOC_CAROUSEL* h, DSMCCOC_REQUEST* request) {
    for (DSMCCOC_REQUEST** link = &h->oc.requestList; *link; link = &(*link)->next) {
        if (*link == request) {
            *link = request->next;
            DSMCCOC_FreeReq(h, request);
            return;
        }
    }
}

bool SameKey(const OBJECTADDRESS& a, const OBJECTADDRESS& b) {
    return a.objectKeyLength == b.objectKeyLength && a.objectKey == b.objectKey;
}

}  // namespace

// Copies the next path component (text up to "/" or the end, after leading
// "/" characters) into `component`; returns the rest after that "/", or null
// when the component ends the path. A component longer than 255 characters
// is marked by an empty `component` and `tooLong`, and matches no binding.
const char* DSMCCOC_NextPathComponent(const char* path, char* component, bool* tooLong) {
    while (*path == '/') ++path;
    const char* slash = std::strchr(path, '/');
    size_t n = slash ? static_cast<size_t>(slash - path) : std::strlen(path);
    *tooLong = n > 255;
    if (*tooLong) n = 0;
    std::memcpy(component, path, n);
    component[n] = 0;
    return slash ? slash + 1 : nullptr;
}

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
    DSMCCDC_StartDownload2(&h->dc, carouselId, allocFunc, freeFunc);
    h->dc.allowOneLayer = 0;
    h->dc.hookContext = h;
    h->dc.dsiInfoParser = DSMCCOC_DSIInfoParser;
    h->dc.moduleInfoParser = DSMCCOC_ModuleInfoParser;
    h->dc.removeModuleCallback = DSMCCOC_RemoveModuleCallback;
    h->dc.diiCallback = DSMCCOC_DIICallback;
    h->dc.moduleTimeoutCallback = DSMCCOC_ModuleTimeout;
    h->dc.moduleCompletedCallback = DSMCCOC_ModuleCompleted;
    h->dc.moduleRefusedCallback = DSMCCOC_ModuleRefused;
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
    handle->dc.userContext = userContext;
    handle->dc.streamRequestFunc = streamRequestFunc;
    handle->dc.clockTickFunc = clockTickFunc;
    handle->oc.stateNotifyFunc = stateNotifyFunc;
    handle->oc.objectStateNotifyFunc = objectStateNotifyFunc;
}

void DSMCCOC_StopDownload(DSMCCOC_CAROUSEL* handle) {
    if (!handle) return;
    DSMCCDC_StopDownload2(&handle->dc);
    {
        RequestListGuard guard(handle);
        DSMCCDC_DEBUG_PRINT_FUNC print =
            handle->dc.debugPrintFunc ? handle->dc.debugPrintFunc : DSMCCDC_DummyDebugFunc;
        if (handle->oc.requestList) {
            print("Leaked OC requests:\r\n");
            int position = 0;
            while (DSMCCOC_REQUEST* r = handle->oc.requestList) {
                handle->oc.requestList = r->next;
                print("%3d: %s\r\n", position++, r->path);
                DSMCCOC_FreeReq(handle, r);
            }
        }
    }
    DSMCCDC_FREE_FUNC freeFunc = handle->dc.freeFunc;
    std::memset(static_cast<void*>(handle), 0, sizeof(*handle));
    freeFunc(handle);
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
        handle->oc.stateNotifyFunc(handle->dc.userContext, static_cast<DSMCCOCDL_STATE>(state));
    }
    handle->oc.ocState = state;
}

DSMCCOC_REQUEST* DSMCCOC_AllocReq(DSMCCOC_CAROUSEL* handle) {
    DSMCCOC_REQUEST* r = handle->oc.freeRequests;
    if (r) {
        handle->oc.freeRequests = r->next;
        return r;
    }
    return static_cast<DSMCCOC_REQUEST*>(handle->dc.allocFunc(sizeof(DSMCCOC_REQUEST)));
}

void DSMCCOC_FreeReq(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request) {
    if (!request) return;
    DSMCCOC_REQUEST* first = &handle->oc.requestPool[0];
    DSMCCOC_REQUEST* end = first + DSMCCOC_REQUEST_POOL_SIZE;
    if (request >= first && request < end) {
        request->next = handle->oc.freeRequests;
        handle->oc.freeRequests = request;
    } else {
        handle->dc.freeFunc(request);
    }
}

// ---------------------------------------------------------------------------
// Hooks of the data carousel
// ---------------------------------------------------------------------------

// The DSI's privateData is ServiceGatewayInfo (TR 101 202 table 4.15), which
// begins with the service gateway's IOR; nothing after it is read.
int DSMCCOC_DSIInfoParser(void* hookContext, const uint8_t* privateData, uint32_t privateLength,
                          const uint8_t* /*previousData*/, uint32_t /*previousLength*/) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return 0;
    // Parsed aside and taken only when it is this carousel's: a PID may carry
    // the DSIs of other carousels too.
    uint32_t timeout = 0;
    OBJECTADDRESS gateway;
    std::memset(&gateway, 0, sizeof(gateway));
    if (!IOR_ParseProfileBody(privateData, privateLength, nullptr, &gateway, &timeout)) return 0;
    if (h->dc.carouselId != 0xFFFFFFFFu && h->dc.carouselId != gateway.carouselId) return 0;
    h->oc.srgAddress = gateway;
    DSMCCDC_RequestDII(&h->dc, h->oc.srgAddress.associationTag, h->oc.srgAddress.transactionId,
                       timeout);
    return 1;
}

int DSMCCOC_ModuleInfoParser(void* hookContext, const uint8_t* moduleInfo, uint8_t moduleInfoLength,
                             DSMCCDC_MODULE* module) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h || !module) return 0;
    if (h->oc.downloadAll == 1) module->active = 1;
    return BIOP_ModuleInfo_Decode(moduleInfo, moduleInfoLength, &module->moduleTimeout,
                                  &module->blockTimeout, nullptr, &module->associationTag,
                                  &module->compressed, &module->originalSize, &module->crcPresent,
                                  &module->expectedCrc)
               ? 1
               : 0;
}

void DSMCCOC_RemoveModuleCallback(void* hookContext, uint16_t /*moduleId*/) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    RequestListGuard guard(h);
    for (DSMCCOC_REQUEST* r = h->oc.requestList; r; r = r->next) {
        r->state = DSMCCOCDL_OBJECT_WAITING;
        r->waitingForDii = 1;
        r->diiTransactionId = h->oc.srgAddress.transactionId & 0xFFFEu;
        r->pending = 1;
    }
}

void DSMCCOC_DIICallback(void* hookContext, uint32_t transactionId, const uint8_t* diiBody,
                         uint16_t diiLength) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    if (((h->oc.srgAddress.transactionId ^ transactionId) & 0xFFFEu) == 0) {
        h->oc.srgDownloadId = DSMCCDII_GetDownloadId(diiBody, diiLength);
        DSMCCOC_SetState(h, DSMCCOCDL_WAITFORSRGMODULE);
        if (h->oc.downloadAll == 0) {
            for (uint32_t i = 0; i < h->dc.moduleCount; ++i) {
                if (h->dc.moduleTable[i].moduleId == h->oc.srgAddress.moduleId) {
                    DSMCCDC_StartModuleDownload(&h->dc, i);
                }
            }
        }
    }
    DSMCCOC_ProcessRequestsWaitingforDII(h, transactionId & 0xFFFEu);
}

// A request cancelled from inside its TIMEOUT callback is only marked while
// the callback runs (inCallback), and its record is given back after the walk
// has taken the link to the next request, so the walk never follows a record
// that went back to the pool.
void DSMCCOC_ModuleTimeout(void* hookContext, uint16_t moduleId) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    RequestListGuard guard(h);
    DSMCCOC_REQUEST* r = h->oc.requestList;
    while (r) {
        if (!(r->waitingForModule == 1 && r->moduleId == moduleId)) {
            r = r->next;
            continue;
        }
        r->state = DSMCCOCDL_OBJECT_TIMEOUT;
        if (h->oc.objectStateNotifyFunc) {
            r->inCallback = 1;
            h->oc.objectStateNotifyFunc(h->dc.userContext, r->userKey, DSMCCOCDL_OBJECT_TIMEOUT,
                                        nullptr, 0, 0);
            r->inCallback = 0;
        }
        DSMCCOC_REQUEST* next = r->next;
        if (r->cancelRequested) RemoveRequest(h, r);
        r = next;
    }
}

// Like a time-out, but final: the module cannot be had within the budget,
// so each waiting request is told it does not exist and leaves the list (a
// later request for the object asks for the module again).
void DSMCCOC_ModuleRefused(void* hookContext, uint16_t moduleId) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    RequestListGuard guard(h);
    DSMCCOC_REQUEST* r = h->oc.requestList;
    while (r) {
        if (!(r->waitingForModule == 1 && r->moduleId == moduleId)) {
            r = r->next;
            continue;
        }
        r->state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        if (h->oc.objectStateNotifyFunc) {
            r->inCallback = 1;
            h->oc.objectStateNotifyFunc(h->dc.userContext, r->userKey,
                                        DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0, 0);
            r->inCallback = 0;
        }
        DSMCCOC_REQUEST* next = r->next;
        RemoveRequest(h, r);
        r = next;
    }
}

namespace {

// ---------------------------------------------------------------------------
// Directory prefetch walk
//
// The walk over a directory follows its "dir" bindings into the
// subdirectories that are already downloaded. Directories may refer to one
// another in a cycle, and trees may be deep, so the walk is iterative: every
// directory reached is recorded once in a visited set (module id and object
// key, open-addressing hash over a growing array from the handle's allocator)
// that is shared by one whole prefetch pass, and work waits in that same
// array in the order found. Nothing is lost to a depth limit; a directory is
// walked at most once per pass. Should the set not grow (allocation failure),
// subdirectories are no longer followed from their parents in that pass; the
// top-level pass still walks every directory of every complete module.
// ---------------------------------------------------------------------------

struct PrefetchDir {
    OBJECTADDRESS address;  // how to find the directory's message again
    uint32_t module;        // module id, or 0x10000 for data of no module entry
    uint8_t walked;
};

struct PrefetchWalk {
    DSMCCOC_CAROUSEL* h = nullptr;
    PrefetchDir* items = nullptr;
    uint32_t count = 0, capacity = 0, nextToWalk = 0;
    uint32_t* slots = nullptr;  // index + 1 into items, 0 free
    uint32_t slotCount = 0;     // power of two, at least twice `capacity`
    bool outOfMemory = false;
    bool anyNewDii = false;            // some binding of the pass made a new DII request
    bool followSubdirectories = true;  // false: only the directories walked at the top

    explicit PrefetchWalk(DSMCCOC_CAROUSEL* handle) : h(handle) {}
    ~PrefetchWalk() {
        if (items) h->dc.freeFunc(items);
        if (slots) h->dc.freeFunc(slots);
    }
    PrefetchWalk(const PrefetchWalk&) = delete;
    PrefetchWalk& operator=(const PrefetchWalk&) = delete;

    static uint32_t Hash(uint32_t module, const OBJECTADDRESS& a) {
        uint32_t x = module * 0x9E3779B1u ^ a.objectKey * 0x85EBCA77u ^ a.objectKeyLength;
        x ^= x >> 15;
        x *= 0x2C1B3C6Du;
        x ^= x >> 12;
        return x;
    }
    bool Same(const PrefetchDir& d, uint32_t module, const OBJECTADDRESS& a) const {
        return d.module == module && SameKey(d.address, a);
    }
    bool Grow() {
        uint32_t newCapacity = capacity ? capacity * 2 : 32;
        if (newCapacity < capacity || newCapacity > (1u << 26)) return false;
        auto* newItems =
            static_cast<PrefetchDir*>(h->dc.allocFunc(sizeof(PrefetchDir) * newCapacity));
        uint32_t newSlotCount = newCapacity * 2;
        auto* newSlots = static_cast<uint32_t*>(h->dc.allocFunc(sizeof(uint32_t) * newSlotCount));
        if (!newItems || !newSlots) {
            if (newItems) h->dc.freeFunc(newItems);
            if (newSlots) h->dc.freeFunc(newSlots);
            return false;
        }
        if (count) std::memcpy(newItems, items, sizeof(PrefetchDir) * count);
        std::memset(newSlots, 0, sizeof(uint32_t) * newSlotCount);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t s = Hash(newItems[i].module, newItems[i].address) & (newSlotCount - 1);
            while (newSlots[s]) s = (s + 1) & (newSlotCount - 1);
            newSlots[s] = i + 1;
        }
        if (items) h->dc.freeFunc(items);
        if (slots) h->dc.freeFunc(slots);
        items = newItems;
        slots = newSlots;
        capacity = newCapacity;
        slotCount = newSlotCount;
        return true;
    }
    // 1: recorded now (index in *index); 0: recorded before; -1: no memory.
    int Visit(uint32_t module, const OBJECTADDRESS& a, uint32_t* index) {
        if (slotCount) {
            uint32_t s = Hash(module, a) & (slotCount - 1);
            while (slots[s]) {
                if (Same(items[slots[s] - 1], module, a)) return 0;
                s = (s + 1) & (slotCount - 1);
            }
        }
        if (count == capacity && (outOfMemory || !Grow())) {
            outOfMemory = true;
            return -1;
        }
        uint32_t s = Hash(module, a) & (slotCount - 1);
        while (slots[s]) s = (s + 1) & (slotCount - 1);
        items[count].address = a;
        items[count].module = module;
        items[count].walked = 0;
        slots[s] = ++count;
        *index = count - 1;
        return 1;
    }
};

// One directory or service gateway message: the bindings of TR 101 202
// table 4.10. Returns this directory's own result (1 when one of its bindings
// made a new DII request); subdirectories found in their modules are queued
// in the walk. A binding of more than one name component, or one whose IOR
// does not parse, ends this directory with 0, as for a malformed directory.
int WalkDirectory(PrefetchWalk& walk, const uint8_t* message) {
    DSMCCOC_CAROUSEL* h = walk.h;
    DSMCCOC_BINDING_ITER it;
    if (!DSMCCOC_BIOPDIR_Begin(message, &it)) return 0;
    int result = 0;
    char name[256];
    uint32_t kind = 0, timeout = 0;
    OBJECTADDRESS address;
    int iorParsed = 0;
    while (DSMCCOC_BIOPDIR_Next(&it, name, &kind, &address, &timeout, &iorParsed)) {
        if (!iorParsed) return 0;
        if (address.external) continue;
        if (DSMCCDC_RequestDII(&h->dc, address.associationTag, address.transactionId, timeout) ==
            1) {
            result = 1;
            walk.anyNewDii = true;
        }
        if (kind != BIOP_KIND_DIR) continue;
        uint32_t i = DSMCCDC_FindModuleIndex(&h->dc, address.associationTag, address.moduleId);
        if (i == DSMCCDC_NO_MODULE) continue;
        DSMCCDC_StartModuleDownload(&h->dc, i);
        if (walk.followSubdirectories && DSMCCOC_FindBIOPFromKey(h, &address)) {
            uint32_t index = 0;
            walk.Visit(address.moduleId, address, &index);  // queued; walked by Drain
        }
    }
    // The walk stopped early (a malformed binding) when bindings are left.
    if (it.bindingsLeft != 0) return 0;
    return result;
}

// Walks the queued subdirectories (and what they queue in turn).
void Drain(PrefetchWalk& walk) {
    while (walk.nextToWalk < walk.count) {
        PrefetchDir& d = walk.items[walk.nextToWalk++];
        if (d.walked) continue;
        d.walked = 1;
        OBJECTADDRESS a = d.address;  // `items` may move while walking
        const uint8_t* message = DSMCCOC_FindBIOPFromKey(walk.h, &a);
        if (message) WalkDirectory(walk, message);
    }
}

// A top-level directory of a module: recorded, walked, then its queue drained.
int WalkTopDirectory(PrefetchWalk& walk, uint32_t module, const uint8_t* message, uint32_t length) {
    OBJECTADDRESS a;
    std::memset(&a, 0, sizeof(a));
    ByteReader r(message, length);
    r.skip(12);
    uint8_t keyLength = r.u8();
    const uint8_t* key = r.bytes(keyLength);
    if (!key) return 0;
    a.objectKeyLength = keyLength;
    for (uint32_t i = 0; i < keyLength; ++i) a.objectKey = (a.objectKey << 8) | key[i];
    a.moduleId = static_cast<uint16_t>(module);
    uint32_t index = 0;
    int v = walk.Visit(module, a, &index);
    if (v == 0) return 0;  // walked already in this pass (its result is in anyNewDii)
    if (v == 1) walk.items[index].walked = 1;
    int result = WalkDirectory(walk, message);
    Drain(walk);
    return result;
}

int WalkModule(PrefetchWalk& walk, uint32_t module, const uint8_t* data, uint32_t size) {
    int result = 0;
    ByteReader chain(data, size);
    while (chain.remaining() > 0) {
        const uint8_t* p = chain.here();
        uint32_t remaining = static_cast<uint32_t>(chain.remaining());
        uint32_t n = BIOP_GetBlockLen(p, remaining);
        if (n == 0 || n > remaining) break;
        uint32_t kind = BIOP_GetObjectKind(p, remaining);
        if (kind == BIOP_KIND_DIR || kind == BIOP_KIND_SRG) {
            if (WalkTopDirectory(walk, module, p, n) == 1) result = 1;
        }
        chain.skip(n);
    }
    return result;
}

uint32_t ModuleOfData(DSMCCOC_CAROUSEL* h, const uint8_t* data) {
    for (uint32_t i = 0; i < h->dc.moduleCount; ++i) {
        if (h->dc.moduleTable[i].data == data) return h->dc.moduleTable[i].moduleId;
    }
    return 0x10000u;
}

}  // namespace

// The first completion of the service gateway's module mounts the carousel;
// with downloadAll, every completion also checks whether all is in.
//
// Only the directories of the module that completed can ask for anything
// new: those of every other complete module made their DII requests (and
// started their subdirectories' modules) when that module completed, and the
// data of a complete module does not change until it completes again. So a
// completion walks its own module's directories, without following their
// subdirectories into other modules, and the work per completion is bounded
// by the module instead of by the whole carousel.
void DSMCCOC_ModuleCompleted(void* hookContext, uint32_t /*diiIndex*/, uint32_t downloadId,
                             uint16_t moduleId, uint32_t moduleIndex) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    if (downloadId == h->oc.srgDownloadId && moduleId == h->oc.srgAddress.moduleId &&
        h->oc.ocState == DSMCCOCDL_WAITFORSRGMODULE) {
        DSMCCOC_SetState(h, DSMCCOCDL_MOUNTED);
    }
    if (h->oc.downloadAll == 1) {
        bool missing = false;
        for (uint32_t i = 0; i < h->dc.diiCount; ++i) {
            if (!h->dc.diiTable[i].section) missing = true;
        }
        // Looked for from the module after this one on: a cycle sends its
        // modules in table order, so the next incomplete one is usually the
        // next entry.
        const uint32_t count = h->dc.moduleCount;
        for (uint32_t step = 1; step <= count && !missing; ++step) {
            if (!h->dc.moduleTable[(moduleIndex + step) % count].complete) missing = true;
        }
        PrefetchWalk walk(h);
        walk.followSubdirectories = false;
        bool following = false;
        if (moduleIndex < h->dc.moduleCount) {
            const DSMCCDC_MODULE& m = h->dc.moduleTable[moduleIndex];
            if (m.complete && HasMessageData(m) &&
                WalkModule(walk, m.moduleId, m.data, m.dataSize) == 1) {
                following = true;
            }
        }
        if (walk.anyNewDii) following = true;
        // Told once per arrival at the state, not at every later completion
        // (a module fetched again for a fresh read completes again).
        if (!missing && !following && h->oc.ocState != DSMCCOCDL_MOUNTED_DOWNLOADED)
            DSMCCOC_SetState(h, DSMCCOCDL_MOUNTED_DOWNLOADED);
    }
    DSMCCOC_ProcessRequestsWaitingforModule(h, moduleIndex);
}

int DSMCCOC_ResolveBIOPDIRReferences(DSMCCOC_CAROUSEL* handle, const uint8_t* directoryMessage,
                                     uint32_t length) {
    if (!handle || !directoryMessage) return 0;
    uint32_t n = BIOP_GetBlockLen(directoryMessage, length < 13 ? 0 : length);
    if (n == 0 || n > length) return 0;
    PrefetchWalk walk(handle);
    return WalkTopDirectory(walk, ModuleOfData(handle, directoryMessage), directoryMessage, n);
}

int DSMCCOC_ResolveModuleRefs(DSMCCOC_CAROUSEL* handle, const uint8_t* moduleData,
                              uint32_t moduleSize) {
    if (!handle || !moduleData) return 0;
    PrefetchWalk walk(handle);
    int result = WalkModule(walk, ModuleOfData(handle, moduleData), moduleData, moduleSize);
    return (result || walk.anyNewDii) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------

int DSMCCOC_BIOPDIR_Begin(const uint8_t* directoryMessage, DSMCCOC_BINDING_ITER* it) {
    if (!directoryMessage || !it) return 0;
    std::memset(it, 0, sizeof(*it));
    it->stopped = 1;
    uint32_t n = BIOP_GetBlockLen(directoryMessage, 13);
    BIOPMESSAGE m;
    if (n == 0 || !BIOP_SplitMessage(directoryMessage, n, &m)) return 0;
    ByteReader body(m.messageBody, m.messageBodyLength);
    uint16_t bindingsCount = body.u16();
    if (!body.ok()) return 0;
    it->next = body.here();
    it->remaining = static_cast<uint32_t>(body.remaining());
    it->bindingsLeft = bindingsCount;
    it->stopped = 0;
    return 1;
}

int DSMCCOC_BIOPDIR_Next(DSMCCOC_BINDING_ITER* it, char* nameOut, uint32_t* kindOut,
                         OBJECTADDRESS* addressOut, uint32_t* timeoutOut, int* iorParsedOut) {
    if (!it || it->stopped || !nameOut) return 0;
    ByteReader r(it->next, it->remaining);
    if (it->skipObjectInfo) {
        uint16_t objectInfoLength = r.u16();
        r.skip(objectInfoLength);
        it->skipObjectInfo = 0;
    }
    if (it->bindingsLeft == 0 || !r.ok()) {
        it->stopped = 1;
        return 0;
    }
    uint8_t nameComponentsCount = r.u8();
    if (!r.ok() || nameComponentsCount != 1) {
        it->stopped = 1;
        return 0;
    }
    uint8_t idLength = r.u8();
    const uint8_t* id = r.bytes(idLength);
    uint8_t kindLength = r.u8();
    const uint8_t* kindData = r.bytes(kindLength);
    r.skip(1);  // bindingType
    if (!r.ok()) {
        it->stopped = 1;
        return 0;
    }
    // The kind is the first four bytes of kind_data; a shorter kind_data is
    // taken as if padded with zero bytes, so nothing past it is read.
    uint32_t kind = 0;
    for (uint32_t i = 0; i < 4; ++i) kind = (kind << 8) | (i < kindLength ? kindData[i] : 0);
    const uint8_t* ior = r.here();
    uint32_t iorRoom = static_cast<uint32_t>(r.remaining());
    int32_t iorLength = IOR_GetLength(ior, iorRoom);
    if (iorLength < 0 || !r.skip(static_cast<uint32_t>(iorLength))) {
        it->stopped = 1;
        return 0;
    }
    it->ior = ior;
    it->iorRoom = iorRoom;
    if (addressOut) {
        OBJECTADDRESS address;
        uint32_t timeout = 0;
        int parsed = DSMCCOC_BIOPDIR_ParseIor(it, &address, &timeout);
        *addressOut = address;
        if (timeoutOut) *timeoutOut = timeout;
        if (iorParsedOut) *iorParsedOut = parsed;
    }
    std::memcpy(nameOut, id, idLength);
    nameOut[idLength] = 0;
    if (kindOut) *kindOut = kind;
    it->next = r.here();
    it->remaining = static_cast<uint32_t>(r.remaining());
    it->bindingsLeft--;
    it->skipObjectInfo = 1;
    return 1;
}

int DSMCCOC_BIOPDIR_ParseIor(const DSMCCOC_BINDING_ITER* it, OBJECTADDRESS* addressOut,
                             uint32_t* timeoutOut) {
    if (!it || !it->ior || !addressOut) return 0;
    std::memset(addressOut, 0, sizeof(*addressOut));
    uint32_t timeout = 0;
    int parsed = IOR_ParseProfileBody(it->ior, it->iorRoom, nullptr, addressOut, &timeout);
    if (timeoutOut) *timeoutOut = timeout;
    return parsed;
}

int DSMCCOC_BIOPDIR_GetObject(const uint8_t* directoryMessage, uint32_t /*length*/, uint32_t index,
                              char* nameOut, uint32_t* kindOut, OBJECTADDRESS* addressOut,
                              uint32_t* timeoutOut) {
    DSMCCOC_BINDING_ITER it;
    if (!nameOut || !addressOut || !DSMCCOC_BIOPDIR_Begin(directoryMessage, &it)) return 0;
    char name[256];
    uint32_t kind = 0, timeout = 0;
    OBJECTADDRESS address;
    for (uint32_t i = 0;; ++i) {
        if (!DSMCCOC_BIOPDIR_Next(&it, name, &kind, &address, &timeout, nullptr)) return 0;
        if (i == index) {
            std::memcpy(nameOut, name, sizeof(name));
            if (kindOut) *kindOut = kind;
            *addressOut = address;
            if (timeoutOut) *timeoutOut = timeout;
            return 1;
        }
    }
}

const uint8_t* DSMCCOC_FindBIOPFromKey(DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* address) {
    if (!handle || !address) return nullptr;
    uint32_t i = DSMCCDC_FindModuleIndex(&handle->dc, address->associationTag, address->moduleId);
    if (i == DSMCCDC_NO_MODULE || i >= handle->dc.moduleCount) return nullptr;
    const DSMCCDC_MODULE& m = handle->dc.moduleTable[i];
    if (!m.data) return nullptr;
    return FindBIOPFromKey(m.data, m.dataSize, address);
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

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

}  // namespace

int DSMCCOC_RequestObject(DSMCCOC_CAROUSEL* handle, const char* path, void* userKey,
                          uint32_t allowCached) {
    if (!handle || !path) return 0;
    DSMCCOC_REQUEST* r = DSMCCOC_AllocReq(handle);
    if (!r) return 0;
    std::memset(r, 0, sizeof(*r));
    RequestListGuard guard(handle);
    r->next = handle->oc.requestList;
    handle->oc.requestList = r;
    size_t n = std::strlen(path);
    if (n > DSMCCOC_MAX_PATH - 1) n = DSMCCOC_MAX_PATH - 1;
    std::memcpy(r->path, path, n);
    r->path[n] = 0;
    r->userKey = userKey;
    r->requestTick = handle->dc.clockTickFunc ? handle->dc.clockTickFunc() : 0;
    r->allowCached = allowCached;
    r->state = DSMCCOCDL_OBJECT_WAITING;
    r->pending = 1;
    // A cancel from inside the callback marked this very record; it is the
    // one removed (a newer request with the same path and key is left alone).
    if (DSMCCOC_ResolveRequestedObject(handle, r) == 1) RemoveRequest(handle, r);
    return 1;
}

void DSMCCOC_CancelObjectRequest(DSMCCOC_CAROUSEL* handle, const char* path, void* userKey) {
    if (!handle || !path) return;
    // A request keeps the first 255 characters of its path: compare those,
    // so the path it was made with finds it.
    char wanted[DSMCCOC_MAX_PATH];
    size_t n = std::strlen(path);
    if (n > DSMCCOC_MAX_PATH - 1) n = DSMCCOC_MAX_PATH - 1;
    std::memcpy(wanted, path, n);
    wanted[n] = 0;
    RequestListGuard guard(handle);
    for (DSMCCOC_REQUEST* r = handle->oc.requestList; r; r = r->next) {
        if (r->userKey == userKey && std::strcmp(r->path, wanted) == 0) {
            if (r->inCallback) {
                r->cancelRequested = 1;
            } else {
                RemoveRequest(handle, r);
            }
            return;
        }
    }
}

int DSMCCOC_ResolveRequestedObject(DSMCCOC_CAROUSEL* handle, DSMCCOC_REQUEST* request) {
    uint32_t kind = 0;
    const uint8_t* r = DSMCCOC_ResolveRequestedObjectInDir(handle, &handle->oc.srgAddress,
                                                           request->path, request, &kind);
    if (r == nullptr) return 0;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    if (r != DSMCCOC_RESOLVE_FINAL) {
        // The walk hands over only messages that split (checked there).
        BIOPMESSAGE m;
        uint32_t n = BIOP_GetBlockLen(r, 13);
        if (std::memcmp(r, BIOPHeader, 8) != 0 || n == 0 || !BIOP_SplitMessage(r, n, &m)) return 0;
        // The body after its first four bytes (a file's content_length). A
        // body shorter than four bytes (a stream without taps) has no data.
        if (m.messageBodyLength >= 4) {
            data = m.messageBody + 4;
            length = m.messageBodyLength - 4;
        }
    }
    request->inCallback = 1;
    if (handle->oc.objectStateNotifyFunc) {
        handle->oc.objectStateNotifyFunc(handle->dc.userContext, request->userKey,
                                         static_cast<DSMCCOCDL_OBJSTATE>(request->state), data,
                                         length, kind);
    }
    request->inCallback = 0;
    return request->cancelRequested;
}

// ---------------------------------------------------------------------------
// The path walk
// ---------------------------------------------------------------------------

namespace {

// Finds the message of `a` in its module. Outcomes other than FOUND are left
// in `out` for the caller: the module is not announced (NEED_DII), holds no
// data (NEED_MODULE) or holds no message with that key (NOTFOUND).
const uint8_t* LocateObject(DSMCCOC_CAROUSEL* h, const OBJECTADDRESS& a, uint32_t timeout,
                            DSMCCOC_WALK* out, uint32_t* moduleIndex) {
    uint32_t i = DSMCCDC_FindModuleIndex(&h->dc, a.associationTag, a.moduleId);
    if (i == DSMCCDC_NO_MODULE || i >= h->dc.moduleCount) {
        out->address = a;
        out->timeout = timeout;
        out->outcome = DSMCCOC_WALK_NEED_DII;
        // The DII the IOR names is in and announces no such module: this
        // version never brings it (a new version of that DII may).
        for (uint32_t d = 0; d < h->dc.diiCount; ++d) {
            const DSMCCDC_DII& dii = h->dc.diiTable[d];
            if (dii.section && ((dii.transactionId ^ a.transactionId) & 0xFFFEu) == 0) {
                out->outcome = DSMCCOC_WALK_NOTFOUND;
                out->watchDii = 1;
                break;
            }
        }
        return nullptr;
    }
    const DSMCCDC_MODULE& m = h->dc.moduleTable[i];
    if (!m.data) {
        out->outcome = DSMCCOC_WALK_NEED_MODULE;
        out->moduleIndex = i;
        out->watchModuleId = a.moduleId;
        return nullptr;
    }
    const uint8_t* message = FindBIOPFromKey(m.data, m.dataSize, &a);
    if (!message) {
        // The module is in and the key is not in it: this version of the
        // carousel never holds the object.
        out->outcome = DSMCCOC_WALK_NOTFOUND;
        out->watchModuleId = a.moduleId;
        return nullptr;
    }
    *moduleIndex = i;
    return message;
}

}  // namespace

// The walk from `directory` down the path, one component per level, as a
// loop (the depth is bounded by the path, but no stack is spent on it).
//
// Choices made here:
// - A binding whose IOR does not parse names no object; it is passed over
//   like a binding of unknown kind. So is a file, stream or stream-event
//   binding with more path after it.
// - A path step through a "dir" or "srg" binding whose address is external
//   (a Lite Options profile): the rest of the path lies in another carousel,
//   so the walk ends EXTERNAL with the binding's kind. Naming an external
//   object itself ends the same way.
// - A directory, like a file, is found only with its own message: a
//   directory whose module has no data yet is waited for, and one whose key
//   is not in its module does not exist.
void DSMCCOC_WalkPath(DSMCCOC_CAROUSEL* handle, const OBJECTADDRESS* directory, const char* path,
                      DSMCCOC_WALK_MODE mode, DSMCCOC_WALK* out) {
    std::memset(out, 0, sizeof(*out));
    out->outcome = DSMCCOC_WALK_NOTFOUND;
    out->moduleIndex = DSMCCDC_NO_MODULE;
    if (!handle || !directory || !path) return;
    OBJECTADDRESS dir = *directory;
    const uint8_t* dirMessage = nullptr;
    if (directory == &handle->oc.srgAddress) {
        // The service gateway comes with the mount: until its module is in,
        // the walk waits for that module (no DII is asked for here, the DSI
        // did that).
        dirMessage = DSMCCOC_FindBIOPFromKey(handle, &dir);
        if (!dirMessage) {
            uint32_t i = DSMCCDC_FindModuleIndex(&handle->dc, dir.associationTag, dir.moduleId);
            bool moduleHeld = i != DSMCCDC_NO_MODULE && i < handle->dc.moduleCount &&
                              handle->dc.moduleTable[i].data;
            out->outcome = moduleHeld ? DSMCCOC_WALK_NOTFOUND : DSMCCOC_WALK_NEED_MODULE;
            out->watchModuleId = dir.moduleId;
        }
    } else {
        uint32_t dirIndex = DSMCCDC_NO_MODULE;
        dirMessage = LocateObject(handle, dir, 0, out, &dirIndex);
    }
    char component[256];
    char name[256];
    while (dirMessage) {
        bool tooLong = false;
        const char* rest = DSMCCOC_NextPathComponent(path, component, &tooLong);
        DSMCCOC_BINDING_ITER it;
        DSMCCOC_BIOPDIR_Begin(dirMessage, &it);
        uint32_t kind = 0, timeout = 0;
        OBJECTADDRESS a;
        int iorParsed = 0;
        const uint8_t* next = nullptr;
        bool matched = false;
        while (!next && !matched &&
               DSMCCOC_BIOPDIR_Next(&it, name, &kind, nullptr, nullptr, nullptr)) {
            // Names first: only the IOR of a binding that matches is parsed.
            if (tooLong || std::strcmp(name, component) != 0) continue;
            iorParsed = DSMCCOC_BIOPDIR_ParseIor(&it, &a, &timeout);
            if (!iorParsed) continue;
            bool isDirectory = kind == BIOP_KIND_SRG || kind == BIOP_KIND_DIR;
            bool isLeaf = kind == BIOP_KIND_FIL || kind == BIOP_KIND_STR || kind == BIOP_KIND_STE;
            if (!isDirectory && !(isLeaf && !rest)) continue;
            matched = true;
            out->kind = kind;
            if (a.external) {
                out->outcome = DSMCCOC_WALK_EXTERNAL;
                out->address = a;
                return;
            }
            uint32_t index = DSMCCDC_NO_MODULE;
            const uint8_t* message = LocateObject(handle, a, timeout, out, &index);
            if (!message) break;  // `out` says why
            if (!rest) {
                out->outcome = DSMCCOC_WALK_FOUND;
                out->address = a;
                out->message = message;
                out->moduleIndex = index;
                out->watchModuleId = dir.moduleId;  // the directory that binds it
                break;
            }
            next = message;
            dir = a;
            path = rest;
        }
        if (next) {
            dirMessage = next;
            continue;
        }
        if (!matched) {
            // No binding by that name: the directory's own module is what a
            // later version may change.
            out->outcome = DSMCCOC_WALK_NOTFOUND;
            out->kind = 0;
            out->watchModuleId = dir.moduleId;
        }
        break;
    }
    if (mode == DSMCCOC_WALK_NOWAIT &&
        (out->outcome == DSMCCOC_WALK_NEED_DII || out->outcome == DSMCCOC_WALK_NEED_MODULE)) {
        out->outcome = DSMCCOC_WALK_NOTFOUND;
    }
}

namespace {

// Ticks of the owner's millisecond clock wrap every 2^32 ms (49.7 days): a
// tick is before another when the way forward from it is shorter than half
// the circle.
bool TickBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

}  // namespace

// The request's walk from `directory`; the outcomes become waits or reports.
const uint8_t* DSMCCOC_ResolveRequestedObjectInDir(DSMCCOC_CAROUSEL* handle,
                                                   const OBJECTADDRESS* directory, const char* path,
                                                   DSMCCOC_REQUEST* request, uint32_t* kindOut) {
    request->waitingForDii = 0;
    request->waitingForModule = 0;
    DSMCCOC_WALK walk;
    DSMCCOC_WalkPath(handle, directory, path, DSMCCOC_WALK_WAIT, &walk);
    switch (walk.outcome) {
        case DSMCCOC_WALK_NEED_DII:
            WaitForDii(handle, request, walk.address, walk.timeout);
            return nullptr;
        case DSMCCOC_WALK_NEED_MODULE:
            if (walk.moduleIndex != DSMCCDC_NO_MODULE)
                DSMCCDC_StartModuleDownload(&handle->dc, walk.moduleIndex);
            WaitForModule(request, walk.watchModuleId);
            return nullptr;
        case DSMCCOC_WALK_EXTERNAL:
            *kindOut = walk.kind;
            request->state = DSMCCOCDL_OBJECT_EXTERNAL;
            return DSMCCOC_RESOLVE_FINAL;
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
            return DSMCCOC_RESOLVE_FINAL;
        case DSMCCOC_WALK_FOUND:
            break;
    }
    *kindOut = walk.kind;
    if (walk.kind == BIOP_KIND_SRG) {
        // A service gateway bound inside a directory is a step of a path,
        // never an object a request is given.
        request->state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        WaitForModule(request, walk.watchModuleId);
        return DSMCCOC_RESOLVE_FINAL;
    }
    if (walk.kind == BIOP_KIND_DIR) {
        // A directory is told as acquired without data: its listing is read
        // from the modules by whoever asked.
        request->state = DSMCCOCDL_OBJECT_ACQUIRED;
        return DSMCCOC_RESOLVE_FINAL;
    }
    // Unless cached data may answer, a file's module must have completed
    // after the request: by the clock at the first look, and otherwise by
    // the completion this request waited for (which no clock step can undo).
    DSMCCDC_MODULE& m = handle->dc.moduleTable[walk.moduleIndex];
    bool fresh = request->allowCached != 0 ||
                 (request->completedModule && request->completedModuleId == m.moduleId) ||
                 (m.complete && !TickBefore(m.completionTick, request->requestTick));
    if (!fresh) {
        if (m.complete) RestartModule(handle, walk.moduleIndex);
        WaitForModule(request, m.moduleId);
        return nullptr;
    }
    // The message lies whole inside its module (FindBIOPFromKey checked its
    // extent). One with a bad header, or whose parts do not fit inside it,
    // is never given by this version of the module: told as not existing
    // (a new version of the module resolves the request again).
    BIOPMESSAGE parts;
    uint32_t n = BIOP_GetBlockLen(walk.message, 13);
    if (std::memcmp(walk.message, BIOPHeader, 8) != 0 || n == 0 ||
        !BIOP_SplitMessage(walk.message, n, &parts)) {
        std::printf("DSMCC_OC bad object header %s\r\n", request->path);
        *kindOut = 0;
        request->state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        WaitForModule(request, m.moduleId);
        return DSMCCOC_RESOLVE_FINAL;
    }
    request->state = DSMCCOCDL_OBJECT_ACQUIRED;
    return walk.message;
}

namespace {

enum class Trigger { Dii, Module };

// Resolves every request that is pending or waits for what just arrived. A
// request cancelled from inside its callback is removed by its own record;
// the link to the next request is taken after the callback, so cancels of
// other requests made inside it are already reflected. The walk goes on from
// there rather than from the head, so no request is told twice for one event.
void ProcessRequests(DSMCCOC_CAROUSEL* h, Trigger trigger, uint32_t transactionId,
                     uint16_t moduleId) {
    RequestListGuard guard(h);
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
        int cancel = DSMCCOC_ResolveRequestedObject(h, r);
        DSMCCOC_REQUEST* next = r->next;
        if (cancel == 1) {
            RemoveRequest(h, r);
        } else {
            r->pending = 0;
        }
        r = next;
    }
}

}  // namespace

void DSMCCOC_ProcessRequestsWaitingforDII(DSMCCOC_CAROUSEL* handle, uint32_t transactionId) {
    if (!handle) return;
    ProcessRequests(handle, Trigger::Dii, transactionId, 0);
}

void DSMCCOC_ProcessRequestsWaitingforModule(DSMCCOC_CAROUSEL* handle, uint32_t moduleIndex) {
    if (!handle || moduleIndex >= handle->dc.moduleCount) return;
    ProcessRequests(handle, Trigger::Module, 0, handle->dc.moduleTable[moduleIndex].moduleId);
}
