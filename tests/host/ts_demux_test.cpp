// Tests of the reference host's section demultiplexer.
#include "host/ts_demux.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "tests/host/ts_fixture.h"
#include "tests/support/streams.h"

using namespace ts_fixture;
using dsmcc_host::TsDemux;

namespace {

struct Got {
    uint16_t pid;
    Bytes section;
};

struct Harness {
    std::set<uint16_t> wanted{0x100, 0x101};
    std::vector<Got> got;
    TsDemux demux{[this](uint16_t pid) { return wanted.count(pid) != 0; },
                  [this](uint16_t pid, const uint8_t* s, size_t n) {
                      got.push_back({pid, Bytes(s, s + n)});
                  }};
    void feed(const Bytes& stream, size_t chunk) {
        for (size_t i = 0; i < stream.size(); i += chunk)
            demux.push(stream.data() + i, std::min(chunk, stream.size() - i));
        demux.flush();
    }
    std::vector<Bytes> sectionsOf(uint16_t pid) const {
        std::vector<Bytes> out;
        for (const Got& g : got)
            if (g.pid == pid) out.push_back(g.section);
        return out;
    }
};

// Sections of all sizes: several in one packet, one over many packets, a
// header split across two packets, a section without CRC_32.
std::vector<Bytes> mixedSections() {
    return {longSection(0x3B, 1, 0, pattern(20, 1)),   longSection(0x3B, 2, 0, pattern(30, 2)),
            longSection(0x3C, 3, 1, pattern(1000, 3)), shortSection(0x80, pattern(40, 4)),
            longSection(0x3C, 4, 2, pattern(4000, 5)), longSection(0x3D, 5, 3, pattern(1, 6)),
            longSection(0x3C, 6, 0, pattern(169, 7)),  longSection(0x3C, 7, 0, pattern(200, 8))};
}

TEST(TsDemux, DeliversEverySectionForAnyPacketSizeAndChunking) {
    // Three rounds, so that chunks larger than what the demultiplexer keeps
    // between pushes (4 KiB) still leave bytes to carry.
    std::vector<Bytes> sections;
    for (int round = 0; round < 3; ++round)
        for (Bytes& s : mixedSections()) sections.push_back(std::move(s));
    PacketOptions withAdaptation;
    withAdaptation.adaptationEvery = 3;
    for (size_t packetSize : {188u, 192u, 204u}) {
        for (const PacketOptions& options : {PacketOptions{}, withAdaptation}) {
            const Bytes stream = join(packetize(0x100, sections, options), packetSize);
            for (size_t chunk : {size_t{1}, size_t{17}, size_t{512}, size_t{4999}, stream.size()}) {
                SCOPED_TRACE(testing::Message() << "packet " << packetSize << " chunk " << chunk
                                                << " adaptation " << options.adaptationEvery);
                Harness h;
                h.feed(stream, chunk);
                EXPECT_EQ(h.demux.packetSize(), packetSize);
                EXPECT_EQ(h.sectionsOf(0x100), sections);
                EXPECT_EQ(h.demux.counters().ccBreaks, 0u);
                EXPECT_EQ(h.demux.counters().crcErrors, 0u);
            }
        }
    }
}

TEST(TsDemux, OnlyWantedPidsAreGathered) {
    std::vector<Bytes> a = {longSection(0x3B, 1, 0, pattern(300, 1))};
    std::vector<Bytes> b = {longSection(0x3B, 2, 0, pattern(300, 2))};
    auto pa = packetize(0x100, a), pb = packetize(0x200, b);
    std::vector<Bytes> packets;
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {  // interleaved
        if (i < pa.size()) packets.push_back(pa[i]);
        if (i < pb.size()) packets.push_back(pb[i]);
    }
    Harness h;
    h.feed(join(packets), 188);
    ASSERT_EQ(h.got.size(), 1u);
    EXPECT_EQ(h.got[0].pid, 0x100);
    EXPECT_EQ(h.got[0].section, a[0]);
}

TEST(TsDemux, FindsSyncInGarbageAndAfterLostBytes) {
    // One section per packet (each 100 + 12 bytes fits), so that damage to one
    // packet touches one section.
    std::vector<Bytes> sections, packets;
    for (uint8_t i = 0; i < 10; ++i) {
        sections.push_back(longSection(0x3B, i, 0, pattern(100, i)));
        PacketOptions o;
        o.firstCc = i;
        auto p = packetize(0x100, {sections.back()}, o);
        packets.insert(packets.end(), p.begin(), p.end());
    }
    Bytes stream = {0x47, 0x00, 0x47, 0x11, 0x47};  // a start in the middle of a packet
    Bytes body = join(packets);
    // Bytes lost inside the sixth packet: it is cut short.
    body.erase(body.begin() + 5 * 188 + 50, body.begin() + 5 * 188 + 90);
    stream.insert(stream.end(), body.begin(), body.end());
    Harness h;
    h.feed(stream, 64);
    std::vector<Bytes> expected = sections;
    expected.erase(expected.begin() + 5);
    EXPECT_EQ(h.sectionsOf(0x100), expected);
    EXPECT_EQ(h.demux.counters().syncLosses, 1u);
    EXPECT_EQ(h.demux.counters().skippedBytes, 5u + 148u);
    EXPECT_EQ(h.demux.counters().ccBreaks, 1u);

    // Sync lost in the last packets, where too few remain to confirm it the
    // usual way: a 0x47 inside the cut packet, followed by what looks like a
    // packet of the PID with a section, is no packet start, since no sync
    // byte follows 188 bytes on; the last packet is found.
    Bytes tail = join(packets);
    const Bytes fake = shortSection(0x80, pattern(30, 0x33));
    Bytes header = {0x47, 0x41, 0x00, 0x18, 0x00};  // PUSI, PID 0x100, counter 8, pointer 0
    header.insert(header.end(), fake.begin(), fake.end());
    std::copy(header.begin(), header.end(), tail.begin() + 8 * 188 + 10);
    tail.erase(tail.begin() + 8 * 188 + 120, tail.begin() + 8 * 188 + 160);  // cut short
    Harness t;
    t.feed(tail, tail.size());
    expected = sections;
    expected.erase(expected.begin() + 8);
    EXPECT_EQ(t.sectionsOf(0x100), expected);
}

// ISO/IEC 13818-1 2.4.3.3: one duplicate packet (same counter, same bytes) is
// allowed; anything else off the count loses the section being gathered, also
// a jump that discontinuity_indicator allows. Sections without CRC_32, so that
// only the counter check can catch lost bytes.
TEST(TsDemux, ContinuityCounterDecidesWhatIsWhole) {
    const std::vector<Bytes> sections = {shortSection(0x80, pattern(600, 1)),
                                         shortSection(0x80, pattern(600, 2)),
                                         shortSection(0x80, pattern(600, 3))};
    PacketOptions withAdaptation;  // every packet has an adaptation field (flags at [5])
    withAdaptation.adaptationEvery = 1;
    const auto packets = packetize(0x100, sections, withAdaptation);
    // Packets 4 and 5 lie wholly inside the second section.
    ASSERT_FALSE(packets[4][1] & 0x40);
    ASSERT_FALSE(packets[5][1] & 0x40);
    ASSERT_TRUE(packets[6][1] & 0x40);
    using Packets = std::vector<Bytes>;
    struct Case {
        const char* name;
        void (*change)(Packets&);
        bool secondWhole;
        uint64_t ccBreaks;
    };
    const Case cases[] = {
        {"nothing changed", [](Packets&) {}, true, 0},
        {"packet lost", [](Packets& p) { p.erase(p.begin() + 5); }, false, 1},
        {"one duplicate", [](Packets& p) { p.insert(p.begin() + 5, p[5]); }, true, 0},
        {"two duplicates", [](Packets& p) { p.insert(p.begin() + 5, 2, p[5]); }, false, 1},
        {"same counter, other payload",
         [](Packets& p) {
             Bytes other = p[5];
             other[100] ^= 0x01;
             p.insert(p.begin() + 6, other);
         },
         false, 1},
        {"discontinuity_indicator, counter in step", [](Packets& p) { p[5][5] |= 0x80; }, true, 0},
        {"discontinuity_indicator at a splice: counter jumps, other bytes",
         [](Packets& p) {
             for (size_t i = 5; i < p.size(); ++i)
                 p[i][3] = static_cast<uint8_t>((p[i][3] & 0xF0) | ((p[i][3] + 3) & 0x0F));
             p[5][5] |= 0x80;
             p[5][100] ^= 0x01;
         },
         false, 0},
    };
    // The duplicate is compared with the packet before it whether both lie
    // in one push, in two, or across a packet cut by a push.
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{17}, size_t{188}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", pushes of " + std::to_string(chunk));
            Packets changed = packets;
            c.change(changed);
            Harness h;
            h.feed(join(changed), chunk);
            std::vector<Bytes> expected = sections;
            if (!c.secondWhole) expected.erase(expected.begin() + 1);
            EXPECT_EQ(h.sectionsOf(0x100), expected);
            EXPECT_EQ(h.demux.counters().ccBreaks, c.ccBreaks);
            EXPECT_EQ(h.demux.counters().droppedSections(), c.secondWhole ? 0u : 1u);
            EXPECT_EQ(h.demux.counters().interruptedSections, c.secondWhole ? 0u : 1u);
        }
    }
}

