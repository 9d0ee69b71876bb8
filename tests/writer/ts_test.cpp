// Transport streams from the writer (ISO/IEC 13818-1): packets demultiplex into
// exactly the sections given; PAT and PMT carry what HbbTV receivers look for;
// stream descriptor sections follow 13818-6 clause 8.
#include <gtest/gtest.h>

#include "tests/writer/std_reader.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;
using w::Bytes;

namespace {

// A section of exactly `size` bytes on table 0x3B.
Bytes sectionOfSize(size_t size, uint8_t fill) {
    return w::longSection(0x3B, fill, 0, 0, 0, Bytes(size - 12, fill));
}

}  // namespace

// Section sizes that put boundaries at every awkward place of a packet,
// among them a section that would start in the last payload byte.
TEST(WriterTs, PacketsDemultiplexIntoTheSameSections) {
    std::vector<std::vector<size_t>> layouts = {
        {12},
        {183},
        {184},
        {182, 12},
        {183 + 184 - 1, 20},  // next section would start at payload byte 183
        {100, 100, 100, 4096},
        {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12},
    };
    for (bool pack : {true, false}) {
        for (const auto& layout : layouts) {
            std::vector<Bytes> sections;
            for (size_t i = 0; i < layout.size(); ++i)
                sections.push_back(sectionOfSize(layout[i], uint8_t(i + 1)));
            w::TsPacketizer ts;
            ts.addSections(0x0123, sections, pack);
            ts.addSections(0x0123, sections, pack);  // counters continue
            std::string error;
            auto out = std_reader::demux(ts.data(), &error);
            ASSERT_TRUE(out) << error << " first size " << layout[0] << " pack " << pack;
            std::vector<Bytes> expect = sections;
            expect.insert(expect.end(), sections.begin(), sections.end());
            EXPECT_EQ((*out)[0x0123], expect);
            if (!pack) {
                EXPECT_EQ(ts.data().size() % 188, 0u);
            }
        }
    }
    // Packed small sections share packets.
    w::TsPacketizer ts;
    ts.addSections(0x20, std::vector<Bytes>(10, sectionOfSize(16, 1)));
    EXPECT_EQ(ts.data().size(), 188u);
}

TEST(WriterTs, PatAndPmtForAnHbbTvCarousel) {
    w::EsInfo events;
    events.stream_type = 0x0C;
    events.elementary_PID = 0x0201;
    events.component_tag = 0xC1;
    w::Program p = w::hbbtvProgram(0x0101, 0x0100, 0x0200, 0xB1, 0x00000123, {events});
    auto pat = std_reader::parseSection(w::patSection(0x0042, {p}));
    ASSERT_TRUE(pat);
    EXPECT_TRUE(pat->crcOk);
    EXPECT_EQ(pat->table_id, 0x00);
    EXPECT_EQ(pat->table_id_extension, 0x0042);
    EXPECT_EQ(pat->payload, (Bytes{0x01, 0x01, 0xE1, 0x00}));  // program_number, PMT PID

    auto pmt = std_reader::parseSection(w::pmtSection(p));
    ASSERT_TRUE(pmt);
    EXPECT_TRUE(pmt->crcOk);
    EXPECT_EQ(pmt->table_id, 0x02);
    EXPECT_EQ(pmt->table_id_extension, 0x0101);
    Bytes expect = {
        0xFF, 0xFF,                                // reserved, PCR_PID 0x1FFF
        0xF0, 0x00,                                // program_info_length 0
        0x0B, 0xE2, 0x00,                          // stream_type, elementary_PID 0x200
        0xF0, 0x0E,                                // ES_info_length 14
        0x52, 0x01, 0xB1,                          // stream_identifier_descriptor
        0x13, 0x05, 0x00, 0x00, 0x01, 0x23, 0x00,  // carousel_identifier, FormatID 0
        0x66, 0x02, 0x01, 0x23,                    // data_broadcast_id_descriptor 0x0123
        0x0C, 0xE2, 0x01,                          // stream descriptors on 0x201
        0xF0, 0x03, 0x52, 0x01, 0xC1,
    };
    EXPECT_EQ(pmt->payload, expect);
}

TEST(WriterTs, WholeStreamCarriesPsiAndRepeatedCycles) {
    w::CarouselOptions o;
    o.carouselId = 5;
    o.associationTag = 0xB1;
    w::Node tree = w::directory(
        "", {w::file("index.html", Bytes(20000, 'a')), w::streamEvent("ev", {{"go", 1}}, 0xC1)});
    w::ObjectCarousel oc = w::buildObjectCarousel(tree, o);
    Bytes ev =
        w::streamDescriptorSection(1, 0, w::streamEventDescriptor(1, 0, w::toBytes("payload")));
    w::EsInfo events;
    events.stream_type = 0x0C;
    events.elementary_PID = 0x0201;
    events.component_tag = 0xC1;
    w::TsOptions t;
    t.transport_stream_id = 3;
    t.original_network_id = 0x233A;
    t.programs = {w::hbbtvProgram(1, 0x0100, 0x0200, 0xB1, 5, {events})};
    t.repetitions = 3;
    t.psiInterval = 20;
    Bytes ts = w::makeTransportStream(t, {{0x0200, oc.cycle()}, {0x0201, {ev}}});
    std::string error;
    auto out = std_reader::demux(ts, &error);
    ASSERT_TRUE(out) << error;
    std::vector<Bytes> expect;
    for (int r = 0; r < 3; ++r) {
        auto c = oc.cycle();
        expect.insert(expect.end(), c.begin(), c.end());
    }
    EXPECT_EQ((*out)[0x0200], expect);
    EXPECT_EQ((*out)[0x0201], std::vector<Bytes>(3, ev));
    size_t packets = ts.size() / 188;
    EXPECT_GE((*out)[0x0000].size(), packets / 25);
    EXPECT_EQ((*out)[0x0000].size(), (*out)[0x0100].size());
    EXPECT_EQ((*out)[0x0011].size(), (*out)[0x0000].size());
    auto sdt = std_reader::parseSection((*out)[0x0011][0]);
    ASSERT_TRUE(sdt);
    EXPECT_TRUE(sdt->crcOk);
    EXPECT_EQ(sdt->table_id, 0x42);
    EXPECT_TRUE(sdt->private_indicator);  // reserved_future_use in EN 300 468
}

TEST(WriterStreamEvents, StreamDescriptorSectionLayout) {
    Bytes d = w::streamEventDescriptor(0x0005, 0x1FFFFFFFFull, w::toBytes("ABCD"));
    Bytes expect = {0x1A, 14,    // descriptor_tag, descriptor_length
                    0x00, 0x05,  // eventId
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // reserved 31 bits, NPT all 1
                    'A',  'B',  'C',  'D'};
    EXPECT_EQ(d, expect);
    // eventNPT bit 32 is the low bit of the fourth byte after eventId.
    Bytes d0 = w::streamEventDescriptor(1, 1, {});
    EXPECT_EQ(Bytes(d0.begin() + 4, d0.end()),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x01}));

    Bytes npt = w::nptReferenceDescriptor(0, 0, 0);
    EXPECT_EQ(npt[0], 0x17);
    EXPECT_EQ(npt.size(), 2u + 18);

    Bytes all = npt;
    w::putBytes(all, d);
    Bytes s = w::streamDescriptorSection(0x0005, 3, all);
    auto p = std_reader::parseSection(s);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->crcOk);
    EXPECT_EQ(p->table_id, 0x3D);
    EXPECT_EQ(p->table_id_extension, 0x0005);
    EXPECT_EQ(p->version_number, 3);
    EXPECT_EQ(p->payload, all);
}
