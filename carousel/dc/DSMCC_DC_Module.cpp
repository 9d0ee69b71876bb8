// DSMCC_DC_Module.cpp - module acquisition: DDB blocks placed in any order
// through the block map, the CRC32 descriptor check, inflation of compressed
// modules, publication, and module time-outs (ISO/IEC 13818-6 clause 7.3.3,
// EN 301 192 clause 8 and tables 43 and 46 for the module descriptors).
//
// A block's place in the module is fixed by its number: every block but the
// last is blockSize bytes (ISO/IEC 13818-6 clause 7.3.3.1), so block n
// starts at n * blockSize, and a block is taken whenever it arrives. Real
// broadcasts rotate their blocks and receivers join mid-cycle; taking only
// the next block in sequence would wait a whole cycle per gap.
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/MPEG2_CRC.h"
#include "common/ByteReader.h"
#include "common/dii_ddb_reader.h"

namespace {

void Free(DSMCCDC_HANDLE* handle, void* p) {
    if (p) handle->freeFunc(p);
}

void ClearBlockMap(DSMCCDC_MODULE* m) {
    if (m->blockMap && m->blockMapSize) memset(m->blockMap, 0, m->blockMapSize);
}

// Starts an incomplete module's acquisition again from block 0; the
// assembly buffer stays allocated (cleared) for the next pass.
void RestartAssembly(DSMCCDC_MODULE* m) {
    m->sequenceBlockNumber = 0;
    m->nextBlockNumber = 0;
    m->bytesReceived = 0;
    ClearBlockMap(m);
    if (m->assemblyBuffer && m->moduleSize) memset(m->assemblyBuffer, 0, m->moduleSize);
}

// Bytes an acquisition holds besides the published data: the assembly
// buffer and, for a compressed module, the room it inflates into.
uint64_t AcquisitionBytes(const DSMCCDC_MODULE* m) {
    return static_cast<uint64_t>(DSMCCDC_AssemblySize(m)) + (m->compressed ? m->originalSize : 0);
}

// Whether block blockNumber of blockLength bytes has a place in the module:
// it starts inside the module and is blockSize bytes long, or the rest of
// the module for the last block. A module of size 0 has block 0 only, with
// whatever it holds.
bool BlockFits(const DSMCCDC_MODULE* m, uint16_t blockSize, uint16_t blockNumber,
               uint16_t blockLength) {
    if (blockNumber / 8u >= m->blockMapSize) return false;
    if (m->moduleSize == 0) return blockNumber == 0;
    if (blockSize == 0) return false;
    const uint64_t offset = static_cast<uint64_t>(blockNumber) * blockSize;
    if (offset >= m->moduleSize) return false;
    const uint64_t rest = m->moduleSize - offset;
    return blockLength == (rest < blockSize ? rest : blockSize);
}

// Allocates what the module's acquisition needs (assembly buffer, and a
// block map that does not fit inline) once its budget allows all of it,
// the room a compressed module inflates into included. False: refused (the
// module is marked and its waiters told) or out of memory (the next DDB
// tries again).
bool StartAcquisition(DSMCCDC_HANDLE* handle, uint32_t index) {
    DSMCCDC_MODULE* m = &handle->moduleTable[index];
    const uint64_t mapBytes = m->blockMap ? 0 : m->blockMapSize;
    // Module data comes before the indexes of other modules' data: those
    // are dropped (lookups in them scan) before a module is refused.
    if (!DSMCCDC_Reserve(handle, m, AcquisitionBytes(m) + mapBytes) &&
        (!DSMCCDC_DropDataIndexes(handle) ||
         !DSMCCDC_Reserve(handle, m, AcquisitionBytes(m) + mapBytes))) {
        DSMCCDC_RefuseModule(handle, index);
        return false;
    }
    if (!m->blockMap) {
        m->blockMap = static_cast<uint8_t*>(handle->allocFunc(m->blockMapSize));
        if (m->blockMap) memset(m->blockMap, 0, m->blockMapSize);
    }
    if (m->blockMap) {
        m->assemblyBuffer = static_cast<uint8_t*>(handle->allocFunc(DSMCCDC_AssemblySize(m)));
    }
    if (!m->blockMap || !m->assemblyBuffer) {
        // What was allocated stays (the map, counted); the rest is given back.
        DSMCCDC_Release(handle, m, AcquisitionBytes(m) + (m->blockMap ? 0 : mapBytes));
        DSMCCDC_DumpModuleList(handle);
        return false;
    }
    return true;
}

// --- zlib over the handle's allocator -------------------------------------------

void* ZAlloc(void* opaque, unsigned int items, unsigned int size) {
    DSMCCDC_HANDLE* handle = static_cast<DSMCCDC_HANDLE*>(opaque);
    if (!handle || !handle->allocFunc) return Z_NULL;
    if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
    return handle->allocFunc(static_cast<size_t>(items) * size);
}

void ZFree(void* opaque, void* address) {
    DSMCCDC_HANDLE* handle = static_cast<DSMCCDC_HANDLE*>(opaque);
    if (handle && handle->freeFunc && address) handle->freeFunc(address);
}

}  // namespace

