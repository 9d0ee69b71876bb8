// DSMCC_OC_Prefetch.cpp - the directory prefetch walk: from the directories
// of downloaded modules, the DIIs their bindings name are requested and the
// modules of their subdirectories started, with a visited set so that every
// directory is walked at most once per pass.
#include <cstring>

#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"
#include "common/ByteReader.h"

namespace {

bool HasMessageData(const DSMCCDC_MODULE& m) { return m.data != nullptr; }

// The module id of data that lies in no module entry (module ids are 16 bits).
constexpr uint32_t kNoModuleId = 0x10000u;

enum class Visited { New, Before, NoMemory };

bool SameKey(const OBJECTADDRESS& a, const OBJECTADDRESS& b) {
    return a.objectKeyLength == b.objectKeyLength && a.objectKey == b.objectKey;
}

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
// subdirectories are not followed from their parents for the rest of that
// pass; the top-level pass walks every directory of every complete module
// all the same.
// ---------------------------------------------------------------------------

struct PrefetchDir {
    OBJECTADDRESS address;  // how to find the directory's message again
    uint32_t module;        // module id, or kNoModuleId for data of no module entry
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
        if (items) DSMCCDC_Free(&h->dc, items);
        if (slots) DSMCCDC_Free(&h->dc, slots);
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
            static_cast<PrefetchDir*>(DSMCCDC_Alloc(&h->dc, sizeof(PrefetchDir) * newCapacity));
        uint32_t newSlotCount = newCapacity * 2;
        auto* newSlots =
            static_cast<uint32_t*>(DSMCCDC_Alloc(&h->dc, sizeof(uint32_t) * newSlotCount));
        if (!newItems || !newSlots) {
            if (newItems) DSMCCDC_Free(&h->dc, newItems);
            if (newSlots) DSMCCDC_Free(&h->dc, newSlots);
            return false;
        }
        if (count) std::memcpy(newItems, items, sizeof(PrefetchDir) * count);
        std::memset(newSlots, 0, sizeof(uint32_t) * newSlotCount);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t s = Hash(newItems[i].module, newItems[i].address) & (newSlotCount - 1);
            while (newSlots[s]) s = (s + 1) & (newSlotCount - 1);
            newSlots[s] = i + 1;
        }
        if (items) DSMCCDC_Free(&h->dc, items);
        if (slots) DSMCCDC_Free(&h->dc, slots);
        items = newItems;
        slots = newSlots;
        capacity = newCapacity;
        slotCount = newSlotCount;
        return true;
    }
    // New: recorded now (index in *index).
    Visited Visit(uint32_t module, const OBJECTADDRESS& a, uint32_t* index) {
        if (slotCount) {
            uint32_t s = Hash(module, a) & (slotCount - 1);
            while (slots[s]) {
                if (Same(items[slots[s] - 1], module, a)) return Visited::Before;
                s = (s + 1) & (slotCount - 1);
            }
        }
        if (count == capacity && (outOfMemory || !Grow())) {
            outOfMemory = true;
            return Visited::NoMemory;
        }
        uint32_t s = Hash(module, a) & (slotCount - 1);
        while (slots[s]) s = (s + 1) & (slotCount - 1);
        items[count].address = a;
        items[count].module = module;
        items[count].walked = 0;
        slots[s] = ++count;
        *index = count - 1;
        return Visited::New;
    }
};

