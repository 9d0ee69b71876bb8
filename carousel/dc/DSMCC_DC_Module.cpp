// DSMCC_DC_Module.cpp - module acquisition: DDB blocks placed strictly in
// block order, the CRC32 descriptor check, inflation of compressed modules,
// publication, and module time-outs (ISO/IEC 13818-6 clause 7.3.3, EN 301
// 192 clause 8 and tables 43 and 46 for the module descriptors).
#include <zlib.h>

#include <cstring>

#include "common/ByteReader.h"
#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/MPEG2_CRC.h"

namespace {

constexpr uint32_t kEmptyModuleBuffer = 16;

void Free(DSMCCDC_HANDLE* handle, void* p) {
    if (p) handle->freeFunc(p);
}

void ClearBlockMap(DSMCCDC_MODULE* m) {
    if (m->blockMap && m->blockMapSize) memset(m->blockMap, 0, m->blockMapSize);
}

// Starts the module's acquisition again from block 0; the assembly buffer
// stays allocated (cleared) for the next pass.
void RestartAssembly(DSMCCDC_MODULE* m) {
    m->complete = 0;
    m->sequenceBlockNumber = 0;
    m->nextBlockNumber = 0;
    m->bytesReceived = 0;
    ClearBlockMap(m);
    if (m->assemblyBuffer && m->moduleSize) memset(m->assemblyBuffer, 0, m->moduleSize);
}

}  // namespace

// --- zlib over the handle's allocator -------------------------------------------

void* DSMCCOC_zalloc(void* opaque, unsigned int items, unsigned int size) {
    DSMCCDC_HANDLE* handle = static_cast<DSMCCDC_HANDLE*>(opaque);
    if (!handle || !handle->allocFunc) return Z_NULL;
    if (size != 0 && items > static_cast<size_t>(-1) / size) return Z_NULL;
    return handle->allocFunc(static_cast<size_t>(items) * size);
}

void DSMCCOC_zfree(void* opaque, void* address) {
    DSMCCDC_HANDLE* handle = static_cast<DSMCCDC_HANDLE*>(opaque);
    if (handle && handle->freeFunc && address) handle->freeFunc(address);
}

int zlib_uncompress(DSMCCDC_HANDLE* handle, uint8_t* destination, uint32_t* destinationLength,
                    const uint8_t* source, uint32_t sourceLength) {
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    stream.zalloc = DSMCCOC_zalloc;
    stream.zfree = DSMCCOC_zfree;
    stream.opaque = handle;
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = sourceLength;
    stream.next_out = destination;
    stream.avail_out = *destinationLength;

    // zlib accepts any "1.x" version string with a matching z_stream size.
    int result = inflateInit_(&stream, "1.2.3", static_cast<int>(sizeof(z_stream)));
    if (result != Z_OK) return result;
    do {
        result = inflate(&stream, Z_SYNC_FLUSH);
    } while (result == Z_OK);
    if (result == Z_STREAM_END) {
        *destinationLength = static_cast<uint32_t>(stream.total_out);
        inflateEnd(&stream);
        return 1;
    }
    return inflateEnd(&stream);
}

// --- DDB ------------------------------------------------------------------------------

void DSMCCDC_ProcessDDB(DSMCCDC_HANDLE* handle, uint32_t downloadId, const uint8_t* body,
                        uint16_t bodyLength) {
    if (!handle) return;
    // DownloadDataBlock (ISO/IEC 13818-6 table 7-7).
    ByteReader r(body, bodyLength);
    uint16_t moduleId = r.u16();
    uint8_t moduleVersion = r.u8();
    r.skip(1);  // reserved
    uint16_t blockNumber = r.u16();
    if (!r.ok()) return;
    uint16_t blockLength = static_cast<uint16_t>(r.remaining());
    const uint8_t* blockData = r.bytes(blockLength);

    uint32_t index = 0;
    while (index < handle->moduleCount && !(handle->moduleTable[index].downloadId == downloadId &&
                                            handle->moduleTable[index].moduleId == moduleId)) {
        ++index;
    }
    if (index == handle->moduleCount) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[index];
    if (m->complete || !m->active || m->moduleVersion != moduleVersion) return;
    if (m->diiIndex >= DSMCCDC_MAX_DII || blockLength > handle->diiTable[m->diiIndex].blockSize) {
        return;
    }

    if (!m->assemblyBuffer) {
        m->assemblyBuffer = static_cast<uint8_t*>(
            handle->allocFunc(m->moduleSize ? m->moduleSize : kEmptyModuleBuffer));
        if (!m->assemblyBuffer) {
            DSMCCDC_DumpModuleList(handle);
            return;
        }
    }

    if (blockNumber != m->sequenceBlockNumber) ++handle->blockSequenceErrorCount;
    m->sequenceBlockNumber = static_cast<uint16_t>(blockNumber + 1);
    // Only the block after the last one placed is taken; the others come
    // round again with the next repetition of the carousel.
    if (blockNumber != m->nextBlockNumber) return;
    DSMCCDC_ProcessValidNextBlock(handle, blockNumber, index, blockData, blockLength);
}

