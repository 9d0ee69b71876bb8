// Layout tests of the DSM-CC section writer against ISO/IEC 13818-6 clause 9.2
// and tables 2-1, 7-6, 7-7, 7-10, and EN 301 192 clause 9.
#include <gtest/gtest.h>
#include <zlib.h>

#include "tests/writer/std_reader.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;
using w::Bytes;

namespace {

Bytes range(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

}  // namespace

TEST(WriterCrc, IsCrc32Mpeg2) {
    EXPECT_EQ(w::crc32(w::toBytes("123456789")), 0x0376E6E7u);
    EXPECT_EQ(w::crc32({}), 0xFFFFFFFFu);
}

// The DII of 13818-6 table 7-6 in one DSMCC_section, every byte spelled out.
TEST(WriterSections, DiiSectionMatchesTheStandardLayoutByteForByte) {
    w::Dii dii;
    dii.transactionId = 0x80020004;
    dii.downloadId = 0x00000007;
    dii.blockSize = 0x0FE2;
    dii.windowSize = 1;
    dii.ackPeriod = 2;
    dii.tCDownloadWindow = 0x01020304;
    dii.tCDownloadScenario = 0x05060708;
    dii.compatibilityDescriptor = {0x00, 0x00};  // descriptorCount 0
    dii.modules.push_back(w::DiiModule{0x0001, 0x00000010, 0x03, Bytes{0xAA, 0xBB}});
    dii.privateData = {0xCC};
    Bytes s = w::diiSection(dii);
    Bytes expect = {
        0x3B,                    // table_id
        0xB0, 0x38,              // ssi 1, private_indicator 0, reserved 11, section_length 56
        0x00, 0x04,              // table_id_extension: transactionId & 0xFFFF
        0xC1,                    // reserved 11, version_number 0, current_next_indicator 1
        0x00, 0x00,              // section_number, last_section_number
        0x11, 0x03,              // protocolDiscriminator, dsmccType
        0x10, 0x02,              // messageId DII
        0x80, 0x02, 0x00, 0x04,  // transactionId
        0xFF, 0x00,              // reserved, adaptationLength
        0x00, 0x23,              // messageLength 35
        0x00, 0x00, 0x00, 0x07,  // downloadId
        0x0F, 0xE2,              // blockSize
        0x01, 0x02,              // windowSize, ackPeriod
        0x01, 0x02, 0x03, 0x04,  // tCDownloadWindow
        0x05, 0x06, 0x07, 0x08,  // tCDownloadScenario
        0x00, 0x02, 0x00, 0x00,  // compatibilityDescriptorLength 2, descriptorCount 0
        0x00, 0x01,              // numberOfModules
        0x00, 0x01,              // moduleId
        0x00, 0x00, 0x00, 0x10,  // moduleSize
        0x03, 0x02, 0xAA, 0xBB,  // moduleVersion, moduleInfoLength, moduleInfo
        0x00, 0x01, 0xCC,        // privateDataLength, privateData
    };
    ASSERT_EQ(s.size(), expect.size() + 4);
    EXPECT_EQ(Bytes(s.begin(), s.end() - 4), expect);
    auto parsed = std_reader::parseSection(s);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->crcOk);
}

