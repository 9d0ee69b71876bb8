// Tests of the reference host's program map table model and SHA-256 hasher.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dsmcc/host_pmt.h"
#include "dsmcc/host_sha256.h"

using VornaHbbTV::CarouselIdentifierDescriptor;
using VornaHbbTV::ElementaryStream;
using VornaHbbTV::PMT;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes streamIdentifier(uint8_t tag) { return {0x52, 0x01, tag}; }

Bytes carouselIdentifier(uint32_t id, Bytes rest = {0x00}) {
    Bytes d = {0x13,
               static_cast<uint8_t>(4 + rest.size()),
               static_cast<uint8_t>(id >> 24),
               static_cast<uint8_t>(id >> 16),
               static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id)};
    d.insert(d.end(), rest.begin(), rest.end());
    return d;
}

Bytes dataBroadcastId(uint16_t id) {
    return {0x66, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Stream {
    uint8_t type;
    uint16_t pid;
    Bytes descriptors;
};

// A PMT section as ISO/IEC 13818-1 table 2-28 lays it out. The CRC_32 is left
// zero: the model does not check it (the DVB layer does).
Bytes pmtSection(uint16_t program, uint8_t version, const std::vector<Stream>& streams,
                 Bytes programInfo = {}) {
    Bytes s = {0x02,
               0,
               0,  // table_id, section_syntax_indicator and section_length (below)
               static_cast<uint8_t>(program >> 8),
               static_cast<uint8_t>(program),
               static_cast<uint8_t>(0xC1 | (version << 1)),  // version, current_next_indicator
               0x00,
               0x00,  // section_number, last_section_number
               0xE1,
               0x00,  // PCR_PID 0x100
               static_cast<uint8_t>(0xF0 | (programInfo.size() >> 8)),
               static_cast<uint8_t>(programInfo.size())};
    s.insert(s.end(), programInfo.begin(), programInfo.end());
    for (const Stream& st : streams) {
        s.push_back(st.type);
        s.push_back(static_cast<uint8_t>(0xE0 | (st.pid >> 8)));
        s.push_back(static_cast<uint8_t>(st.pid));
        s.push_back(static_cast<uint8_t>(0xF0 | (st.descriptors.size() >> 8)));
        s.push_back(static_cast<uint8_t>(st.descriptors.size()));
        s.insert(s.end(), st.descriptors.begin(), st.descriptors.end());
    }
    s.insert(s.end(), 4, 0);  // CRC_32
    size_t section_length = s.size() - 3;
    s[1] = static_cast<uint8_t>(0xB0 | (section_length >> 8));
    s[2] = static_cast<uint8_t>(section_length);
    return s;
}

void setSectionLength(Bytes& s, size_t section_length) {
    s[1] = static_cast<uint8_t>((s[1] & 0xF0) | ((section_length >> 8) & 0x0F));
    s[2] = static_cast<uint8_t>(section_length);
}

// Parses from a heap copy of exactly the bytes given, so that a read past
// them is caught by AddressSanitizer.
std::unique_ptr<PMT> parse(const Bytes& bytes) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return std::make_unique<PMT>(copy.get());
}

std::vector<Stream> carouselProgram() {
    return {
        {0x02, 0x0101, {}},  // video, no descriptors
        {0x0B, 0x138E,
         cat({streamIdentifier(0x17), carouselIdentifier(0x0C), dataBroadcastId(0x0123)})},
        {0x0C, 0x138F, streamIdentifier(0x13)},                                   // stream events
        {0x0B, 0x1390, cat({streamIdentifier(0x18), carouselIdentifier(0x0C)})},  // same carousel
        {0x0B, 0x1391, cat({streamIdentifier(0x19), carouselIdentifier(0x07)})},  // another one
    };
}

TEST(Pmt, ParsesHeaderStreamsAndDescriptors) {
    auto pmt = parse(pmtSection(0x002B, 5, carouselProgram(), {0x09, 0x02, 0x12, 0x34}));
    ASSERT_TRUE(pmt->isValid());
    EXPECT_EQ(pmt->getProgramNumber(), 0x002B);
    EXPECT_EQ(pmt->getVersion(), 5);
    const auto& all = pmt->getAllElementaryStreams();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0]->getPid(), 0x0101);
    EXPECT_EQ(all[0]->getStreamIdentifierDescriptor(), nullptr);
    EXPECT_EQ(all[0]->getCarouselIdentifierDescriptor(), nullptr);
    EXPECT_EQ(all[0]->getDataBroadcastId(), -1);

    ElementaryStream* oc = pmt->getElementaryStream(0x17);
    ASSERT_NE(oc, nullptr);
    EXPECT_EQ(oc->getPid(), 0x138E);
    EXPECT_EQ(oc->getStreamType(), 0x0B);
    ASSERT_NE(oc->getStreamIdentifierDescriptor(), nullptr);
    EXPECT_EQ(*oc->getStreamIdentifierDescriptor(), 0x17);
    ASSERT_NE(oc->getCarouselIdentifierDescriptor(), nullptr);
    EXPECT_EQ(oc->getCarouselIdentifierDescriptor()->getCarouselId(), 0x0Cu);
    EXPECT_EQ(oc->getDataBroadcastId(), 0x0123);

    EXPECT_EQ(pmt->getElementaryStream(0x13)->getPid(), 0x138F);
    EXPECT_EQ(pmt->getElementaryStream(0x99), nullptr);
}