void DSMCCDC_ProcessValidNextBlock(DSMCCDC_HANDLE* handle, uint16_t blockNumber,
                                   uint32_t moduleIndex, const uint8_t* blockData,
                                   uint16_t blockLength) {
    if (!handle || moduleIndex >= handle->moduleCount) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[moduleIndex];
    if (!m->assemblyBuffer || (blockLength && !blockData)) return;

    if (m->bytesReceived <= m->moduleSize && blockLength <= m->moduleSize - m->bytesReceived) {
        if (blockLength) memcpy(m->assemblyBuffer + m->bytesReceived, blockData, blockLength);
        m->bytesReceived += blockLength;
        m->nextBlockNumber = static_cast<uint16_t>(blockNumber + 1);
    }
    if (m->bytesReceived != m->moduleSize) return;

    if (m->crcPresent) {
        m->computedCrc = Calc_MPEG2_CRC(m->assemblyBuffer, m->moduleSize);
        if (m->computedCrc != m->expectedCrc) {
            RestartAssembly(m);
            ++handle->moduleCrcErrorCount;
            return;
        }
    }

    if (m->compressed) {
        if (m->originalSize == 0) {
            Free(handle, m->assemblyBuffer);
            m->assemblyBuffer = nullptr;
        } else {
            uint8_t* output = static_cast<uint8_t*>(handle->allocFunc(m->originalSize));
            if (!output) {
                // Not published over the compressed bytes: the module is
                // acquired again and the output allocated anew.
                DSMCCDC_DumpModuleList(handle);
                RestartAssembly(m);
                return;
            }
            uint32_t produced = m->originalSize;
            int result =
                zlib_uncompress(handle, output, &produced, m->assemblyBuffer, m->moduleSize);
            if (result != 1 || produced != m->originalSize) {
                // A stream that is corrupt, ends early or does not fill
                // original_size is as wrong as a CRC mismatch: never handed
                // on as module data.
                Free(handle, output);
                RestartAssembly(m);
                ++handle->moduleCrcErrorCount;
                return;
            }
            Free(handle, m->assemblyBuffer);
            m->assemblyBuffer = output;
        }
    }

    m->complete = 1;
    m->completionTick = handle->clockTickFunc ? handle->clockTickFunc() : 0;
    Free(handle, m->data);
    m->data = m->assemblyBuffer;
    m->assemblyBuffer = nullptr;
    ClearBlockMap(m);
    m->dataVersion = m->moduleVersion;
    m->dataSize = m->originalSize;

    if (handle->moduleCompletedCallback) {
        handle->moduleCompletedCallback(handle->hookContext, m->diiIndex, m->downloadId,
                                        m->moduleId, moduleIndex);
    }
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        if (!handle->moduleTable[i].complete) return;
    }
    DSMCCDC_SetState(handle, DSMCCDCDL_COMPLETE);
}

// --- module downloads and time-outs -------------------------------------------------

void DSMCCDC_StartModuleDownload(DSMCCDC_HANDLE* handle, uint32_t moduleIndex) {
    if (!handle || moduleIndex >= handle->moduleCount) return;
    DSMCCDC_MODULE* m = &handle->moduleTable[moduleIndex];
    m->active = 1;
    m->deadline = DSMCCDC_GetTimeout(handle, m->moduleTimeout);
}

uint32_t DSMCCDC_GetTimeout(DSMCCDC_HANDLE* handle, uint32_t timeout) {
    if (!handle || !handle->clockTickFunc) return DSMCCDC_NO_CLOCK_DEADLINE;
    return handle->clockTickFunc() + timeout / 1000u;
}

void DSMCCDC_CheckTimeouts(DSMCCDC_HANDLE* handle) {
    if (!handle || !handle->clockTickFunc) return;
    uint32_t now = handle->clockTickFunc();
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        DSMCCDC_MODULE* m = &handle->moduleTable[i];
        if (m->complete || !m->active || m->deadline == 0 || !(m->deadline < now)) continue;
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

int DSMCCDC_GetDDBBit(const DSMCCDC_MODULE* module, uint32_t blockNumber) {
    if (!module || !module->blockMap || blockNumber / 8 >= module->blockMapSize) return 0;
    return (module->blockMap[blockNumber / 8] >> (blockNumber % 8)) & 1;
}

void DSMCCDC_DumpModuleList(DSMCCDC_HANDLE* /*handle*/) {
    // Diagnostic hook for a failed module buffer allocation; the layer
    // prints nothing of its own.
}
