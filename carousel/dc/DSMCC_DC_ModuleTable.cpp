// DSMCC_DC_ModuleTable.cpp - the module table of the data-carousel handle:
// adding and removing module entries, and the index of entries by moduleId.
#include <cstring>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/DSMCC_DII.h"
#include "common/ByteReader.h"

// A block map kept inside its entry moves with the entry.
void DSMCCDC_MoveModuleEntry(DSMCCDC_MODULE* to, const DSMCCDC_MODULE* from) {
    *to = *from;
    if (from->blockMap == from->inlineBlockMap) to->blockMap = to->inlineBlockMap;
}

// Releases what an entry owns (block map, buffers, its count in the budget).
void DSMCCDC_ReleaseModule(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m) {
    if (m->complete) --handle->completeCount;
    if (m->blockMap != m->inlineBlockMap) DSMCCDC_Free(handle, m->blockMap);
    DSMCCDC_Free(handle, m->assemblyBuffer);
    DSMCCDC_Free(handle, m->data);
    if (m->dataIndex) --handle->dataIndexCount;
    DSMCCDC_Free(handle, m->dataIndex);
    DSMCCDC_Release(handle, m, m->budgetBytes);
}

// Adds every module of a DII body, reading the body once. Nothing is
// allocated for a module until its first block, so no addition fails for
// want of memory.
void DSMCCDC_AddAllModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* body,
                           uint16_t bodyLength) {
    const uint32_t downloadId = DSMCCDII_GetDownloadId(body, bodyLength);
    const uint16_t blockSize = DSMCCDII_GetBlockSize(body, bodyLength);
    DSMCCDII_ModuleWalk walk(body, bodyLength);
    DSMCCDII_MODULE_ENTRY e{};
    // Once one entry cannot be read, no later one can: the walk ends there.
    while (walk.next(&e)) DSMCCDC_AddModuleEntry(handle, diiIndex, downloadId, blockSize, e);
}

namespace {

// Every entry of diiIndex (and, when matchModuleId, of that moduleId) is
// removed; removeModuleCallback then hears of each, in table order.
void RemoveMatchingModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, bool matchModuleId,
                           uint16_t moduleId) {
    auto matches = [&](const DSMCCDC_MODULE& m) {
        return m.diiIndex == diiIndex && (!matchModuleId || m.moduleId == moduleId);
    };
    uint32_t n = 0;
    for (uint32_t i = 0; i < handle->moduleCount; ++i) n += matches(handle->moduleTable[i]);
    if (n == 0) return;
    uint16_t* ids = static_cast<uint16_t*>(DSMCCDC_Alloc(handle, n * sizeof(uint16_t)));
    if (!ids) {
        // No room to note the ids: one at a time, as slow as it is.
        uint32_t i = 0;
        while (i < handle->moduleCount) {
            if (matches(handle->moduleTable[i])) {
                DSMCCDC_RemoveModuleByIndex(handle, i);
            } else {
                ++i;
            }
        }
        return;
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        if (matches(handle->moduleTable[i])) ids[k++] = handle->moduleTable[i].moduleId;
    }
    DSMCCDC_CompactModules(handle, matches);
    if (handle->removeModuleCallback) {
        for (uint32_t i = 0; i < n; ++i) handle->removeModuleCallback(handle->hookContext, ids[i]);
    }
    DSMCCDC_Free(handle, ids);
}

// The largest expansion a deflate stream can encode.
constexpr uint64_t kMaxDeflateRatio = 1032;

// The module table doubles from kFirstCapacity entries up to
// DSMCCDC_MAX_MODULES, its entries moved.
constexpr uint32_t kFirstCapacity = 16;
static_assert((DSMCCDC_MAX_MODULES % kFirstCapacity) == 0 &&
                  ((DSMCCDC_MAX_MODULES / kFirstCapacity) &
                   (DSMCCDC_MAX_MODULES / kFirstCapacity - 1)) == 0,
              "doubling from kFirstCapacity must reach DSMCCDC_MAX_MODULES");

}  // namespace

bool DSMCCDC_ReserveModules(DSMCCDC_HANDLE* handle, uint32_t more) {
    uint32_t wanted = handle->moduleCount;
    wanted = more >= DSMCCDC_MAX_MODULES - wanted ? DSMCCDC_MAX_MODULES : wanted + more;
    if (wanted <= handle->moduleCapacity) return true;
    uint32_t capacity = handle->moduleCapacity == 0 ? kFirstCapacity : handle->moduleCapacity;
    while (capacity < wanted) capacity *= 2;
    auto* table =
        static_cast<DSMCCDC_MODULE*>(DSMCCDC_Alloc(handle, capacity * sizeof(DSMCCDC_MODULE)));
    if (!table) return false;
    memset(static_cast<void*>(table), 0, capacity * sizeof(DSMCCDC_MODULE));
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        DSMCCDC_MoveModuleEntry(&table[i], &handle->moduleTable[i]);
    }
    DSMCCDC_Free(handle, handle->moduleTable);
    DSMCCDC_CountOverhead(handle, (static_cast<int64_t>(capacity) - handle->moduleCapacity) *
                                      static_cast<int64_t>(sizeof(DSMCCDC_MODULE)));
    handle->moduleTable = table;
    handle->moduleCapacity = capacity;
    return true;
}