TEST(Pmt, GetElementaryStreamsAddsTheOtherPidsOfTheSameCarousel) {
    auto pmt = parse(pmtSection(1, 0, carouselProgram()));
    std::vector<ElementaryStream*> streams;
    ASSERT_TRUE(pmt->getElementaryStreams(0x17, streams));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->getPid(), 0x138E);  // the tagged stream first
    EXPECT_EQ(streams[1]->getPid(), 0x1390);  // then the same carousel_id, loop order

    // A stream without a carousel descriptor selects itself only; appending
    // keeps what the vector held.
    ASSERT_TRUE(pmt->getElementaryStreams(0x13, streams));
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[2]->getPid(), 0x138F);

    std::vector<ElementaryStream*> none;
    EXPECT_FALSE(pmt->getElementaryStreams(0x55, none));
    EXPECT_TRUE(none.empty());
}

TEST(Pmt, FirstStreamOfATagWins) {
    auto pmt = parse(pmtSection(
        1, 0, {{0x0B, 0x200, streamIdentifier(0x01)}, {0x0B, 0x201, streamIdentifier(0x01)}}));
    EXPECT_EQ(pmt->getElementaryStream(0x01)->getPid(), 0x200);
}

TEST(Pmt, CarouselDescriptorEqualsComparesIdAndBody) {
    const uint8_t a[] = {0x01, 0xAA};
    const uint8_t b[] = {0x01, 0xAB};
    CarouselIdentifierDescriptor d1(7, a, sizeof a), d2(7, a, sizeof a), d3(7, b, sizeof b),
        d4(8, a, sizeof a), d5(7, a, 1);
    EXPECT_TRUE(d1.equals(&d2));
    EXPECT_FALSE(d1.equals(&d3));  // FormatID-specific bytes differ
    EXPECT_FALSE(d1.equals(&d4));  // carousel_id differs
    EXPECT_FALSE(d1.equals(&d5));  // shorter body
    EXPECT_FALSE(d1.equals(nullptr));
}

TEST(Pmt, ShortDescriptorsAreIgnoredNotFatal) {
    // A stream identifier descriptor without its byte, a carousel identifier
    // descriptor shorter than carousel_id, a one-byte data_broadcast_id.
    Bytes descriptors = {0x52, 0x00, 0x13, 0x03, 0x00, 0x00, 0x01, 0x66, 0x01, 0x01};
    auto pmt = parse(pmtSection(1, 0, {{0x0B, 0x300, descriptors}}));
    ASSERT_TRUE(pmt->isValid());
    ASSERT_EQ(pmt->getAllElementaryStreams().size(), 1u);
    const ElementaryStream* s = pmt->getAllElementaryStreams()[0];
    EXPECT_EQ(s->getStreamIdentifierDescriptor(), nullptr);
    EXPECT_EQ(s->getCarouselIdentifierDescriptor(), nullptr);
    EXPECT_EQ(s->getDataBroadcastId(), -1);
}

