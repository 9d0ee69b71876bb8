// Layout tests of the BIOP writer against ISO/IEC 13818-6 clause 11 and
// TR 101 202 clause 4.7 (IOR profile offsets, message sizes, bindings).
#include <gtest/gtest.h>

#include "tests/writer/std_reader.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;
using w::Bytes;

namespace {

uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t(b.at(at)) << 24) | (uint32_t(b.at(at + 1)) << 16) |
           (uint32_t(b.at(at + 2)) << 8) | b.at(at + 3);
}
uint16_t be16(const Bytes& b, size_t at) { return uint16_t((b.at(at) << 8) | b.at(at + 1)); }

}  // namespace

// TR 101 202 table 4.5 with objectKeys of 0, 4 and 6 bytes: the fields sit at
// their offsets from the IOR's first byte, and every length covers its part.
TEST(WriterBiop, BiopProfileIorOffsets) {
    for (size_t k : {size_t(0), size_t(4), size_t(6)}) {
        SCOPED_TRACE("objectKey_length " + std::to_string(k));
        Bytes key;
        for (size_t i = 0; i < k; ++i) key.push_back(uint8_t(i + 1));
        Bytes ior =
            w::biopIor(w::kKindFil, 0x11223344, 0x0506, key, 0x0B0C, 0x80000002, 0x00BEEF00);
        EXPECT_EQ(be32(ior, 0), 4u);                // type_id_length
        EXPECT_EQ(be32(ior, 4), 0x66696C00u);       // type_id "fil\0"
        EXPECT_EQ(be32(ior, 8), 1u);                // taggedProfiles_count
        EXPECT_EQ(be32(ior, 12), 0x49534F06u);      // TAG_BIOP
        EXPECT_EQ(be32(ior, 16), ior.size() - 20);  // profile_data_length
        EXPECT_EQ(ior[20], 0x00);                   // byte order
        EXPECT_EQ(ior[21], 2);                      // lite_component_count
        EXPECT_EQ(be32(ior, 22), 0x49534F50u);      // TAG_ObjectLocation
        EXPECT_EQ(ior[26], 9 + k);                  // component_data_length
        EXPECT_EQ(be32(ior, 27), 0x11223344u);      // carouselId
        EXPECT_EQ(be16(ior, 31), 0x0506);           // moduleId
        EXPECT_EQ(ior[33], 1);                      // version.major
        EXPECT_EQ(ior[34], 0);                      // version.minor
        EXPECT_EQ(ior[35], k);                      // objectKey_length
        EXPECT_EQ(Bytes(ior.begin() + 36, ior.begin() + 36 + k), key);
        EXPECT_EQ(be32(ior, 36 + k), 0x49534F40u);  // TAG_ConnBinder
        EXPECT_EQ(ior[40 + k], 18);                 // component_data_length
        EXPECT_EQ(ior[41 + k], 1);                  // taps_count
        EXPECT_EQ(be16(ior, 42 + k), 0);            // id
        EXPECT_EQ(be16(ior, 44 + k), 0x0016);       // BIOP_DELIVERY_PARA_USE
        EXPECT_EQ(be16(ior, 46 + k), 0x0B0C);       // association_tag
        EXPECT_EQ(ior[48 + k], 10);                 // selector_length
        EXPECT_EQ(be16(ior, 49 + k), 0x0001);       // selector_type
        EXPECT_EQ(be32(ior, 51 + k), 0x80000002u);  // transactionId
        EXPECT_EQ(be32(ior, 55 + k), 0x00BEEF00u);  // timeout
        EXPECT_EQ(ior.size(), 59 + k);
    }
}

TEST(WriterBiop, LiteOptionsProfileOffsetsAndMultipleTaps) {
    w::LiteOptionsProfile where{
        0xCAFE0001, 0x0102, 0x0304, 0x0506, {{"dir", "dir"}, {"a.txt", "fil"}}};
    Bytes ior = w::ior(w::kKindDir, {w::liteOptionsProfile(where)});
    EXPECT_EQ(be32(ior, 12), 0x49534F05u);
    EXPECT_EQ(be32(ior, 16), ior.size() - 20);
    EXPECT_EQ(be32(ior, 22), 0x49534F46u);  // TAG_ServiceLocation
    EXPECT_EQ(ior[26], ior.size() - 27);    // component_data_length
    EXPECT_EQ(ior[27], 20);                 // serviceDomain_length
    EXPECT_EQ(be32(ior, 30), 0xCAFE0001u);  // carouselId
    EXPECT_EQ(ior[34], 0x01);               // specifierType
    EXPECT_EQ(be16(ior, 38), 0x0102);       // transport_stream_id
    EXPECT_EQ(be16(ior, 40), 0x0304);       // original_network_id
    EXPECT_EQ(be16(ior, 42), 0x0506);       // service_id
    EXPECT_EQ(be32(ior, 48), 2u);           // nameComponents_count
    auto parsed = std_reader::parseIor(ior);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->length, ior.size());

    // A BIOP profile with two taps; a second (ignored) profile after it.
    w::BiopProfile p;
    p.moduleId = 3;
    p.objectKey = {9};
    p.taps = {w::deliveryParaTap(1, 2, 3), w::Tap{7, w::kBiopEsUse, 0x55, {}}};
    Bytes two = w::ior(w::kKindSte, {w::biopProfile(p), w::liteOptionsProfile(where)});
    auto t = std_reader::parseIor(two);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->length, two.size());
    ASSERT_EQ(t->taps.size(), 2u);
    EXPECT_EQ(t->taps[1].id, 7);
    EXPECT_EQ(t->taps[1].association_tag, 0x55);
}