// Each kind of damage loses the first section only and is counted under its
// own reason.
TEST(TsDemux, DamagedPacketsAndSectionsAreCountedByReason) {
    const std::vector<Bytes> sections = {longSection(0x3C, 1, 0, pattern(400, 1)),
                                         longSection(0x3C, 2, 0, pattern(400, 2))};
    const auto packets = packetize(0x100, sections);  // section 0: packets 0-2
    ASSERT_TRUE(packets[2][1] & 0x40);
    using C = dsmcc_host::DemuxCounters;
    struct Case {
        const char* name;
        void (*damage)(std::vector<Bytes>&);
        uint64_t C::*packetReason;   // null: no packet passed over
        uint64_t C::*sectionReason;  // why the first section was dropped
    };
    const Case cases[] = {
        {"byte flipped inside a section", [](std::vector<Bytes>& p) { p[1][100] ^= 0x01; }, nullptr,
         &C::crcErrors},
        {"scrambled packet", [](std::vector<Bytes>& p) { p[1][3] |= 0x80; }, &C::scrambled,
         &C::interruptedSections},
        {"transport_error_indicator", [](std::vector<Bytes>& p) { p[1][1] |= 0x80; },
         &C::transportErrors, &C::interruptedSections},
        {"adaptation_field_length past the packet",
         [](std::vector<Bytes>& p) {
             p[1][3] = static_cast<uint8_t>((p[1][3] & 0xCF) | 0x30);
             p[1][4] = 184;
         },
         &C::badHeaders, &C::interruptedSections},
        {"packet lost", [](std::vector<Bytes>& p) { p.erase(p.begin() + 1); }, &C::ccBreaks,
         &C::interruptedSections},
        {"packet lost, counters rewritten: the next section begins too early",
         [](std::vector<Bytes>& p) {
             p.erase(p.begin() + 1);
             for (size_t i = 1; i < p.size(); ++i)
                 p[i][3] = static_cast<uint8_t>((p[i][3] & 0xF0) | (i & 0x0F));
         },
         nullptr, &C::truncatedSections},
        {"section_length beyond 4093",
         [](std::vector<Bytes>& p) {
             p[0][6] |= 0x0F;
             p[0][7] = 0xFF;
         },
         nullptr, &C::oversizedSections},
        {"section_syntax_indicator 1 with section_length 5",
         [](std::vector<Bytes>& p) {
             p[0][6] &= 0xF0;
             p[0][7] = 5;
         },
         nullptr, &C::shortSections},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = packets;
        c.damage(damaged);
        for (size_t chunk : {size_t{17}, size_t{188 * 4}}) {
            Harness h;
            h.feed(join(damaged), chunk);
            const C& n = h.demux.counters();
            EXPECT_EQ(h.sectionsOf(0x100), std::vector<Bytes>{sections[1]});
            if (c.packetReason) {
                EXPECT_EQ(n.*c.packetReason, 1u);
            }
            EXPECT_EQ(n.*c.sectionReason, 1u);
            EXPECT_EQ(n.droppedSections(), 1u);
            EXPECT_EQ(n.sections, 1u);
        }
    }

    // The data ends in the middle of a section.
    Bytes cut = join({packets[0], packets[1]});
    Harness h;
    h.feed(cut, 100);
    EXPECT_TRUE(h.got.empty());
    EXPECT_EQ(h.demux.counters().truncatedSections, 1u);
    EXPECT_EQ(h.demux.counters().droppedSections(), 1u);
}