// One directory or service gateway message: the bindings of TR 101 202
// table 4.10. Returns this directory's own result (true when one of its
// bindings made a new DII request); subdirectories found in their modules are
// queued in the walk. A binding of more than one name component, or one
// whose IOR does not parse, ends this directory with false, as for a
// malformed directory.
bool WalkDirectory(PrefetchWalk& walk, const uint8_t* message) {
    DSMCCOC_CAROUSEL* h = walk.h;
    DSMCCOC_BINDING_ITER it;
    if (!DSMCCOC_BIOPDIR_Begin(message, &it)) return false;
    bool result = false;
    char name[256];
    uint32_t kind = 0, timeout = 0;
    OBJECTADDRESS address;
    bool iorParsed = false;
    while (DSMCCOC_BIOPDIR_Next(&it, name, &kind, &address, &timeout, &iorParsed)) {
        if (!iorParsed) return false;
        if (address.external) continue;
        if (DSMCCDC_RequestDII(&h->dc, address.associationTag, address.transactionId, timeout)) {
            result = true;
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
    if (it.bindingsLeft != 0) return false;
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
bool WalkTopDirectory(PrefetchWalk& walk, uint32_t module, const uint8_t* message,
                      uint32_t length) {
    OBJECTADDRESS a;
    std::memset(&a, 0, sizeof(a));
    ByteReader r(message, length);
    r.skip(12);
    uint8_t keyLength = r.u8();
    const uint8_t* key = r.bytes(keyLength);
    if (!key) return false;
    a.objectKeyLength = keyLength;
    for (uint32_t i = 0; i < keyLength; ++i) a.objectKey = (a.objectKey << 8) | key[i];
    a.moduleId = static_cast<uint16_t>(module);
    uint32_t index = 0;
    const Visited v = walk.Visit(module, a, &index);
    if (v == Visited::Before)
        return false;  // walked already in this pass (its result is in anyNewDii)
    if (v == Visited::New) walk.items[index].walked = 1;
    const bool result = WalkDirectory(walk, message);
    Drain(walk);
    return result;
}

bool WalkModule(PrefetchWalk& walk, uint32_t module, const uint8_t* data, uint32_t size) {
    bool result = false;
    ByteReader chain(data, size);
    while (chain.remaining() > 0) {
        const uint8_t* p = chain.here();
        uint32_t remaining = static_cast<uint32_t>(chain.remaining());
        uint32_t n = BIOP_GetBlockLen(p, remaining);
        if (n == 0 || n > remaining) break;
        uint32_t kind = BIOP_GetObjectKind(p, remaining);
        if (kind == BIOP_KIND_DIR || kind == BIOP_KIND_SRG) {
            if (WalkTopDirectory(walk, module, p, n)) result = true;
        }
        chain.skip(n);
    }
    return result;
}

uint32_t ModuleOfData(DSMCCOC_CAROUSEL* h, const uint8_t* data) {
    for (uint32_t i = 0; i < DSMCCDC_GetModuleCount(&h->dc); ++i) {
        const DSMCCDC_MODULE* m = DSMCCDC_GetModule(&h->dc, i);
        if (m->data == data) return m->moduleId;
    }
    return kNoModuleId;
}

}  // namespace

namespace dsmccoc {

bool WalkCompletedModule(DSMCCOC_CAROUSEL* h, uint32_t moduleIndex) {
    PrefetchWalk walk(h);
    walk.followSubdirectories = false;
    bool following = false;
    if (const DSMCCDC_MODULE* module = DSMCCDC_GetModule(&h->dc, moduleIndex)) {
        const DSMCCDC_MODULE& m = *module;
        if (m.complete && HasMessageData(m) && WalkModule(walk, m.moduleId, m.data, m.dataSize)) {
            following = true;
        }
    }
    if (walk.anyNewDii) following = true;
    return following;
}

}  // namespace dsmccoc

bool DSMCCOC_ResolveBIOPDIRReferences(DSMCCOC_CAROUSEL* handle, const uint8_t* directoryMessage,
                                      uint32_t length) {
    if (!handle || !directoryMessage) return false;
    uint32_t n = BIOP_GetBlockLen(directoryMessage, length < 13 ? 0 : length);
    if (n == 0 || n > length) return false;
    PrefetchWalk walk(handle);
    return WalkTopDirectory(walk, ModuleOfData(handle, directoryMessage), directoryMessage, n);
}

bool DSMCCOC_ResolveModuleRefs(DSMCCOC_CAROUSEL* handle, const uint8_t* moduleData,
                               uint32_t moduleSize) {
    if (!handle || !moduleData) return false;
    PrefetchWalk walk(handle);
    const bool result = WalkModule(walk, ModuleOfData(handle, moduleData), moduleData, moduleSize);
    return result || walk.anyNewDii;
}
