// The DII and DDB body readers: the fields of a whole body, and for every
// cut of it what still reads (the fixed fields, each module entry whole, with
// its moduleInfo cut, or not at all).
#include "common/dii_ddb_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using dsmcc_common::DiiEntryRead;
using dsmcc_common::DiiModuleEntry;

// downloadId 0x01020304, blockSize 0x0FE2, the four skipped fields, a
// compatibilityDescriptor of 2 bytes, two modules: id 7 (size 0x10000,
// version 3, moduleInfo "ab") and id 9 (size 5, version 0, no moduleInfo).
const std::vector<uint8_t> kDii = {
    0x01, 0x02, 0x03, 0x04, 0x0F, 0xE2, 0xAA, 0xBB, 0,   0,   0, 1, 0, 0, 0, 2,  // fixed
    0x00, 0x02, 0xC1, 0xC2,                                                      // compatibility
    0x00, 0x02,                                                                  // numberOfModules
    0x00, 0x07, 0x00, 0x01, 0x00, 0x00, 0x03, 0x02, 'a', 'b',                    // entry 1
    0x00, 0x09, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,                              // entry 2
};
constexpr size_t kFixedEnd = 22, kEntry1Fixed = 30, kEntry1End = 32, kEntry2End = 40;

TEST(DiiReader, ReadsEveryFieldOfAWholeBody) {
    ByteReader r(kDii.data(), kDii.size());
    dsmcc_common::DiiFixedFields f;
    ASSERT_TRUE(dsmcc_common::readDiiFixedFields(r, f));
    EXPECT_EQ(f.downloadId, 0x01020304u);
    EXPECT_EQ(f.blockSize, 0x0FE2);
    EXPECT_EQ(f.numberOfModules, 2);
    EXPECT_EQ(r.pos(), kFixedEnd);
    DiiModuleEntry a{}, b{};
    ASSERT_EQ(dsmcc_common::readDiiModuleEntry(r, a), DiiEntryRead::Whole);
    ASSERT_EQ(dsmcc_common::readDiiModuleEntry(r, b), DiiEntryRead::Whole);
    EXPECT_EQ(a.moduleId, 7);
    EXPECT_EQ(a.moduleSize, 0x10000u);
    EXPECT_EQ(a.moduleVersion, 3);
    ASSERT_EQ(a.moduleInfoLength, 2);
    EXPECT_EQ(a.moduleInfo, kDii.data() + kEntry1Fixed);
    EXPECT_EQ(b.moduleId, 9);
    EXPECT_EQ(b.moduleSize, 5u);
    EXPECT_EQ(b.moduleInfoLength, 0);
    EXPECT_TRUE(r.atEnd());
}

TEST(DiiReader, EveryCutReadsWhatLiesBeforeIt) {
    for (size_t n = 0; n <= kDii.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so that a read past them shows.
        const std::vector<uint8_t> cut(kDii.begin(), kDii.begin() + n);
        ByteReader r(cut.data(), cut.size());
        dsmcc_common::DiiFixedFields f;
        const bool fixed = dsmcc_common::readDiiFixedFields(r, f);
        EXPECT_EQ(fixed, n >= kFixedEnd);
        if (!fixed) {
            EXPECT_EQ(f.numberOfModules, 0) << "left untouched";
            continue;
        }
        DiiModuleEntry e{};
        const DiiEntryRead first = dsmcc_common::readDiiModuleEntry(r, e);
        EXPECT_EQ(first, n < kEntry1Fixed ? DiiEntryRead::Cut
                         : n < kEntry1End ? DiiEntryRead::InfoCut
                                          : DiiEntryRead::Whole);
        if (first == DiiEntryRead::Cut) {
            EXPECT_EQ(e.moduleId, 0);
        } else {
            EXPECT_EQ(e.moduleId, 7);
            EXPECT_EQ(e.moduleInfoLength, 2);
        }
        if (first != DiiEntryRead::Whole) {
            EXPECT_FALSE(r.ok());
            continue;
        }
        EXPECT_EQ(dsmcc_common::readDiiModuleEntry(r, e),
                  n < kEntry2End ? DiiEntryRead::Cut : DiiEntryRead::Whole);
    }
}

TEST(DdbReader, TheSixFieldBytesAndWhateverFollows) {
    const std::vector<uint8_t> ddb = {0x12, 0x34, 0x05, 0xFF, 0x00, 0x2A, 'x', 'y', 'z'};
    for (size_t n = 0; n <= ddb.size(); ++n) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> cut(ddb.begin(), ddb.begin() + n);
        dsmcc_common::DdbBlock b;
        const bool ok = dsmcc_common::readDdb(cut.data(), cut.size(), b);
        ASSERT_EQ(ok, n >= 6);
        if (!ok) {
            EXPECT_EQ(b.blockData, nullptr) << "left untouched";
            continue;
        }
        EXPECT_EQ(b.moduleId, 0x1234);
        EXPECT_EQ(b.moduleVersion, 5);
        EXPECT_EQ(b.blockNumber, 0x2A);
        EXPECT_EQ(b.blockLength, n - 6);
        EXPECT_EQ(b.blockData, cut.data() + 6);
    }
}

}  // namespace