// After a broken section the bytes behind it in its packet cannot be trusted
// to start another section: what looks like one there is not delivered, and
// gathering resumes at the next payload_unit_start.
TEST(TsDemux, ResynchronisesAtTheNextUnitStartAfterABrokenSection) {
    const Bytes a = longSection(0x3C, 1, 0, pattern(100, 1));  // 112 bytes
    const Bytes b = shortSection(0x80, pattern(40, 2));
    const Bytes c = longSection(0x3C, 3, 0, pattern(60, 3));
    // Where a reader that trusted a's damaged length would look next, bytes
    // laid out as a whole section without CRC_32 (table 0x80, 5 bytes).
    struct Case {
        const char* name;
        void (*damage)(Bytes& a);
        uint64_t dsmcc_host::DemuxCounters::*reason;
    };
    const Case cases[] = {
        {"CRC_32 wrong", [](Bytes& s) { s[50] ^= 0x10; }, &dsmcc_host::DemuxCounters::crcErrors},
        {"section_length cut by 40",
         [](Bytes& s) {
             s[2] = static_cast<uint8_t>(s[2] - 40);
             const Bytes fake = {0x80, 0x70, 0x05, 1, 2, 3, 4, 5};
             std::copy(fake.begin(), fake.end(), s.end() - 40);
         },
         &dsmcc_host::DemuxCounters::crcErrors},
        {"section_length beyond 4093",
         [](Bytes& s) {
             s[1] |= 0x0F;
             s[2] = 0xFF;
         },
         &dsmcc_host::DemuxCounters::oversizedSections},
        {"too short for section_syntax_indicator 1",
         [](Bytes& s) {
             s[1] &= 0xF0;
             s[2] = 5;
         },
         &dsmcc_host::DemuxCounters::shortSections},
    };
    for (const Case& k : cases) {
        Bytes damaged = a;
        k.damage(damaged);
        // a and b share the first packet; c begins the second.
        auto packets = packetize(0x100, {damaged, b});
        PacketOptions o;
        o.firstCc = static_cast<uint8_t>(packets.size());
        auto more = packetize(0x100, {c}, o);
        packets.insert(packets.end(), more.begin(), more.end());
        ASSERT_EQ(packets.size(), 2u);
        const Bytes stream = join(packets);
        for (size_t chunk : {size_t{1}, size_t{17}, size_t{512}}) {
            SCOPED_TRACE(testing::Message() << k.name << ", chunk " << chunk);
            Harness h;
            h.feed(stream, chunk);
            EXPECT_EQ(h.sectionsOf(0x100), std::vector<Bytes>{c});
            EXPECT_EQ(h.demux.counters().*k.reason, 1u);
            EXPECT_EQ(h.demux.counters().droppedSections(), 1u);
        }
    }
}

