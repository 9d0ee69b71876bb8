// DSI and DII accessors, byte readers and CRC-32/MPEG-2: every field is
// read within the bytes given, and each accessor yields its sentinel exactly
// when a field it needs does not fit.
#include <gtest/gtest.h>

#include <string>

#include "carousel/dc/DSMCC_DII.h"
#include "carousel/dc/DSMCC_DSI.h"
#include "carousel/dc/MPEG2_CRC.h"
#include "common/ByteReader.h"
#include "tests/dc/dc_test_support.h"

namespace dw = dsmcc_writer;
using dctest::Bytes;

namespace {

// Bit-at-a-time CRC-32/MPEG-2, straight from the polynomial.
uint32_t ReferenceCrc(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        // The CRC takes the most significant bit first, so each byte enters at the top of the
        // register and is shifted out to the left.
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// The first n bytes in a buffer of exactly n bytes, so that a read past them
// is caught by the address sanitizer.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

}  // namespace

// With no input the result is the initial register, 0xFFFFFFFF, as no final inversion follows. A
// null pointer is accepted together with length 0.
TEST(Mpeg2Crc, CheckValueAndEmptyInput) {
    const std::string check = "123456789";
    EXPECT_EQ(Calc_MPEG2_CRC(reinterpret_cast<const uint8_t*>(check.data()), 9), 0x0376E6E7u);
    EXPECT_EQ(Calc_MPEG2_CRC(nullptr, 0), 0xFFFFFFFFu);
    uint8_t byte = 0;
    EXPECT_EQ(Calc_MPEG2_CRC(&byte, 0), 0xFFFFFFFFu);
}

// Each prefix is first checked against the bitwise reference, and that value then serves as the
// expected one for every split. Splits at 0 and at n hand over an empty piece, which must leave
// the running CRC unchanged.
TEST(Mpeg2Crc, SlicedFormMatchesBitwiseForEveryLengthAndSplit) {
    Bytes data = dctest::pattern(67, 7);
    for (size_t n = 0; n <= data.size(); ++n) {
        uint32_t whole = Calc_MPEG2_CRC(data.data(), static_cast<uint32_t>(n));
        ASSERT_EQ(whole, ReferenceCrc(data.data(), n)) << "length " << n;
        for (size_t split = 0; split <= n; ++split) {
            uint32_t first =
                Calc_Incremental_MPEG2_CRC(0xFFFFFFFFu, data.data(), static_cast<uint32_t>(split));
            ASSERT_EQ(Calc_Incremental_MPEG2_CRC(first, data.data() + split,
                                                 static_cast<uint32_t>(n - split)),
                      whole)
                << "length " << n << " split " << split;
        }
    }
}

// The CRC is stored big-endian at the end of the section, so feeding it back in cancels the
// register byte by byte and leaves zero.
TEST(Mpeg2Crc, WholeSectionWithItsCrcLeavesZeroResidue) {
    Bytes section = dw::dsiSection(dw::Dsi{});
    EXPECT_EQ(Calc_MPEG2_CRC(section.data(), static_cast<uint32_t>(section.size())), 0u);
}

TEST(ByteReaders, BigEndianFieldsAndBitRanges) {
    const uint8_t bytes[] = {0xB0, 0x2A};
    // Bit ranges count from the most significant bit, which is 0, and include both ends. In 0xB02A
    // bits 4 to 15 are 0x02A, or 42, bit 0 is 1 and bit 1 is 0.
    EXPECT_EQ(U8GetByte(bytes), 0xB0u);
    EXPECT_EQ(U16GetShort(bytes), 0xB02Au);
    EXPECT_EQ(U16GetBits(bytes, 4, 15), 42u);  // section_length
    EXPECT_EQ(U16GetBits(bytes, 0, 0), 1u);    // section_syntax_indicator
    EXPECT_EQ(U16GetBits(bytes, 1, 1), 0u);
    EXPECT_EQ(U16GetBits(bytes, 0, 15), 0xB02Au);
}

// DSI with an adaptation header (A = 3) and a compatibility descriptor
// (C = 4), so that every offset depends on both lengths.
class DsiAccessors : public ::testing::Test {
  protected:
    void SetUp() override {
        dw::Dsi dsi;
        dsi.transactionId = 0x80010000;
        for (int i = 0; i < 20; ++i) dsi.serverId[i] = static_cast<uint8_t>(i);
        dsi.compatibilityDescriptor = {0, 1, 2, 3};
        dsi.privateData = dw::toBytes("groups");
        dw::HeaderOptions header;
        // One type byte and two data bytes make the three bytes of A.
        header.adaptation = dw::adaptationHeader(0x01, {0xAA, 0xBB});
        section = dw::dsiSection(dsi, header);
    }
    // These must agree with what SetUp builds. With them serverId ends at 40 + 3 = 43, the private
    // data length field at 44 + 3 + 4 = 51 and the private data at 57.
    static constexpr size_t A = 3, C = 4, P = 6;
    Bytes section;
};

TEST_F(DsiAccessors, EveryPrefixYieldsTheFieldOrItsSentinel) {
    for (size_t n = 0; n <= section.size(); ++n) {
        Bytes s = Prefix(section, n);
        const uint32_t len = static_cast<uint32_t>(n);
        // The transactionId lies ahead of the adaptation header, so its end at byte 16 does not
        // depend on A. Zero is the sentinel here.
        EXPECT_EQ(DSMCCDSI_GetTransactionId(s.data(), len), n >= 16 ? 0x80010000u : 0u) << n;

        const uint8_t* serverId = DSMCCDSI_GetServerId(s.data(), len);
        if (n >= 40 + A) {
            ASSERT_NE(serverId, nullptr) << n;
            EXPECT_EQ(serverId[0], 0);
            EXPECT_EQ(serverId[19], 19);
        } else {
            EXPECT_EQ(serverId, nullptr) << n;
        }

        // The length is reported as soon as its own field is present, even if the data is still
        // cut: prefixes of 51 to 56 bytes give 6 here while DSMCCDSI_GetPrivateData fails below.
        EXPECT_EQ(DSMCCDSI_GetPrivateDataLen(s.data(), len), n >= 44 + A + C ? P : 0u) << n;

        // The address 1 is a marker that is only compared, never read through. Null would not do,
        // because an accessor that cleared the pointer on failure would go unnoticed.
        const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
        uint32_t dataLength = 0xDEAD;
        int ok = DSMCCDSI_GetPrivateData(s.data(), len, &data, &dataLength);
        if (n >= 44 + A + C + P) {
            ASSERT_EQ(ok, 1) << n;
            ASSERT_EQ(dataLength, P);
            EXPECT_EQ(std::string(data, data + P), "groups");
        } else {
            EXPECT_EQ(ok, 0) << n;
            // Nothing is written on failure.
            EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(1));
            EXPECT_EQ(dataLength, 0xDEADu);
        }
    }
}