TEST(WriterSections, DsiAndDdbHeaderFields) {
    w::Dsi dsi;
    dsi.transactionId = 0x80000001;
    dsi.privateData = {1, 2, 3};
    w::HeaderOptions h;
    h.adaptation = w::adaptationHeader(0x01, {9, 9, 9});
    auto s = std_reader::parseSection(w::dsiSection(dsi, h));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->crcOk);
    EXPECT_EQ(s->table_id, 0x3B);
    EXPECT_TRUE(s->section_syntax_indicator);
    EXPECT_FALSE(s->private_indicator);
    EXPECT_EQ(s->table_id_extension, 0x0001);
    auto m = std_reader::parseMessage(s->payload);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->messageId, 0x1006);
    EXPECT_EQ(m->transactionId, 0x80000001u);
    EXPECT_EQ(m->adaptation, (Bytes{0x01, 9, 9, 9}));
    auto body = std_reader::parseDsi(m->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->serverId, Bytes(20, 0xFF));
    EXPECT_TRUE(body->compatibilityDescriptor.empty());
    EXPECT_EQ(body->privateData, (Bytes{1, 2, 3}));

    w::Ddb ddb;
    ddb.downloadId = 0x1234;
    ddb.moduleId = 0x0102;
    ddb.moduleVersion = 0x25;  // version_number takes the low 5 bits
    ddb.blockNumber = 0x0103;
    ddb.blockData = {7, 8};
    auto d = std_reader::parseSection(w::ddbSection(ddb));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->crcOk);
    EXPECT_EQ(d->table_id, 0x3C);
    EXPECT_EQ(d->table_id_extension, 0x0102);
    EXPECT_EQ(d->version_number, 0x05);
    EXPECT_EQ(d->section_number, 0x03);
    auto dm = std_reader::parseMessage(d->payload);
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->messageId, 0x1003);
    EXPECT_EQ(dm->transactionId, 0x1234u);  // downloadId
    auto db = std_reader::parseDdb(dm->body);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->moduleId, 0x0102);
    EXPECT_EQ(db->moduleVersion, 0x25);
    EXPECT_EQ(db->reserved, 0xFF);
    EXPECT_EQ(db->blockNumber, 0x0103);
    EXPECT_EQ(db->blockData, (Bytes{7, 8}));
}