TEST(TsDemux, PointerFieldFinishesTheSectionBeforeTheNextOne) {
    // Second section starts in the middle of a packet: pointer_field > 0.
    const std::vector<Bytes> sections = {longSection(0x3B, 1, 0, pattern(250, 1)),
                                         longSection(0x3B, 2, 0, pattern(10, 2))};
    auto packets = packetize(0x100, sections);
    ASSERT_EQ(packets.size(), 2u);
    ASSERT_TRUE(packets[1][1] & 0x40);
    ASSERT_GT(packets[1][4], 0);
    Harness h;
    h.feed(join(packets), 188);
    EXPECT_EQ(h.sectionsOf(0x100), sections);

    // A pointer_field running past the payload drops the packet.
    auto bad = packets;
    bad[1][4] = 0xF0;
    Harness b;
    b.feed(join(bad), 188);
    EXPECT_TRUE(b.sectionsOf(0x100).empty());
    EXPECT_EQ(b.demux.counters().badHeaders, 1u);
}

TEST(TsDemux, TruncatedLastPacketAndStuffing) {
    const std::vector<Bytes> sections = {longSection(0x3B, 1, 0, pattern(50, 1)),
                                         longSection(0x3B, 2, 0, pattern(400, 2))};
    Bytes stream = join(packetize(0x100, sections));
    stream.resize(stream.size() - 100);  // the last packet cut off
    Harness h;
    h.feed(stream, 1000);
    EXPECT_EQ(h.sectionsOf(0x100), std::vector<Bytes>{sections[0]});
    EXPECT_EQ(h.demux.counters().truncatedBytes, 88u);

    // Stuffing bytes after a section and a stuffing table_id at a packet start.
    Bytes p = {0x47, 0x41, 0x00, 0x10, 0x00};
    Bytes s = shortSection(0x80, pattern(5, 9));
    p.insert(p.end(), s.begin(), s.end());
    p.resize(188, 0xFF);
    Bytes q = {0x47, 0x41, 0x00, 0x11, 0x00};
    q.resize(188, 0xFF);
    Bytes p2 = p;
    p2[3] = 0x12;
    Harness st;
    st.feed(join({p, q, p2}), 188);
    EXPECT_EQ(st.got.size(), 2u);
    EXPECT_EQ(st.sectionsOf(0x100), (std::vector<Bytes>{s, s}));
}

}  // namespace