TEST(Pmt, MalformedSectionsAreTablesWithNoStreams) {
    const Bytes good = pmtSection(1, 0, carouselProgram());
    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        Bytes s = good;
        s[0] = 0x00;  // a PAT
        cases.push_back({"table_id 0x00", s});
    }
    {
        Bytes s = good;
        s[0] = 0x3B;
        cases.push_back({"table_id 0x3B", s});
    }
    cases.push_back({"header only", {0x02, 0xB0, 0x00}});
    {
        Bytes s = good;
        setSectionLength(s, 12);  // below the fixed fields plus CRC_32
        s.resize(3 + 12);
        cases.push_back({"section_length 12", s});
    }
    {
        Bytes s = good;
        s.resize(3 + 1022, 0xFF);
        setSectionLength(s, 1022);
        cases.push_back({"section_length 1022", s});
    }
    {
        // section_length cuts the last stream's descriptors: the loop runs past it.
        Bytes s = good;
        setSectionLength(s, good.size() - 3 - 6);
        s.resize(good.size() - 6);
        cases.push_back({"truncated descriptor loop", s});
    }
    {
        Bytes s = pmtSection(1, 0, {{0x0B, 0x300, streamIdentifier(1)}});
        s[11] = 0x40;  // program_info_length 64, past the section
        cases.push_back({"program_info_length past the section", s});
    }
    {
        Bytes s = pmtSection(1, 0, {{0x0B, 0x300, streamIdentifier(1)}});
        s[12 + 4] = 0x10;  // ES_info_length 16 of 3
        cases.push_back({"ES_info_length past the loop", s});
    }
    {
        Bytes s = pmtSection(1, 0, {{0x0B, 0x300, Bytes{0x52, 0x05, 0x01}}});
        cases.push_back({"descriptor_length past ES_info", s});
    }
    {
        // Three stray bytes before the CRC_32: not a whole stream entry.
        Bytes s = pmtSection(1, 0, {{0x0B, 0x300, streamIdentifier(1)}});
        s.insert(s.end() - 4, {0x0B, 0xE3, 0x01});
        setSectionLength(s, s.size() - 3);
        cases.push_back({"partial stream entry", s});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pmt = parse(c.bytes);
        EXPECT_FALSE(pmt->isValid());
        EXPECT_TRUE(pmt->getAllElementaryStreams().empty());
        EXPECT_EQ(pmt->getElementaryStream(0x01), nullptr);
        EXPECT_EQ(pmt->getElementaryStream(0x17), nullptr);
        std::vector<ElementaryStream*> streams;
        EXPECT_FALSE(pmt->getElementaryStreams(0x17, streams));
    }
    PMT nullSection(nullptr);
    EXPECT_FALSE(nullSection.isValid());
}

TEST(Pmt, ReadsNoFurtherThanSectionLength) {
    // A valid section followed by a stream entry that section_length leaves
    // out: the extra bytes are not part of the table.
    Bytes s = pmtSection(1, 0, {{0x0B, 0x300, streamIdentifier(1)}});
    Bytes tail = {0x0B, 0xE4, 0x00, 0xF0, 0x03, 0x52, 0x01, 0x02};
    s.insert(s.end(), tail.begin(), tail.end());
    auto pmt = parse(s);
    ASSERT_TRUE(pmt->isValid());
    EXPECT_EQ(pmt->getAllElementaryStreams().size(), 1u);
    EXPECT_EQ(pmt->getElementaryStream(0x02), nullptr);

    // A maximal section (1021) parses.
    // (12 header bytes, one 5-byte entry, 1003 descriptor bytes, CRC_32.)
    Bytes big = pmtSection(2, 3,
                           {{0x0B, 0x301,
                             cat({streamIdentifier(9), Bytes{0x80, 0xFF}, Bytes(255, 0),
                                  Bytes{0x80, 0xFF}, Bytes(255, 0), Bytes{0x80, 0xFF},
                                  Bytes(255, 0), Bytes{0x80, 0xE3}, Bytes(0xE3, 0)})}});
    ASSERT_EQ(big.size(), 3u + 1021u);
    auto bigPmt = parse(big);
    EXPECT_TRUE(bigPmt->isValid());
    EXPECT_NE(bigPmt->getElementaryStream(9), nullptr);
}

TEST(Sha256, KnownDigestsAndIncrementalResult) {
    SHA256 empty;
    EXPECT_EQ(empty.getResultString(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    SHA256 abc;
    abc << "abc";
    EXPECT_EQ(abc.getResultString(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The result does not reset the hasher: feeding on continues the message.
    SHA256 split;
    split.input('a');
    EXPECT_EQ(split.getResultString(),
              "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    split << "bc" << nullptr;
    EXPECT_EQ(split.getResultString(), abc.getResultString());
    // Bytes above 0x7F are fed unchanged, through either entry.
    SHA256 high1, high2;
    high1.input(static_cast<char>(0xC1));
    high2 << "\xC1";
    EXPECT_EQ(high1.getResultString(),
              "d1bbd73bb09190bfb883056771e22e997541ed20079793bf33975fe1654581c3");
    EXPECT_EQ(high2.getResultString(),
              "d1bbd73bb09190bfb883056771e22e997541ed20079793bf33975fe1654581c3");
}

}  // namespace