// Every override changes exactly its field and leaves the rest as written.
TEST(WriterSections, OverridesForMalformedInput) {
    w::Dsi dsi;
    Bytes good = w::dsiSection(dsi);
    struct Case {
        const char* what;
        w::HeaderOptions header;
        w::SectionOverrides section;
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    {
        Case c{"messageLength", {}, {}, 18, {0x01, 0x00}};
        c.header.messageLength = 0x0100;
        cases.push_back(c);
    }
    {
        Case c{"adaptationLength", {}, {}, 17, {0x30}};
        c.header.adaptationLength = 0x30;
        cases.push_back(c);
    }
    {
        Case c{"protocolDiscriminator", {}, {}, 8, {0x12}};
        c.header.protocolDiscriminator = 0x12;
        cases.push_back(c);
    }
    {
        Case c{"messageId", {}, {}, 10, {0x10, 0x05}};
        c.header.messageId = 0x1005;
        cases.push_back(c);
    }
    {
        Case c{"section_length", {}, {}, 1, {0xB0, 0x10}};
        c.section.section_length = 0x010;
        cases.push_back(c);
    }
    {
        Case c{"table_id", {}, {}, 0, {0x3C}};
        c.section.table_id = 0x3C;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = w::dsiSection(dsi, c.header, c.section);
        ASSERT_EQ(bad.size(), good.size());
        for (size_t i = 0; i + 4 < good.size(); ++i) {
            bool inField = i >= c.offset && i < c.offset + c.bytes.size();
            EXPECT_EQ(bad[i], inField ? c.bytes[i - c.offset] : good[i]) << "offset " << i;
        }
        // The CRC still covers what was written, so only the field is wrong.
        EXPECT_EQ(w::crc32(bad), 0u);
    }
    w::SectionOverrides broken;
    broken.corruptCrc = true;
    Bytes bad = w::dsiSection(dsi, {}, broken);
    EXPECT_EQ(Bytes(bad.begin(), bad.end() - 4), Bytes(good.begin(), good.end() - 4));
    EXPECT_NE(w::crc32(bad), 0u);
}

TEST(WriterSections, ModuleDdbSeriesAtAnyBlockSize) {
    for (uint16_t blockSize : {uint16_t(1), uint16_t(100), uint16_t(4066)}) {
        for (size_t size : {size_t(0), size_t(1), size_t(99), size_t(100), size_t(101),
                            size_t(4066), size_t(10000)}) {
            if (blockSize == 1 && size > 300) continue;
            SCOPED_TRACE("blockSize " + std::to_string(blockSize) + " size " +
                         std::to_string(size));
            Bytes data = range(size);
            auto sections = w::moduleDdbSections(5, 9, 2, data, blockSize);
            size_t blocks = size == 0 ? 1 : (size + blockSize - 1) / blockSize;
            ASSERT_EQ(sections.size(), blocks);
            Bytes joined;
            for (size_t n = 0; n < sections.size(); ++n) {
                auto s = std_reader::parseSection(sections[n]);
                ASSERT_TRUE(s);
                ASSERT_TRUE(s->crcOk);
                EXPECT_EQ(s->section_number, n & 0xFF);
                EXPECT_EQ(s->last_section_number, (blocks - 1) & 0xFF);
                EXPECT_EQ(s->version_number, 2);
                auto m = std_reader::parseMessage(s->payload);
                ASSERT_TRUE(m);
                auto d = std_reader::parseDdb(m->body);
                ASSERT_TRUE(d);
                EXPECT_EQ(d->blockNumber, n);
                if (n + 1 < sections.size()) {
                    EXPECT_EQ(d->blockData.size(), blockSize);
                }
                joined.insert(joined.end(), d->blockData.begin(), d->blockData.end());
            }
            EXPECT_EQ(joined, data);
        }
    }
    // The largest block fills a section of exactly 4096 bytes; one more does not fit.
    EXPECT_EQ(w::moduleDdbSections(1, 1, 0, range(4066), 4066)[0].size(), 4096u);
    EXPECT_THROW(w::moduleDdbSections(1, 1, 0, range(4067), 4067), std::invalid_argument);
    EXPECT_THROW(w::moduleDdbSections(1, 1, 0, range(10), 0), std::invalid_argument);
}

TEST(WriterSections, TransactionIdParts) {
    uint32_t t = w::makeTransactionId(0x0002, 0x0005, true);
    EXPECT_EQ(t, 0x80050005u);
    EXPECT_EQ(w::transactionVersion(t), 5);
    EXPECT_EQ(w::withTransactionVersion(t, 0x3FFF), 0xBFFF0005u);
}

TEST(WriterDescriptors, ModuleInfoDescriptorsAndGroupList) {
    EXPECT_EQ(w::crc32Descriptor(0x01020304), (Bytes{0x05, 4, 1, 2, 3, 4}));
    EXPECT_EQ(w::compressedModuleDescriptor(0x00010000),
              (Bytes{0x09, 5, 0x08, 0x00, 0x01, 0x00, 0x00}));
    EXPECT_EQ(w::nameDescriptor("ab"), (Bytes{0x02, 2, 'a', 'b'}));
    EXPECT_EQ(w::moduleLinkDescriptor(1, 0x0203), (Bytes{0x04, 3, 1, 2, 3}));
    EXPECT_THROW(w::descriptor(0x80, Bytes(256)), std::invalid_argument);

    w::Group g1{0x80000002, 1000, {}, w::nameDescriptor("g")};
    w::Group g2{0x80000004, 7, {0, 0}, {}};
    Bytes list = w::groupInfoIndication({g1, g2}, {0xEE});
    Bytes expect = {0x00, 0x02,                   // numberOfGroups
                    0x80, 0x00, 0x00, 0x02,       // groupId
                    0x00, 0x00, 0x03, 0xE8,       // groupSize
                    0x00, 0x00,                   // groupCompatibility length 0
                    0x00, 0x03, 0x02, 0x01, 'g',  // groupInfoLength, groupInfo
                    0x80, 0x00, 0x00, 0x04, 0x00, 0x00,
                    0x00, 0x07, 0x00, 0x02, 0x00, 0x00,  // compatibility with descriptorCount 0
                    0x00, 0x00,                          // groupInfoLength 0
                    0x00, 0x01, 0xEE};                   // privateDataLength, privateData
    EXPECT_EQ(list, expect);
}

TEST(WriterDataCarousel, CompressedAndCrcModulesInATwoLayerCarousel) {
    w::DcModule plain{1, 0, range(5000), false, true, {}};
    w::DcModule packed{2, 3, Bytes(20000, 'x'), true, true, w::nameDescriptor("m2")};
    w::DcGroup g1{0x80000002, {plain}, {}};
    w::DcGroup g2{0x80000004, {packed}, {}};
    w::DataCarouselOptions o;
    o.downloadId = 0x42;
    o.blockSize = 1000;
    w::Sections out = w::buildDataCarousel({g1, g2}, o);
    ASSERT_EQ(out.dsi.size(), 1u);
    ASSERT_EQ(out.dii.size(), 2u);

    auto dsiSection = std_reader::parseSection(out.dsi[0]);
    ASSERT_TRUE(dsiSection);
    auto dsiMessage = std_reader::parseMessage(dsiSection->payload);
    ASSERT_TRUE(dsiMessage);
    auto dsi = std_reader::parseDsi(dsiMessage->body);
    ASSERT_TRUE(dsi);
    auto groups = std_reader::parseGroupInfoIndication(dsi->privateData);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 2u);
    EXPECT_EQ((*groups)[0].groupId, 0x80000002u);
    EXPECT_EQ((*groups)[0].groupSize, 5000u);

    auto s2 = std_reader::parseSection(out.dii[1]);
    ASSERT_TRUE(s2);
    auto diiMessage = std_reader::parseMessage(s2->payload);
    ASSERT_TRUE(diiMessage);
    auto dii = std_reader::parseDii(diiMessage->body);
    ASSERT_TRUE(dii);
    EXPECT_EQ(dii->downloadId, 0x42u);
    EXPECT_EQ(dii->blockSize, 1000);
    ASSERT_EQ(dii->modules.size(), 1u);
    const auto& m = dii->modules[0];
    EXPECT_EQ((*groups)[1].groupSize, m.moduleSize);
    auto descriptors = std_reader::parseDescriptors(m.moduleInfo);
    ASSERT_TRUE(descriptors);
    ASSERT_EQ(descriptors->size(), 3u);
    EXPECT_EQ((*descriptors)[0].tag, 0x02);
    EXPECT_EQ((*descriptors)[1].tag, 0x09);
    EXPECT_EQ((*descriptors)[2].tag, 0x05);

    // The DDBs of module 2 carry a zlib stream that inflates to the data, and
    // the CRC32 descriptor covers the bytes as transmitted.
    Bytes transmitted;
    for (const Bytes& b : out.ddb) {
        auto s = std_reader::parseSection(b);
        ASSERT_TRUE(s && s->crcOk);
        auto ddbMessage = std_reader::parseMessage(s->payload);
        ASSERT_TRUE(ddbMessage);
        auto d = std_reader::parseDdb(ddbMessage->body);
        ASSERT_TRUE(d);
        if (d->moduleId == 2) {
            EXPECT_EQ(d->moduleVersion, 3);
            transmitted.insert(transmitted.end(), d->blockData.begin(), d->blockData.end());
        }
    }
    ASSERT_EQ(transmitted.size(), m.moduleSize);
    const Bytes& crc = (*descriptors)[2].data;
    EXPECT_EQ(w::crc32(transmitted), (uint32_t(crc[0]) << 24) | (uint32_t(crc[1]) << 16) |
                                         (uint32_t(crc[2]) << 8) | crc[3]);
    Bytes inflated(20000);
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(inflated.data(), &size, transmitted.data(), transmitted.size()), Z_OK);
    EXPECT_EQ(inflated, packed.data);

    o.twoLayer = false;
    EXPECT_TRUE(w::buildDataCarousel({g1}, o).dsi.empty());
}