// The captures beside the project, read in odd chunks, against the sections
// an independent decoder took out of them (PAT, PMTs and DSM-CC tables, in
// stream order, CRC_32 checked), with the PIDs of those sections filtered as
// a receiver would (other PIDs carry PES, which is no section syntax).
TEST(TsDemuxRealStreams, SameSectionsAsTheIndependentDecoderInAnyChunking) {
    for (const char* name :
         {"hbbtv-stream-events", "mhp-tutorial", "rai-mux-partial", "stream-events-only"}) {
        SCOPED_TRACE(name);
        REQUIRE_STREAM(std::string(name) + ".ts");
        const std::vector<dsmcc_test::CapturedSection> expected = dsmcc_test::loadSections(name);
        ASSERT_FALSE(expected.empty());
        std::ifstream in(dsmcc_test::streamFile(std::string(name) + ".ts"), std::ios::binary);
        const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(stream.empty());
        std::set<uint16_t> pids;
        for (const dsmcc_test::CapturedSection& c : expected) pids.insert(c.pid);
        for (size_t chunk : {size_t{1}, size_t{17}, size_t{512}, size_t{65536}}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk);
            std::vector<dsmcc_test::CapturedSection> got;
            TsDemux demux([&](uint16_t pid) { return pids.count(pid) != 0; },
                          [&](uint16_t pid, const uint8_t* s, size_t n) {
                              const uint8_t table_id = s[0];
                              if (table_id == 0x00 || table_id == 0x02 ||
                                  (table_id >= 0x3B && table_id <= 0x3D))
                                  got.push_back({pid, Bytes(s, s + n)});
                          });
            for (size_t i = 0; i < stream.size(); i += chunk)
                demux.push(stream.data() + i, std::min(chunk, stream.size() - i));
            demux.flush();
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].pid, expected[i].pid) << "section " << i;
                EXPECT_EQ(got[i].bytes, expected[i].bytes) << "section " << i;
            }
            EXPECT_EQ(demux.counters().crcErrors, 0u);
        }
    }
}