// Adds one module entry of a DII (read by the caller) at the end of the
// table. A block map of more than 8 bytes is allocated with the module's
// first block (DSMCC_DC_Module.cpp), so a module that is never
// acquired holds no memory.
DSMCCDC_AddResult DSMCCDC_AddModuleEntry(DSMCCDC_HANDLE* handle, uint32_t diiIndex,
                                         uint32_t downloadId, uint16_t blockSize,
                                         const DSMCCDII_MODULE_ENTRY& e) {
    if (diiIndex >= handle->diiCount || handle->moduleCount >= DSMCCDC_MAX_MODULES ||
        !DSMCCDC_ReserveModules(handle, 1)) {
        return DSMCCDC_AddResult::Rejected;
    }
    DSMCCDC_MODULE* m = &handle->moduleTable[handle->moduleCount];
    memset(m, 0, sizeof(*m));
    m->moduleId = e.moduleId;
    m->moduleSize = e.moduleSize;
    m->moduleVersion = e.moduleVersion;
    handle->diiTable[diiIndex].blockSize = blockSize;

    // blockNumber is 16 bits, so a module larger
    // than 65536 blocks of the DII's blockSize can never be completed. Such a
    // size only comes from a broken or hostile DII; it is not taken, so that
    // no assembly buffer is ever sized by it.
    if (static_cast<uint64_t>(m->moduleSize) > static_cast<uint64_t>(blockSize) * 65536u) {
        memset(m, 0, sizeof(*m));
        return DSMCCDC_AddResult::Rejected;
    }

    // One bit per block: (moduleSize / blockSize) / 8 + 1 bytes cover block
    // numbers 0 .. ceil(moduleSize / blockSize) - 1.
    m->blockMapSize = blockSize == 0 ? 1 : (m->moduleSize / blockSize) / 8 + 1;
    m->diiIndex = diiIndex;
    m->downloadId = downloadId;

    DSMCCDC_MODULE_INFO_PARSER parser =
        handle->moduleInfoParser ? handle->moduleInfoParser : DSMCCDC_ModuleInfoParser;
    if (!parser(handle->hookContext, e.moduleInfo, e.moduleInfoLength, m)) {
        memset(m, 0, sizeof(*m));
        return DSMCCDC_AddResult::Rejected;
    }
    // deflate cannot expand data more than 1032 times (zlib's documented
    // limit), so an original_size beyond that can never be inflated to; the
    // module is not taken rather than having an output buffer sized by it.
    if (m->compressed && static_cast<uint64_t>(m->originalSize) >
                             (static_cast<uint64_t>(m->moduleSize) + 1) * kMaxDeflateRatio) {
        memset(m, 0, sizeof(*m));
        return DSMCCDC_AddResult::Rejected;
    }
    // The parser sees the entry, not the map: keep the map as decided.
    if (m->blockMapSize <= sizeof(m->inlineBlockMap)) {
        m->blockMap = m->inlineBlockMap;
    } else {
        m->blockMap = nullptr;
    }
    if (handle->streamRequestFunc)
        handle->streamRequestFunc(handle->userContext, m->associationTag);
    if (!m->compressed) m->originalSize = m->moduleSize;
    DSMCCDC_IndexAdd(handle, handle->moduleCount);
    ++handle->moduleCount;
    return DSMCCDC_AddResult::Added;
}

// --- modules ------------------------------------------------------------------------

void DSMCCDC_AddModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* body,
                        uint16_t bodyLength) {
    if (!handle) return;
    DSMCCDC_AddAllModules(handle, diiIndex, body, bodyLength);
}

bool DSMCCDC_AddModule(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t position,
                       const uint8_t* body, uint16_t bodyLength) {
    if (!handle) return false;
    DSMCCDII_MODULE_ENTRY e{};
    if (!DSMCCDII_GetModuleInfoByIndex(body, bodyLength, position, &e.moduleId, &e.moduleSize,
                                       &e.moduleVersion, &e.moduleInfoLength, &e.moduleInfo)) {
        return false;
    }
    return DSMCCDC_AddModuleEntry(handle, diiIndex, DSMCCDII_GetDownloadId(body, bodyLength),
                                  DSMCCDII_GetBlockSize(body, bodyLength),
                                  e) == DSMCCDC_AddResult::Added;
}