DSMCCDC_InflateResult DSMCCDC_Inflate(DSMCCDC_HANDLE* handle, uint8_t* destination,
                                      uint32_t* destinationLength, const uint8_t* source,
                                      uint32_t sourceLength) {
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    stream.zalloc = ZAlloc;
    stream.zfree = ZFree;
    stream.opaque = handle;
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = sourceLength;
    stream.next_out = destination;
    stream.avail_out = *destinationLength;

    // zlib accepts any "1.x" version string with a matching z_stream size.
    int result = inflateInit_(&stream, "1.2.3", static_cast<int>(sizeof(z_stream)));
    if (result != Z_OK) return DSMCCDC_InflateResult::InitFailed;
    do {
        result = inflate(&stream, Z_SYNC_FLUSH);
    } while (result == Z_OK);
    if (result == Z_STREAM_END) {
        *destinationLength = static_cast<uint32_t>(stream.total_out);
        inflateEnd(&stream);
        return DSMCCDC_InflateResult::Ended;
    }
    inflateEnd(&stream);
    return DSMCCDC_InflateResult::Stopped;
}

// --- DDB ------------------------------------------------------------------------------

void DSMCCDC_ProcessDDB(DSMCCDC_HANDLE* handle, uint32_t downloadId, const uint8_t* body,
                        uint16_t bodyLength) {
    if (!handle) return;
    dsmcc_common::DdbBlock ddb;
    if (!dsmcc_common::readDdb(body, bodyLength, ddb)) return;
    const uint16_t moduleId = ddb.moduleId;
    const uint8_t moduleVersion = ddb.moduleVersion;
    const uint16_t blockNumber = ddb.blockNumber;
    const uint16_t blockLength = static_cast<uint16_t>(ddb.blockLength);  // within bodyLength
    const uint8_t* blockData = ddb.blockData;

    uint32_t index = DSMCCDC_IndexFind(handle, moduleId, true, downloadId);
    if (index == DSMCCDC_NO_MODULE) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[index];
    if (m->complete || !m->active || m->moduleVersion != moduleVersion) return;
    if (m->diiIndex >= handle->diiCount) return;
    const uint16_t blockSize = handle->diiTable[m->diiIndex].blockSize;
    if (blockLength > blockSize) return;
    // A block with no place in the module is dropped before any memory is
    // spent on it.
    if (!BlockFits(m, blockSize, blockNumber, blockLength)) return;
    // Refused for want of budget: nothing is allocated until the owner asks
    // for the module again (DSMCCDC_StartModuleDownload).
    if (m->refused) return;
    if (!m->assemblyBuffer && !StartAcquisition(handle, index)) return;

    if (blockNumber != m->sequenceBlockNumber) ++handle->blockSequenceErrorCount;
    m->sequenceBlockNumber = static_cast<uint16_t>(blockNumber + 1);
    DSMCCDC_ProcessValidNextBlock(handle, blockNumber, index, blockData, blockLength);
}