TEST(WriterBiop, MessagesAndBindings) {
    Bytes fileIor = w::biopIor(w::kKindFil, 1, 2, {0, 0, 0, 2}, 1, 0x80000002);
    w::Binding b;
    b.name = "index.html";
    b.ior = fileIor;
    b.objectInfo = Bytes(8, 0);
    Bytes dir = w::directoryMessage({0, 0, 0, 1}, {b}, true);
    // Header: "BIOP" 1.0, big-endian, message_type 0, message_size.
    EXPECT_EQ(Bytes(dir.begin(), dir.begin() + 8), (Bytes{'B', 'I', 'O', 'P', 1, 0, 0, 0}));
    EXPECT_EQ(be32(dir, 8), dir.size() - 12);
    EXPECT_EQ(dir[12], 4);                      // objectKey_length
    EXPECT_EQ(be32(dir, 17), 4u);               // objectKind_length
    EXPECT_EQ(be32(dir, 21), 0x73726700u);      // objectKind "srg\0"
    EXPECT_EQ(be16(dir, 25), 0);                // objectInfo_length
    EXPECT_EQ(dir[27], 0);                      // serviceContextList_count
    EXPECT_EQ(be32(dir, 28), dir.size() - 32);  // messageBody_length
    EXPECT_EQ(be16(dir, 32), 1);                // bindings_count
    EXPECT_EQ(dir[34], 1);                      // nameComponents_count
    EXPECT_EQ(dir[35], 11);                     // id_length: the name and its zero
    EXPECT_EQ(dir[46], 0);
    EXPECT_EQ(dir[47], 4);                  // kind_length
    EXPECT_EQ(be32(dir, 48), 0x66696C00u);  // kind_data "fil\0"
    EXPECT_EQ(dir[52], 0x01);               // bindingType nobject
    auto m = std_reader::parseBiop(dir);
    ASSERT_TRUE(m);
    auto bindings = std_reader::parseDirectoryBody(m->body);
    ASSERT_TRUE(bindings);
    ASSERT_EQ(bindings->size(), 1u);
    EXPECT_EQ((*bindings)[0].name, "index.html");
    EXPECT_EQ((*bindings)[0].ior.length, fileIor.size());
    b.nameWithZero = false;
    EXPECT_EQ(w::bindingBytes(b)[1], 10);

    Bytes content = w::toBytes("hello");
    Bytes fil = w::fileMessage({7}, content);
    auto f = std_reader::parseBiop(fil);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 0x66696C00u);                            // "fil\0"
    EXPECT_EQ(f->objectInfo, (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));  // ContentSize
    EXPECT_EQ(f->body, (Bytes{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));

    w::StreamEventMessage se;
    se.eventNames = {"go", "stop"};
    se.eventIds = {1, 2};
    se.taps = {w::Tap{0, w::kStrEventUse, 0x0C, {}}};
    auto e = std_reader::parseBiop(w::streamEventMessage({8}, se));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, 0x73746500u);  // "ste\0"
    // StreamInfo (12 bytes with an empty aDescription), eventNames_count, names with zero.
    Bytes info = {0, 0, 0, 0,   0,   0, 0, 0,   0,   0,   0,   0,
                  0, 2, 3, 'g', 'o', 0, 5, 's', 't', 'o', 'p', 0};
    EXPECT_EQ(e->objectInfo, info);
    EXPECT_EQ(e->body, (Bytes{1, 0, 0, 0, 0x0D, 0, 0x0C, 0, 2, 0, 1, 0, 2}));

    EXPECT_THROW(w::fileMessage(Bytes(256), content), std::invalid_argument);
}

TEST(WriterBiop, ModuleInfoAndServiceGatewayInfo) {
    w::BiopModuleInfo mi;
    mi.moduleTimeOut = 1;
    mi.blockTimeOut = 2;
    mi.minBlockTime = 3;
    mi.taps = {w::Tap{0, w::kBiopObjectUse, 0x0042, {}}};
    mi.userInfo = w::compressedModuleDescriptor(100);
    Bytes b = w::biopModuleInfo(mi);
    Bytes expect = {0, 0,    0, 1,    0, 0,    0, 2,  0, 0, 0, 3,  // time-outs
                    1,                                             // taps_count
                    0, 0,    0, 0x17, 0, 0x42, 0,        // id, BIOP_OBJECT_USE, tag, selector 0
                    7, 0x09, 5, 0x08, 0, 0,    0, 100};  // userInfoLength, descriptor
    EXPECT_EQ(b, expect);

    Bytes ior = w::biopIor(w::kKindSrg, 1, 1, {0, 0, 0, 1}, 1, 0x80000002);
    Bytes sgi = w::serviceGatewayInfo(ior);
    EXPECT_EQ(Bytes(sgi.begin(), sgi.begin() + ior.size()), ior);
    EXPECT_EQ(Bytes(sgi.begin() + ior.size(), sgi.end()), (Bytes{0, 0, 0, 0}));
}