bool DSMCCDC_ModuleInfoParser(void* /*hookContext*/, const uint8_t* moduleInfo,
                              uint8_t moduleInfoLength, DSMCCDC_MODULE* module) {
    if (!module) return true;
    module->active = 1;  // a data carousel acquires every module it learns of
    ByteReader r(moduleInfo, moduleInfoLength);
    while (r.remaining() >= 2) {
        uint8_t descriptor_tag = r.u8();
        uint8_t descriptor_length = r.u8();
        ByteReader d = r.sub(descriptor_length);
        if (!r.ok()) break;  // the descriptor does not lie inside moduleInfo
        if (descriptor_tag == 0x05) {
            // CRC32 descriptor.
            uint32_t CRC_32 = d.u32();
            if (d.ok()) {
                module->crcPresent = 1;
                module->expectedCrc = CRC_32;
            }
        } else if (descriptor_tag == 0x09) {
            // compressed_module_descriptor: compression_method, original_size.
            uint8_t compression_method = d.u8();
            uint32_t original_size = d.u32();
            if (d.ok() && (compression_method & 0x08) != 0) {
                module->compressed = 1;
                module->originalSize = original_size;
            }
        }
    }
    return true;
}

void DSMCCDC_RemoveModuleByIndex(DSMCCDC_HANDLE* handle, uint32_t index) {
    if (!handle || index >= handle->moduleCount) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[index];
    uint16_t moduleId = m->moduleId;
    DSMCCDC_ReleaseModule(handle, m);
    for (uint32_t i = index; i + 1 < handle->moduleCount; ++i) {
        DSMCCDC_MoveModuleEntry(&handle->moduleTable[i], &handle->moduleTable[i + 1]);
    }
    --handle->moduleCount;
    memset(&handle->moduleTable[handle->moduleCount], 0, sizeof(DSMCCDC_MODULE));
    DSMCCDC_IndexStale(handle);
    if (handle->removeModuleCallback) handle->removeModuleCallback(handle->hookContext, moduleId);
}

void DSMCCDC_RemoveModule(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t moduleId) {
    if (!handle) return;
    RemoveMatchingModules(handle, diiIndex, true, moduleId);
}

void DSMCCDC_RemoveModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex) {
    if (!handle) return;
    RemoveMatchingModules(handle, diiIndex, false, 0);
}

uint32_t DSMCCDC_FindModuleIndex(DSMCCDC_HANDLE* handle, uint16_t /*associationTag*/,
                                 uint16_t moduleId) {
    if (!handle) return DSMCCDC_NO_MODULE;
    return DSMCCDC_IndexFind(handle, moduleId, false, 0);
}

// --- module index -------------------------------------------------------------------

namespace {

constexpr uint32_t kSlotCount = 2 * DSMCCDC_MAX_MODULES;  // a power of two: load at most 1/2
static_assert((kSlotCount & (kSlotCount - 1)) == 0, "slot count must be a power of two");

uint32_t HomeSlot(uint16_t moduleId) {
    // Fibonacci hashing: moduleIds are often consecutive; spread them.
    return (static_cast<uint32_t>(moduleId) * 0x9E3779B1u) >> 18;
}
static_assert((1u << (32 - 18)) == kSlotCount, "home slots must cover the table");

void Insert(DSMCCDC_HANDLE* handle, uint32_t index) {
    uint32_t slot = HomeSlot(handle->moduleTable[index].moduleId);
    while (handle->moduleSlots[slot] != 0) slot = (slot + 1) & (kSlotCount - 1);
    handle->moduleSlots[slot] = static_cast<uint16_t>(index + 1);
}

void Rebuild(DSMCCDC_HANDLE* handle) {
    memset(handle->moduleSlots, 0, sizeof(handle->moduleSlots));
    for (uint32_t i = 0; i < handle->moduleCount; ++i) Insert(handle, i);
    handle->moduleSlotsStale = 0;
}

// Calls visit(index) for every entry with moduleId, in no particular order.
template <typename Visit>
void ForEachWithId(DSMCCDC_HANDLE* handle, uint16_t moduleId, Visit visit) {
    if (handle->moduleSlotsStale) Rebuild(handle);
    for (uint32_t slot = HomeSlot(moduleId); handle->moduleSlots[slot] != 0;
         slot = (slot + 1) & (kSlotCount - 1)) {
        uint32_t index = handle->moduleSlots[slot] - 1u;
        if (index < handle->moduleCount && handle->moduleTable[index].moduleId == moduleId) {
            visit(index);
        }
    }
}

}  // namespace

void DSMCCDC_IndexAdd(DSMCCDC_HANDLE* handle, uint32_t index) {
    if (!handle->moduleSlotsStale) Insert(handle, index);
}

void DSMCCDC_IndexStale(DSMCCDC_HANDLE* handle) { handle->moduleSlotsStale = 1; }

uint32_t DSMCCDC_IndexFind(DSMCCDC_HANDLE* handle, uint16_t moduleId, bool matchDownloadId,
                           uint32_t downloadId) {
    uint32_t first = DSMCCDC_NO_MODULE;
    ForEachWithId(handle, moduleId, [&](uint32_t index) {
        if (index < first &&
            (!matchDownloadId || handle->moduleTable[index].downloadId == downloadId)) {
            first = index;
        }
    });
    return first;
}

void DSMCCDC_SetDownloadId(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t moduleId,
                           uint32_t downloadId) {
    ForEachWithId(handle, moduleId, [&](uint32_t index) {
        DSMCCDC_MODULE& m = handle->moduleTable[index];
        if (m.diiIndex == diiIndex) m.downloadId = downloadId;
    });
}