namespace {

// Copies a block that fits into its place in the assembly buffer and marks
// it in the block map. True when the module is now whole: blocks do not
// overlap, so that is when their bytes add up to its size; nextBlockNumber
// follows the first gap. A block already placed is counted and dropped.
bool PlaceBlock(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m, uint16_t blockSize, uint16_t blockNumber,
                const uint8_t* blockData, uint16_t blockLength) {
    if (DSMCCDC_GetDDBBit(m, blockNumber)) {
        ++handle->duplicateBlockCount;
        return false;
    }
    if (m->moduleSize) {
        memcpy(m->assemblyBuffer + static_cast<uint32_t>(blockNumber) * blockSize, blockData,
               blockLength);
        m->bytesReceived += blockLength;
    }
    DSMCCDC_SetDDBBit(m, blockNumber);
    while (m->nextBlockNumber < 0xFFFF && DSMCCDC_GetDDBBit(m, m->nextBlockNumber)) {
        ++m->nextBlockNumber;
    }
    return m->bytesReceived == m->moduleSize;
}

// The CRC32 descriptor of a whole module, when it has one. A mismatch
// starts the acquisition again and is counted.
bool ModuleCrcMatches(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m) {
    if (!m->crcPresent) return true;
    m->computedCrc = Calc_MPEG2_CRC(m->assemblyBuffer, m->moduleSize);
    if (m->computedCrc == m->expectedCrc) return true;
    RestartAssembly(m);
    ++handle->moduleCrcErrorCount;
    DSMCCDC_Log(DSMCCDC_LOG_INFO, "module 0x%04X: CRC32 descriptor does not match", m->moduleId);
    return false;
}

// A whole compressed module inflated to exactly originalSize bytes, which
// take the place of the compressed ones in assemblyBuffer (the output room
// was counted when the acquisition started; the compressed bytes are
// released at once). False, with the acquisition started again, when the
// output cannot be allocated or the stream does not inflate right.
bool InflateModule(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m) {
    uint8_t* output = nullptr;
    if (m->originalSize != 0) {
        output = static_cast<uint8_t*>(handle->allocFunc(m->originalSize));
        if (!output) {
            // Not published over the compressed bytes: the module is
            // acquired again and the output allocated anew.
            DSMCCDC_DumpModuleList(handle);
            RestartAssembly(m);
            return false;
        }
        // The output room is originalSize bytes, within the budget: a
        // stream that would inflate further stops there and fails.
        uint32_t produced = m->originalSize;
        const DSMCCDC_InflateResult result =
            DSMCCDC_Inflate(handle, output, &produced, m->assemblyBuffer, m->moduleSize);
        if (result != DSMCCDC_InflateResult::Ended || produced != m->originalSize) {
            // A stream that is corrupt, ends early or does not fill
            // original_size is as wrong as a CRC mismatch: never handed
            // on as module data.
            Free(handle, output);
            RestartAssembly(m);
            ++handle->inflationErrorCount;
            return false;
        }
    }
    Free(handle, m->assemblyBuffer);
    DSMCCDC_Release(handle, m, DSMCCDC_AssemblySize(m));
    m->assemblyBuffer = output;
    return true;
}

// The acquisition's bytes become the module's data (in place of an older
// version's), the owner is told, and the handle is complete once every
// module of its table is (counted, rather than walking the table at each
// completion).
void PublishModule(DSMCCDC_HANDLE* handle, DSMCCDC_MODULE* m, uint32_t moduleIndex) {
    m->complete = 1;
    ++handle->completeCount;
    m->completionTick = handle->clockTickFunc ? handle->clockTickFunc() : 0;
    if (m->data) {
        DSMCCDC_DropDataIndex(handle, m);
        Free(handle, m->data);
        DSMCCDC_Release(handle, m, DSMCCDC_DataAllocSize(m));
    }
    m->data = m->assemblyBuffer;
    m->assemblyBuffer = nullptr;
    ClearBlockMap(m);
    m->dataVersion = m->moduleVersion;
    m->dataSize = m->originalSize;

    if (handle->moduleCompletedCallback) {
        handle->moduleCompletedCallback(handle->hookContext, m->diiIndex, m->downloadId,
                                        m->moduleId, moduleIndex);
    }
    if (handle->completeCount == handle->moduleCount) DSMCCDC_SetState(handle, DSMCCDCDL_COMPLETE);
}

}  // namespace

void DSMCCDC_ProcessValidNextBlock(DSMCCDC_HANDLE* handle, uint16_t blockNumber,
                                   uint32_t moduleIndex, const uint8_t* blockData,
                                   uint16_t blockLength) {
    if (!handle || moduleIndex >= handle->moduleCount) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[moduleIndex];
    if (!m->assemblyBuffer || !m->blockMap || (blockLength && !blockData)) return;
    if (m->diiIndex >= handle->diiCount) return;
    const uint16_t blockSize = handle->diiTable[m->diiIndex].blockSize;
    if (!BlockFits(m, blockSize, blockNumber, blockLength)) return;
    if (!PlaceBlock(handle, m, blockSize, blockNumber, blockData, blockLength)) return;
    if (!ModuleCrcMatches(handle, m)) return;
    if (m->compressed && !InflateModule(handle, m)) return;
    PublishModule(handle, m, moduleIndex);
}

