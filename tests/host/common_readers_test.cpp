// Tests of the common PAT and DSI readers that the reference host and the
// tool use: good tables, a table of malformed ones, every truncation, and the
// DSIs of the real captures.
#include <gtest/gtest.h>

#include "common/dsi_reader.h"
#include "common/psi_reader.h"
#include "tests/host/ts_fixture.h"
#include "tests/support/streams.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;
using ts_fixture::Bytes;
using ts_fixture::longSection;

namespace {

// Each entry takes four bytes: the program number, then the PID under three reserved bits set to
// 1. For example {7, 0x100} becomes 00 07 E1 00. A PID must fit in 13 bits or it would run into
// the reserved ones.
Bytes patBody(const std::vector<std::pair<uint16_t, uint16_t>>& entries) {
    Bytes body;
    for (auto& e : entries) {
        w::put16(body, e.first);
        w::put16(body, 0xE000 | e.second);
    }
    return body;
}

TEST(PatReader, ReadsProgramsInOrderAndTheNetworkPid) {
    // Program number 0 gives the network PID instead of a program, so these three entries yield
    // two programs. Numbers 8 and 7 are out of numeric order to show that the reader does not
    // sort.
    const Bytes pat = longSection(0x00, 0x0ABC, 5, patBody({{8, 0x101}, {0, 0x10}, {7, 0x100}}));
    dsmcc_common::Pat out;
    ASSERT_TRUE(dsmcc_common::readPat(pat.data(), pat.size(), out));
    EXPECT_EQ(out.transport_stream_id, 0x0ABC);
    EXPECT_EQ(out.version_number, 5);
    EXPECT_TRUE(out.current_next_indicator);
    ASSERT_TRUE(out.network_PID.has_value());
    EXPECT_EQ(*out.network_PID, 0x10);
    ASSERT_EQ(out.programs.size(), 2u);
    EXPECT_EQ(out.programs[0].program_number, 8);
    EXPECT_EQ(out.programs[0].program_map_PID, 0x101);
    EXPECT_EQ(out.programs[1].program_number, 7);
    EXPECT_EQ(out.programs[1].program_map_PID, 0x100);

    // Every cut of the section is refused, reading nothing beyond the cut.
    for (size_t n = 0; n < pat.size(); ++n) {
        // Each cut is its own buffer of n bytes, so a read past it can be noticed by a memory
        // checker. At n = 0 data() may be null, and the size alone has to cause the refusal.
        const Bytes cut(pat.begin(), pat.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(dsmcc_common::readPat(cut.data(), cut.size(), out)) << n << " bytes";
    }
}

TEST(PatReader, RefusesMalformedSectionsAndLeavesTheResultAlone) {
    const Bytes good = longSection(0x00, 1, 0, patBody({{7, 0x100}}));
    struct Case {
        const char* name;
        void (*change)(Bytes&);
    };
    // The good section is 16 bytes long with section_length 13: 5 header bytes after the length,
    // one 4-byte entry and the 4-byte CRC_32. Raising it to 14 asks for a 17th byte, 11 leaves a
    // loop of 2 bytes, which is half an entry, and 7 leaves 2 bytes where the CRC_32 needs 4.
    const Case cases[] = {
        {"table_id of a PMT", [](Bytes& s) { s[0] = 0x02; }},
        {"section_syntax_indicator 0", [](Bytes& s) { s[1] &= 0x7F; }},
        {"section_length one past the bytes", [](Bytes& s) { ++s[2]; }},
        {"program loop not whole entries", [](Bytes& s) { s[2] -= 2; }},
        {"no room for CRC_32", [](Bytes& s) { s[2] = 5 + 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        c.change(bad);
        dsmcc_common::Pat out;
        // Differs from the good section's id of 1, so a reader that fills the result before it has
        // finished checking is caught.
        out.transport_stream_id = 0x4242;
        EXPECT_FALSE(dsmcc_common::readPat(bad.data(), bad.size(), out));
        EXPECT_EQ(out.transport_stream_id, 0x4242);
        EXPECT_TRUE(out.programs.empty());
    }
}

constexpr uint32_t kSrg = 0x73726700;

// The IOR bytes go in as given, which lets a test wrap a malformed one in an otherwise good DSI.
Bytes dsiWithIor(const Bytes& ior) {
    w::Dsi dsi;
    dsi.privateData = w::serviceGatewayInfo(ior);
    return w::dsiSection(dsi);
}

Bytes u32(uint32_t v) {
    Bytes b;
    w::put32(b, v);
    return b;
}

Bytes cat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The fields hold distinct values, so a reader that mixes them up is caught.
// ReadsTheServiceGatewayOfWhatTheWriterMakes repeats them as literals, and both places must change
// together.
w::BiopProfile gatewayProfile() {
    w::BiopProfile p;
    p.carouselId = 0x00001234;
    p.moduleId = 5;
    p.objectKey = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    p.taps = {w::deliveryParaTap(0x0017, 0x80000002, 777)};
    return p;
}

TEST(DsiReader, ReadsTheServiceGatewayOfWhatTheWriterMakes) {
    w::LiteOptionsProfile elsewhere;
    elsewhere.carouselId = 99;
    struct Case {
        const char* name;
        Bytes ior;
    };
    // Carousel id 99 would show up in the result if the reader took the Lite Options profile
    // instead of passing over it. In the last case, a reader that did not skip the 0xAA byte would
    // take AA 00 00 00 as the profile count instead of 1.
    const Case cases[] = {
        {"one BIOP profile", w::ior(kSrg, {w::biopProfile(gatewayProfile())})},
        {"Lite Options profile first",
         w::ior(kSrg, {w::liteOptionsProfile(elsewhere), w::biopProfile(gatewayProfile())})},
        // type_id_length 3: one alignment_gap byte before taggedProfiles_count.
        {"type_id of 3 bytes and its alignment gap",
         cat({u32(3), {'s', 'r', 'g', 0xAA}, u32(1), w::biopProfile(gatewayProfile())})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes dsi = dsiWithIor(c.ior);
        dsmcc_common::BiopLocation g;
        ASSERT_TRUE(dsmcc_common::readDsiServiceGateway(dsi.data(), dsi.size(), g));
        EXPECT_EQ(g.carouselId, 0x1234u);
        EXPECT_EQ(g.moduleId, 5);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(g.objectKey, (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01}));
        EXPECT_EQ(g.tapUse, 0x0016);
        EXPECT_EQ(g.associationTag, 0x0017);
        EXPECT_EQ(g.transactionId, 0x80000002u);
        EXPECT_EQ(g.timeout, 777u);
    }
}

TEST(DsiReader, RefusesWhatIsNoDsiOrNamesNoObjectHere) {
    w::LiteOptionsProfile elsewhere;
    const Bytes good = dsiWithIor(w::ior(kSrg, {w::biopProfile(gatewayProfile())}));
    // A DII has the same table_id as a DSI, 0x3B, so the reader must look at the message itself to
    // tell them apart.
    w::Dii dii;
    struct Case {
        const char* name;
        Bytes section;
    };
    Bytes wrongTable = good;
    wrongTable[0] = 0x3C;
    Bytes profileTooLong = w::ior(kSrg, {w::biopProfile(gatewayProfile())});
    // The offset passes the type_id length, the type_id, the profile count and the profile tag, 4
    // bytes each, then the top byte of the length. Index 17 is thus the byte worth 65536.
    profileTooLong[4 + 4 + 4 + 4 + 1] = 0x01;  // profile_data_length += 65536
    const Case cases[] = {
        {"a DII", w::diiSection(dii)},
        {"table 0x3C", wrongTable},
        {"only a Lite Options profile",
         dsiWithIor(w::ior(kSrg, {w::liteOptionsProfile(elsewhere)}))},
        {"no profiles", dsiWithIor(w::ior(kSrg, {}))},
        {"profile_data_length past the IOR", dsiWithIor(profileTooLong)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsmcc_common::BiopLocation g;
        g.carouselId = 42;
        EXPECT_FALSE(dsmcc_common::readDsiServiceGateway(c.section.data(), c.section.size(), g));
        EXPECT_EQ(g.carouselId, 42u);
    }
    // Every cut of a good DSI is refused (the sanitizers watch the reads).
    for (size_t n = 0; n < good.size(); ++n) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        dsmcc_common::BiopLocation g;
        EXPECT_FALSE(dsmcc_common::readDsiServiceGateway(cut.data(), cut.size(), g)) << n;
    }
}

// The first DSI of each capture: the carousel id and component tag that its
// PMT gives the carousel's stream (streams README).
TEST(DsiReader, RealCaptures) {
    struct Case {
        const char* name;
        uint16_t pid;
        uint32_t carouselId;
        uint8_t componentTag;
    };
    const Case cases[] = {
        {"hbbtv-stream-events", 0x138E, 0x0C, 0x17},
        {"mhp-tutorial", 0x07D3, 0x01, 0x0B},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        REQUIRE_STREAM(std::string(c.name) + ".sections");
        // Without this flag a capture that has no readable DSI would pass with nothing compared.
        bool found = false;
        for (const dsmcc_test::CapturedSection& s : dsmcc_test::loadSections(c.name)) {
            // Table 0x3B also carries DIIs, so this test only narrows the choice; the reader
            // refuses those and the loop goes on to the next section.
            if (s.pid != c.pid || s.bytes[0] != 0x3B) continue;
            dsmcc_common::BiopLocation g;
            if (!dsmcc_common::readDsiServiceGateway(s.bytes.data(), s.bytes.size(), g)) continue;
            found = true;
            EXPECT_EQ(g.carouselId, c.carouselId);
            // Only the low byte of the 16-bit association tag is compared, as a component tag has
            // 8 bits.
            EXPECT_EQ(g.associationTag & 0xFF, c.componentTag);
            break;
        }
        EXPECT_TRUE(found);
    }
}

}  // namespace
