// dii_ddb_reader.cpp - DII and DDB body fields.
#include "common/dii_ddb_reader.h"

namespace dsmcc_common {

// Decodes the fixed parts of DII and DDB bodies into local structs, copying them out after the
// reads have been checked. A DII is read in order on one reader, which carries the position from
// the fixed fields to each module entry. A DDB body stands alone and gets its own reader.
bool readDiiFixedFields(ByteReader& r, DiiFixedFields& out) {
    DiiFixedFields f;
    f.downloadId = r.u32();
    f.blockSize = r.u16();
    r.skip(1 + 1 + 4 + 4);  // windowSize, ackPeriod, tCDownloadWindow, tCDownloadScenario
    r.skip(r.u16());        // compatibilityDescriptor
    f.numberOfModules = r.u16();
    if (!r.ok()) return false;
    out = f;
    return true;
}

DiiEntryRead readDiiModuleEntry(ByteReader& r, DiiModuleEntry& out) {
    DiiModuleEntry e{};
    e.moduleId = r.u16();
    e.moduleSize = r.u32();
    e.moduleVersion = r.u8();
    e.moduleInfoLength = r.u8();
    if (!r.ok()) return DiiEntryRead::Cut;
    e.moduleInfo = r.bytes(e.moduleInfoLength);
    // Copied before the second check, so an InfoCut entry still hands over its id, size and
    // version.
    out = e;
    return r.ok() ? DiiEntryRead::Whole : DiiEntryRead::InfoCut;
}

bool readDdb(const uint8_t* body, size_t length, DdbBlock& out) {
    ByteReader r(body, length);
    DdbBlock b;
    b.moduleId = r.u16();
    b.moduleVersion = r.u8();
    r.skip(1);  // reserved
    b.blockNumber = r.u16();
    if (!r.ok()) return false;
    // Measured after the six fixed bytes: a 4072-byte body gives 4066, and a body of exactly six
    // gives an empty block, not a failure.
    b.blockLength = r.remaining();
    b.blockData = r.here();
    out = b;
    return true;
}

}  // namespace dsmcc_common