// --- module downloads and time-outs -------------------------------------------------

void DSMCCDC_StartModuleDownload(DSMCCDC_HANDLE* handle, uint32_t moduleIndex) {
    if (!handle || moduleIndex >= handle->moduleCount) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[moduleIndex];
    m->active = 1;
    m->refused = 0;  // asked for again: the budget is tried again
    // A moduleTimeOut of 0 sets no deadline (it would pass at once).
    m->deadline = m->moduleTimeout ? DSMCCDC_GetTimeout(handle, m->moduleTimeout) : 0;
}

uint32_t DSMCCDC_GetTimeout(DSMCCDC_HANDLE* handle, uint32_t timeout) {
    if (!handle || !handle->clockTickFunc) return DSMCCDC_NO_CLOCK_DEADLINE;
    // The sum wraps with the clock; a deadline that lands on tick 0 becomes 1,
    // since 0 means "no deadline".
    uint32_t deadline = handle->clockTickFunc() + timeout / 1000u;
    return deadline != 0 ? deadline : 1u;
}

void DSMCCDC_CheckTimeouts(DSMCCDC_HANDLE* handle) {
    if (!handle || !handle->clockTickFunc) return;
    uint32_t now = handle->clockTickFunc();
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        DSMCCDC_MODULE* m = &handle->moduleTable[i];
        // Passed when earlier than the clock, compared across the wrap of
        // the tick (deadlines lie at most 71 minutes ahead).
        if (m->complete || !m->active || m->deadline == 0 || !DSMCCDC_TickBefore(m->deadline, now))
            continue;
        // Cleared before the report, so each deadline is reported once and a
        // deadline that the callback renews is kept.
        m->deadline = 0;
        if (handle->moduleTimeoutCallback) {
            handle->moduleTimeoutCallback(handle->hookContext, m->moduleId);
        }
    }
}

void DSMCCDC_SetDDBBit(DSMCCDC_MODULE* module, uint32_t blockNumber) {
    if (!module || !module->blockMap || blockNumber / 8 >= module->blockMapSize) return;
    module->blockMap[blockNumber / 8] |= static_cast<uint8_t>(1u << (blockNumber % 8));
}

bool DSMCCDC_GetDDBBit(const DSMCCDC_MODULE* module, uint32_t blockNumber) {
    if (!module || !module->blockMap || blockNumber / 8 >= module->blockMapSize) return false;
    return ((module->blockMap[blockNumber / 8] >> (blockNumber % 8)) & 1) != 0;
}

void DSMCCDC_DumpModuleList(DSMCCDC_HANDLE* /*handle*/) {
    // Diagnostic hook for a failed module buffer allocation; the layer
    // prints nothing of its own.
}

bool DSMCCDC_ReleaseModuleData(DSMCCDC_HANDLE* handle, uint32_t moduleIndex) {
    if (!handle || moduleIndex >= handle->moduleCount) return false;
    DSMCCDC_MODULE* m = &handle->moduleTable[moduleIndex];
    // A complete module holds its data and no assembly buffer.
    if (!m->complete || !m->data) return false;
    DSMCCDC_DropDataIndex(handle, m);
    Free(handle, m->data);
    DSMCCDC_Release(handle, m, DSMCCDC_DataAllocSize(m));
    m->data = nullptr;
    m->dataSize = 0;
    DSMCCDC_RestartModule(handle, moduleIndex);
    // Idle: nothing is taken until the owner asks again.
    m->active = 0;
    m->deadline = 0;
    return true;
}

void DSMCCDC_RestartModule(DSMCCDC_HANDLE* handle, uint32_t moduleIndex) {
    if (!handle || moduleIndex >= handle->moduleCount) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[moduleIndex];
    m->completionTick = 0;
    m->nextBlockNumber = 0;
    m->sequenceBlockNumber = 0;
    m->bytesReceived = 0;
    if (m->assemblyBuffer) {
        // Only an incomplete module has one; its acquisition starts over.
        Free(handle, m->assemblyBuffer);
        m->assemblyBuffer = nullptr;
        DSMCCDC_Release(handle, m, AcquisitionBytes(m));
    }
    ClearBlockMap(m);
    if (!m->compressed) m->originalSize = m->moduleSize;
    if (m->complete) --handle->completeCount;
    m->complete = 0;
    m->refused = 0;
}