// DSIs whose private data is cut off, empty, or beyond the bytes given.
TEST(DsiAccessorsEdge, PrivateDataFoundOnlyWhereItFits) {
    struct Case {
        const char* what;
        Bytes section;
        uint32_t transactionId;
        bool serverId;  // DSMCCDSI_GetServerId finds it
        int found;      // DSMCCDSI_GetPrivateData's result
    };
    dw::Dsi withData;
    withData.privateData = {1, 2, 3};
    dw::HeaderOptions shortMessage;
    // The declared 23 bytes still cover the 20 of serverId, which is why that row expects serverId
    // to be found and only the private data to fail.
    shortMessage.messageLength = 23;  // one byte less than serverId + two length fields
    dw::Dsi twenty;
    twenty.transactionId = 0x80000001;
    twenty.privateData = {1, 2};
    // In the last row the cut at 20 lies past the transactionId, which ends at 16, but before the
    // end of serverId at 40, there being no adaptation header.
    const Case cases[] = {
        {"message too short for a DSI body", dw::dsiSection(withData, shortMessage), 0x80000000,
         true, 0},
        {"empty private data is found with length zero", dw::dsiSection(dw::Dsi{}), 0x80000000,
         true, 1},
        {"twenty bytes give the transactionId only", Prefix(dw::dsiSection(twenty), 20), 0x80000001,
         false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Bytes s = k.section;
        const uint32_t len = static_cast<uint32_t>(s.size());
        EXPECT_EQ(DSMCCDSI_GetTransactionId(s.data(), len), k.transactionId);
        EXPECT_EQ(DSMCCDSI_GetServerId(s.data(), len) != nullptr, k.serverId);
        // Zero is returned in every row, for empty data as well as for data that cannot be
        // reached. Only the result of DSMCCDSI_GetPrivateData tells the two apart.
        EXPECT_EQ(DSMCCDSI_GetPrivateDataLen(s.data(), len), 0u);
        const uint8_t* const untouched = reinterpret_cast<const uint8_t*>(1);
        const uint8_t* data = untouched;
        uint32_t dataLength = 99;
        EXPECT_EQ(DSMCCDSI_GetPrivateData(s.data(), len, &data, &dataLength), k.found);
        if (k.found) {
            EXPECT_EQ(dataLength, 0u);
        } else {
            // Nothing is written on failure.
            EXPECT_EQ(data, untouched);
            EXPECT_EQ(dataLength, 99u);
        }
    }
}

// DII body with C = 5 and three modules; the last carries moduleInfo.
class DiiAccessors : public ::testing::Test {
  protected:
    void SetUp() override {
        dw::Dii dii;
        dii.downloadId = 0x01020304;
        dii.blockSize = 4066;
        dii.compatibilityDescriptor = {9, 9, 9, 9, 9};
        // The id and version equal the index plus one and the size is 100 times the id, so the
        // prefix test can compute them. The moduleInfo lengths 0, 1 and 3 differ so that a walk
        // with a fixed stride would miss the later entries.
        dii.modules = {{1, 100, 1, {}}, {2, 200, 2, {0xA1}}, {3, 300, 3, {0xB1, 0xB2, 0xB3}}};
        body = dw::diiBody(dii);
        // Where each module entry ends (offset 20 + C, 8 + L bytes each).
        ends = {20 + C + 8, 20 + C + 8 + 9, 20 + C + 8 + 9 + 11};
    }
    static constexpr size_t C = 5;
    Bytes body;
    std::vector<size_t> ends;
};

TEST_F(DiiAccessors, EveryPrefixYieldsTheFieldOrItsSentinel) {
    for (size_t n = 0; n <= body.size(); ++n) {
        Bytes b = Prefix(body, n);
        const uint32_t len = static_cast<uint32_t>(n);
        EXPECT_EQ(DSMCCDII_GetDownloadId(b.data(), len), n >= 4 ? 0x01020304u : 0xFFFFFFFFu) << n;
        // The field itself lies in bytes 4 and 5, yet the accessor wants 20 bytes, the size of the
        // smallest body: 16 fixed bytes, the compatibility length and the module count.
        EXPECT_EQ(DSMCCDII_GetBlockSize(b.data(), len), n >= 20 ? 4066 : 0xFFFF) << n;
        EXPECT_EQ(DSMCCDII_GetNumberOfModules(b.data(), len), n >= 20 + C ? 3 : 0xFFFF) << n;
        for (int index = 0; index < 3; ++index) {
            // An entry is found as soon as it is whole, whatever is missing behind it: with 35
            // bytes index 0 succeeds while 1 and 2 fail, although the count says 3.
            const bool fits = n >= ends[index];
            uint16_t moduleId = 0;
            uint32_t moduleSize = 0;
            uint8_t moduleVersion = 0, moduleInfoLength = 0;
            const uint8_t* moduleInfo = nullptr;
            ASSERT_EQ(DSMCCDII_GetModuleInfoByIndex(b.data(), len, index, &moduleId, &moduleSize,
                                                    &moduleVersion, &moduleInfoLength, &moduleInfo),
                      fits ? 1 : 0)
                << "prefix " << n << " index " << index;
            // Every output pointer may be null, which turns the lookup into a test for presence.
            ASSERT_EQ(
                DSMCCDII_GetModuleInfoByModuleId(b.data(), len, static_cast<uint16_t>(index + 1),
                                                 nullptr, nullptr, nullptr, nullptr),
                fits ? 1 : 0)
                << "prefix " << n << " moduleId " << index + 1;
            if (!fits) continue;
            EXPECT_EQ(moduleId, index + 1);
            EXPECT_EQ(moduleSize, 100u * (index + 1));
            EXPECT_EQ(moduleVersion, index + 1);
            // The formula gives 1 and 3 for the last two entries but -1 for the first, hence the
            // separate case.
            EXPECT_EQ(moduleInfoLength, index == 0 ? 0 : 2 * index - 1);
            // The pointer refers into the caller's buffer and is set even when moduleInfo is
            // empty: for index 0 it points just behind the entry, at offset 33, and must not be
            // read.
            EXPECT_EQ(moduleInfo, b.data() + ends[index] - moduleInfoLength);
        }
    }
}

TEST_F(DiiAccessors, LookupByModuleIdReportsItsEntry) {
    uint32_t moduleSize = 0;
    uint8_t moduleVersion = 0, moduleInfoLength = 0;
    const uint8_t* moduleInfo = nullptr;
    const uint32_t len = static_cast<uint32_t>(body.size());
    // Id 3 is the last entry, so the search has to step over two entries of different lengths. Id
    // 4 is absent and gives 0 although the body is whole.
    ASSERT_EQ(DSMCCDII_GetModuleInfoByModuleId(body.data(), len, 3, &moduleSize, &moduleVersion,
                                               &moduleInfoLength, &moduleInfo),
              1);
    EXPECT_EQ(moduleSize, 300u);
    EXPECT_EQ(moduleInfoLength, 3);
    EXPECT_EQ(moduleInfo[0], 0xB1);
    EXPECT_EQ(
        DSMCCDII_GetModuleInfoByModuleId(body.data(), len, 4, nullptr, nullptr, nullptr, nullptr),
        0);
}

TEST_F(DiiAccessors, IndexOutsideTheCountFailsEvenWhenMoreEntriesFollow) {
    // numberOfModules (at 18 + C) lowered to 2: the third entry's bytes are
    // still there but lie past the count.
    body[18 + C + 1] = 2;
    const uint32_t len = static_cast<uint32_t>(body.size());
    uint16_t moduleId = 0;
    // Index 1 is now the last one allowed; index 2 equals the count and must fail, as must a
    // negative index.
    EXPECT_EQ(DSMCCDII_GetModuleInfoByIndex(body.data(), len, 1, &moduleId, nullptr, nullptr,
                                            nullptr, nullptr),
              1);
    EXPECT_EQ(DSMCCDII_GetModuleInfoByIndex(body.data(), len, 2, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
              0);
    EXPECT_EQ(DSMCCDII_GetModuleInfoByIndex(body.data(), len, -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr),
              0);
    // The search by id stops at the count too, so id 3 is not found although its entry is intact.
    EXPECT_EQ(
        DSMCCDII_GetModuleInfoByModuleId(body.data(), len, 3, nullptr, nullptr, nullptr, nullptr),
        0);
}

TEST_F(DiiAccessors, CountOf0xFFFFIsTheSentinelNeverACount) {
    // A count of 0xFFFF looks the same as the answer for a body cut too short, so both lookups
    // must fail, even for the first entry, whose bytes are all present.
    body[18 + C] = 0xFF;
    body[18 + C + 1] = 0xFF;
    const uint32_t len = static_cast<uint32_t>(body.size());
    EXPECT_EQ(DSMCCDII_GetNumberOfModules(body.data(), len), 0xFFFF);
    EXPECT_EQ(DSMCCDII_GetModuleInfoByIndex(body.data(), len, 0, nullptr, nullptr, nullptr, nullptr,
                                            nullptr),
              0);
    EXPECT_EQ(
        DSMCCDII_GetModuleInfoByModuleId(body.data(), len, 1, nullptr, nullptr, nullptr, nullptr),
        0);
}
