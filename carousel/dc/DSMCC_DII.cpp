// DSMCC_DII.cpp - bounded accessors of a DownloadInfoIndication body.
//
// Layout (ISO/IEC 13818-6 table 7-6), offsets from downloadId:
//   0   downloadId (4)          4   blockSize (2)
//   6   windowSize (1)          7   ackPeriod (1)
//   8   tCDownloadWindow (4)    12  tCDownloadScenario (4)
//   16  compatibilityDescriptorLength C (2), compatibilityDescriptor (C)
//   18+C numberOfModules (2)
//   20+C module entries: moduleId (2), moduleSize (4), moduleVersion (1),
//        moduleInfoLength L (1), moduleInfo (L)
//   then privateDataLength (2) and privateData (not read here)
#include "carousel/dc/DSMCC_DII.h"

#include "common/ByteReader.h"
#include "common/dii_ddb_reader.h"

namespace {

constexpr uint32_t kFixedPartLength = 20;  // downloadId .. numberOfModules with C = 0

// A reader positioned at the first module entry, with the module count; the
// reader is failed when the body is too short for the fixed part or for C.
ByteReader ModuleLoop(const uint8_t* body, uint32_t length, uint16_t* numberOfModules) {
    ByteReader r(body, length);
    dsmcc_common::DiiFixedFields fixed;
    if (dsmcc_common::readDiiFixedFields(r, fixed)) *numberOfModules = fixed.numberOfModules;
    return r;
}

using ModuleEntry = dsmcc_common::DiiModuleEntry;
using dsmcc_common::DiiEntryRead;

// The walk shared by both lookups: visits at most numberOfModules entries and
// stops at the first one for which match() is true. Out-arguments are written
// for every entry visited (moduleId to moduleInfoLength also for an entry
// whose moduleInfo bytes are cut short).
template <typename Match>
bool WalkModules(const uint8_t* body, uint32_t length, uint16_t* moduleId, uint32_t* moduleSize,
                 uint8_t* moduleVersion, uint8_t* moduleInfoLength, const uint8_t** moduleInfo,
                 Match match) {
    uint16_t numberOfModules = 0;
    ByteReader r = ModuleLoop(body, length, &numberOfModules);
    if (!r.ok()) return false;
    for (uint16_t position = 0; position < numberOfModules; ++position) {
        ModuleEntry e{};
        const DiiEntryRead read = dsmcc_common::readDiiModuleEntry(r, e);
        if (read == DiiEntryRead::Cut) return false;
        if (moduleId) *moduleId = e.moduleId;
        if (moduleSize) *moduleSize = e.moduleSize;
        if (moduleVersion) *moduleVersion = e.moduleVersion;
        if (moduleInfoLength) *moduleInfoLength = e.moduleInfoLength;
        if (read == DiiEntryRead::InfoCut) return false;
        if (moduleInfo) *moduleInfo = e.moduleInfo;
        if (match(position, e)) return true;
    }
    return false;
}

}  // namespace

uint32_t DSMCCDII_GetDownloadId(const uint8_t* body, uint32_t length) {
    ByteReader r(body, length);
    uint32_t downloadId = r.u32();
    return r.ok() ? downloadId : DSMCCDII_NO_DOWNLOAD_ID;
}

uint16_t DSMCCDII_GetBlockSize(const uint8_t* body, uint32_t length) {
    if (length < kFixedPartLength) return DSMCCDII_NO_BLOCK_SIZE;
    ByteReader r(body, length);
    r.skip(4);
    uint16_t blockSize = r.u16();
    return r.ok() ? blockSize : DSMCCDII_NO_BLOCK_SIZE;
}

uint16_t DSMCCDII_GetNumberOfModules(const uint8_t* body, uint32_t length) {
    uint16_t numberOfModules = 0;
    ByteReader r = ModuleLoop(body, length, &numberOfModules);
    return r.ok() ? numberOfModules : DSMCCDII_NO_MODULE_COUNT;
}

bool DSMCCDII_GetModuleInfoByIndex(const uint8_t* body, uint32_t length, int index,
                                   uint16_t* moduleId, uint32_t* moduleSize, uint8_t* moduleVersion,
                                   uint8_t* moduleInfoLength, const uint8_t** moduleInfo) {
    uint16_t numberOfModules = DSMCCDII_GetNumberOfModules(body, length);
    if (numberOfModules == DSMCCDII_NO_MODULE_COUNT || index >= static_cast<int>(numberOfModules))
        return false;
    return WalkModules(body, length, moduleId, moduleSize, moduleVersion, moduleInfoLength,
                       moduleInfo, [index](uint16_t position, const ModuleEntry&) {
                           return static_cast<int>(position) == index;
                       });
}

bool DSMCCDII_GetModuleInfoByModuleId(const uint8_t* body, uint32_t length, uint16_t moduleId,
                                      uint32_t* moduleSize, uint8_t* moduleVersion,
                                      uint8_t* moduleInfoLength, const uint8_t** moduleInfo) {
    if (DSMCCDII_GetNumberOfModules(body, length) == DSMCCDII_NO_MODULE_COUNT) return false;
    return WalkModules(
        body, length, nullptr, moduleSize, moduleVersion, moduleInfoLength, moduleInfo,
        [moduleId](uint16_t, const ModuleEntry& e) { return e.moduleId == moduleId; });
}

DSMCCDII_ModuleWalk::DSMCCDII_ModuleWalk(const uint8_t* body, uint32_t length)
    : body_(body), length_(length) {
    uint16_t numberOfModules = 0;
    ByteReader r = ModuleLoop(body, length, &numberOfModules);
    if (!r.ok()) return;
    count_ = numberOfModules;
    offset_ = static_cast<uint32_t>(r.pos());
}

bool DSMCCDII_ModuleWalk::next(DSMCCDII_MODULE_ENTRY* entry) {
    if (taken_ >= count_) return false;
    ByteReader r(body_, length_);
    r.skip(offset_);
    DSMCCDII_MODULE_ENTRY e{};
    if (dsmcc_common::readDiiModuleEntry(r, e) != DiiEntryRead::Whole) {
        taken_ = count_;  // no later entry can be read either
        return false;
    }
    offset_ = static_cast<uint32_t>(r.pos());
    ++taken_;
    *entry = e;
    return true;
}
