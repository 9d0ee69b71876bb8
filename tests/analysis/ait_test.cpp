// The application information table of `dsmcc info` (ETSI TS 102 809): the
// reader on sections the test builds, field by field, on damaged copies of
// them, across sections and versions, and `info --json` on real captures.
#include "analysis/ait.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/streams.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;
namespace fs = std::filesystem;

namespace dsmcc_analysis {
namespace {

// The two buffers must be different ones, since a vector cannot insert a range of its own elements
// while it grows.
void append(w::Bytes& to, const w::Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Big-endian, as section fields are: 0x1234 becomes 12 34. Bits above the low sixteen are dropped,
// so a wider value has to be split by the caller.
void u16(w::Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

w::Bytes text(const std::string& s) { return w::Bytes(s.begin(), s.end()); }

// The length is a single byte taken from the body, so a body must stay within 255 bytes or the
// length would wrap.
w::Bytes descriptor(uint8_t tag, const w::Bytes& body) {
    w::Bytes d{tag, static_cast<uint8_t>(body.size())};
    append(d, body);
    return d;
}

// One application: identifier, control code, its descriptor loop.
w::Bytes application(uint32_t org, uint16_t app, uint8_t control, const w::Bytes& descriptors) {
    w::Bytes b;
    // The 32-bit organisation id goes out as two halves, high one first: 0x00000017 becomes 00 00
    // 00 17.
    u16(b, org >> 16);
    u16(b, org & 0xFFFF);
    u16(b, app);
    b.push_back(control);
    // The length sits in the low 12 bits and the OR sets the four bits above it, so a loop has to
    // stay below 4096 bytes for the two not to mix.
    u16(b, 0xF000 | descriptors.size());  // application_descriptors_loop_length
    append(b, descriptors);
    return b;
}

// Both loop lengths are measured from the bytes already built, so a section made here is
// consistent by construction; tests that want a wrong length patch the finished bytes.
w::Bytes aitSection(uint16_t type, uint8_t version, uint8_t section, uint8_t last,
                    const w::Bytes& common, const std::vector<w::Bytes>& apps) {
    w::Bytes payload;
    u16(payload, 0xF000 | common.size());  // common_descriptors_length
    append(payload, common);
    w::Bytes loop;
    for (const w::Bytes& a : apps) append(loop, a);
    u16(payload, 0xF000 | loop.size());  // application_loop_length
    append(payload, loop);
    return w::longSection(0x74, type, version, section, last, payload);
}

// transport_protocol_descriptor of an object carousel (label, tag; remote
// with onid, tsid, sid when given).
w::Bytes ocTransport(uint8_t label, uint8_t tag, bool remote = false) {
    w::Bytes b;
    u16(b, 0x0001);  // protocol_id: object carousel
    b.push_back(label);
    b.push_back(remote ? 0x80 : 0x00);  // remote_connection
    // The three ids sit between the flag byte and the tag, so the body is 5 bytes for a local
    // carousel and 11 for a remote one. The local form makes a 7-byte descriptor, which the
    // offsets in the damage test count on.
    if (remote) {
        u16(b, 0x0013);  // original_network_id
        u16(b, 0x0042);  // transport_stream_id
        u16(b, 0x0099);  // service_id
    }
    b.push_back(tag);
    return descriptor(0x02, b);
}

// Carries exactly one URL extension. Base and extension each have a one-byte length in front, and
// both together must still fit the descriptor's own one-byte length.
w::Bytes httpTransport(uint8_t label, const std::string& base, const std::string& ext) {
    w::Bytes b;
    u16(b, 0x0003);  // protocol_id: HTTP
    b.push_back(label);
    b.push_back(static_cast<uint8_t>(base.size()));
    append(b, text(base));
    b.push_back(1);  // URL_extension_count
    b.push_back(static_cast<uint8_t>(ext.size()));
    append(b, text(ext));
    return descriptor(0x02, b);
}

// application_descriptor: one profile, service_bound, visibility 3,
// priority, the transport labels.
w::Bytes appDescriptor(uint8_t priority, const w::Bytes& labels) {
    // The leading 5 is the size of the single profile entry after it: profile 0x0000, version
    // 1.2.3. 0xE0 is binary 1 11 00000: the service_bound bit, then visibility 3. The labels have
    // no count and run to the end of the descriptor.
    w::Bytes b{0x05, 0x00, 0x00, 0x01, 0x02, 0x03, 0xE0, priority};
    append(b, labels);
    return descriptor(0x00, b);
}

// The HbbTV table the tests start from: an autostart application over a
// carousel named by a common transport, and a present one over HTTP and a
// remote carousel of its own.
w::Bytes hbbtvTable(uint8_t version = 3) {
    w::Bytes first;
    // Label 1 is not defined among this application's own descriptors; it can only be found in the
    // common loop passed to aitSection below.
    append(first, appDescriptor(5, {1}));
    // application_name_descriptor: "eng" "Start" (character table 0x15: UTF-8),
    // "deu" "M\xfcnchen" (Latin-1 by default)
    w::Bytes names = text("eng");
    // Six counts the character table byte as well as the five letters of the name.
    names.push_back(6);
    names.push_back(0x15);
    append(names, text("Start"));
    append(names, text("deu"));
    names.push_back(7);
    append(names, {'M', 0xFC, 'n', 'c', 'h', 'e', 'n'});
    append(first, descriptor(0x01, names));
    // Here 0x15 is a descriptor tag, read back as the initial path; the same value inside the name
    // above selects a character table.
    append(first, descriptor(0x15, text("app/index.html?x=1")));
    w::Bytes second;
    append(second, appDescriptor(1, {2, 3}));
    append(second, httpTransport(2, "http://example.invalid/", "ext/"));
    append(second, ocTransport(3, 0x2A, true));
    append(second, descriptor(0x15, text("other.html")));
    // Section 0 with last section 0: the table is complete in this one section, which the
    // collector test relies on when it feeds it first.
    return aitSection(0x0010, version, 0, 0, ocTransport(1, 0x0B),
                      {application(0x00000017, 0x0001, 0x01, first),
                       application(0x00000017, 0x0002, 0x02, second)});
}

TEST(Ait, ReadsApplicationsTheirTransportsAndWhereTheyStart) {
    const w::Bytes s = hbbtvTable();
    AitSectionHeader h;
    std::vector<AitApplication> apps;
    ASSERT_TRUE(readAitSection(s.data(), s.size(), h, apps));
    EXPECT_EQ(h.applicationType, 0x0010);
    EXPECT_FALSE(h.testApplication);
    EXPECT_EQ(h.version, 3);
    // Has to be an ASSERT, because the references below index both elements.
    ASSERT_EQ(apps.size(), 2u);

    const AitApplication& a = apps[0];
    EXPECT_EQ(a.organisationId, 0x17u);
    EXPECT_EQ(a.applicationId, 1);
    EXPECT_EQ(a.controlCode, kAitAutostart);
    EXPECT_EQ(a.priority, 5);
    EXPECT_EQ(a.visibility, 3);
    EXPECT_TRUE(a.serviceBound);
    ASSERT_EQ(a.names.size(), 2u);
    EXPECT_EQ(a.names[0], std::make_pair(std::string("eng"), std::string("Start")));
    // The Latin-1 byte FC comes back as the two UTF-8 bytes C3 BC. The escape ends at the n, which
    // is not a hexadecimal digit.
    EXPECT_EQ(a.names[1], std::make_pair(std::string("deu"), std::string("M\xC3\xBCnchen")));
    EXPECT_EQ(a.initialPath, "app/index.html?x=1");
    ASSERT_EQ(a.transports.size(), 1u);  // the common one, by its label
    EXPECT_EQ(a.transports[0].componentTag, 0x0B);
    // A local transport takes network, stream and service from the arguments and only the tag from
    // the descriptor. The parts are lowercase hexadecimal without padding: service 0x2B gives 2b,
    // tag 0x0B gives b.
    EXPECT_EQ(aitCarouselUrl(a.transports[0], 1, 2, 0x2B), "dvb://1.2.2b.b/");

    const AitApplication& b = apps[1];
    EXPECT_EQ(b.controlCode, kAitPresent);
    ASSERT_EQ(b.transports.size(), 2u);  // labels 2 and 3, in that order
    EXPECT_EQ(b.transports[0].protocolId, 0x0003);
    EXPECT_EQ(b.transports[0].urlBase, "http://example.invalid/");
    EXPECT_EQ(b.transports[0].urlExtensions, std::vector<std::string>{"ext/"});
    // An HTTP transport names no carousel, so the answer is an empty string.
    EXPECT_EQ(aitCarouselUrl(b.transports[0], 1, 2, 3), "");
    EXPECT_TRUE(b.transports[1].remote);
    // A remote transport's own ids (0x13, 0x42, 0x99) take precedence over the 1, 2, 3 passed in.
    EXPECT_EQ(aitCarouselUrl(b.transports[1], 1, 2, 3), "dvb://13.42.99.2a/");

    // The map leads from the table's PID to its service: 0x300 to 0x2B. That service id appears in
    // the first application's JSON and inside its carousel URL, while the remote carousel keeps
    // its own 99.
    const nlohmann::json j =
        aitJson({AitTable{0x300, 0x10, false, 3, apps}}, {{0x300, 0x2B}}, 1, 2);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["control"], "AUTOSTART");
    EXPECT_EQ(j[0]["service_id"], 0x2B);
    EXPECT_EQ(j[0]["transports"][0]["carousel"], "dvb://1.2.2b.b/");
    EXPECT_EQ(j[1]["transports"][1]["carousel"], "dvb://13.42.99.2a/");
}

TEST(Ait, DamagedSectionsAreRefusedWholeAndReadWithinBounds) {
    const w::Bytes good = hbbtvTable();
    struct Case {
        const char* what;
        size_t offset;  // byte to change; SIZE_MAX: cut the section there
        uint8_t value;
        size_t cut;
    };
    // Offsets: 0 table_id, 1-2 section_length, 8-9 common_descriptors_length,
    // 10 the common transport descriptor's tag, 11 its length, 17-18
    // application_loop_length, 19.. the first application (its loop length
    // at 26-27).
    const std::vector<Case> cases = {
        {"another table", 0, 0x75, 0},
        {"section_length past the bytes", 1, 0xBF, 0},
        {"common loop past the section", 8, 0xFF, 0},
        {"common descriptor past its loop", 11, 0x20, 0},
        {"application loop past the section", 17, 0xFF, 0},
        {"application descriptors past the loop", 26, 0xFF, 0},
    };
    // Each case changes one byte of a fresh copy. 0xFF or 0xBF in the high byte of a length makes
    // its low 12 bits at least 0xF00, or 3840, far more than the section holds; 0x20 claims 32
    // bytes inside a 7-byte common loop.
    for (const Case& c : cases) {
        w::Bytes bad = good;
        bad[c.offset] = c.value;
        AitSectionHeader h;
        // Starts with one element, so that a refusal which clears the list or leaves half-read
        // applications in it shows as a changed size.
        std::vector<AitApplication> apps(1);
        EXPECT_FALSE(readAitSection(bad.data(), bad.size(), h, apps)) << c.what;
        EXPECT_EQ(apps.size(), 1u) << c.what;
    }
    // Every cut of the section, as its own exact-size copy: refused, and
    // never read past.
    for (size_t n = 0; n < good.size(); ++n) {
        const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        AitSectionHeader h;
        std::vector<AitApplication> apps;
        // The empty cut is passed as a null pointer with length 0, which the reader must refuse
        // without dereferencing it.
        EXPECT_FALSE(readAitSection(cut.empty() ? nullptr : cut.data(), n, h, apps)) << n;
        EXPECT_TRUE(apps.empty()) << n;
    }
}

TEST(Ait, ATableCountsOnceEverySectionOfOneVersionIsIn) {
    const w::Bytes a = w::Bytes(hbbtvTable());
    // Version 4 is split over two sections (last section number 1) with one application in each,
    // so neither is a whole table alone.
    const w::Bytes s0 = aitSection(0x0010, 4, 0, 1, {}, {application(1, 1, 1, {})});
    const w::Bytes s1 = aitSection(0x0010, 4, 1, 1, {}, {application(1, 2, 2, {})});
    const w::Bytes other = aitSection(0x0001, 0, 0, 0, {}, {application(9, 9, 2, {})});
    AitCollector c;
    c.section(0x300, a.data(), a.size());
    c.section(0x300, s0.data(), s0.size());  // version 4 begins; 3 still stands
    ASSERT_EQ(c.tables().size(), 1u);
    EXPECT_EQ(c.tables()[0].version, 3);
    // A PID counts as complete while a newer version is still being gathered, since version 3
    // stands; 0x301 has had no section, so asking for both fails.
    EXPECT_TRUE(c.complete({0x300}));
    EXPECT_FALSE(c.complete({0x300, 0x301}));
    c.section(0x300, s1.data(), s1.size());
    ASSERT_EQ(c.tables().size(), 1u);
    EXPECT_EQ(c.tables()[0].version, 4);
    ASSERT_EQ(c.tables()[0].applications.size(), 2u);
    // The applications of both sections are joined in section order, so the one from section 1
    // comes second.
    EXPECT_EQ(c.tables()[0].applications[1].applicationId, 2);
    // Another application type on the same PID is a table of its own.
    c.section(0x300, other.data(), other.size());
    EXPECT_EQ(c.tables().size(), 2u);
}

// Answers the tool's standard output, or an empty string when it could not run, timed out or
// exited non-zero. Parsing an empty string as JSON throws, so such a failure also fails the
// calling test.
std::string runInfoJson(const std::string& ts) {
    // A writable array rather than a string literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/dsmcc-ait-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    const fs::path out = fs::path(tmpl) / "out";
    // The emulator text is joined directly to the quoted tool path, so a non-empty one must end in
    // a space. timeout stops the tool after 120 seconds and kills it 5 seconds later if it is
    // still running.
    const std::string cmd = std::string("timeout -k 5 120 ") + DSMCC_TOOL_EMULATOR + "'" +
                            DSMCC_TOOL + "' info '" + ts + "' --json >'" + out.string() +
                            "' 2>/dev/null";
    const int raw = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The output has to be read into text before this removes the directory holding it.
    fs::remove_all(tmpl);
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0 ? text : "";
}

// The application described by org.app in info's list.
const nlohmann::json* findApp(const nlohmann::json& apps, uint32_t org, uint16_t app) {
    // The pointer returned refers into the caller's list and is valid only as long as that list
    // lives. The first match wins, and null means none.
    for (const auto& a : apps)
        if (a["organisation_id"] == org && a["application_id"] == app) return &a;
    return nullptr;
}

TEST(Ait, InfoListsTheApplicationsOfRealCaptures) {
    REQUIRE_STREAM("mhp-tutorial.ts");
    REQUIRE_STREAM("rai-mux-partial.ts");
    {
        SCOPED_TRACE("mhp-tutorial: one DVB-J application in the carousel");
        const nlohmann::json j =
            nlohmann::json::parse(runInfoJson(dsmcc_test::streamFile("mhp-tutorial.ts")));
        // Stops the test here on any other count, so that index 0 below exists.
        ASSERT_EQ(j["applications"].size(), 1u);
        const nlohmann::json& a = j["applications"][0];
        EXPECT_EQ(a["application_type"], 0x0001);
        EXPECT_EQ(a["organisation_id"], 0x0A);
        EXPECT_EQ(a["application_id"], 0x03E9);
        EXPECT_EQ(a["control"], "PRESENT");
        EXPECT_EQ(a["names"][0]["name"], "Text input example");
        EXPECT_EQ(a["transports"][0]["carousel"], "dvb://1.1.1.b/");
        // The DVB-J application is located by a base directory and a class name, where the HbbTV
        // one further down has an initial path.
        EXPECT_EQ(a["base_directory"], "/");
        EXPECT_EQ(a["initial_class"], "Wizard");
        // The carousel it names is the capture's.
        EXPECT_EQ(j["services"][0]["carousels"][0], "dvb://1.1.1.b/");
    }
    {
        SCOPED_TRACE("rai-mux-partial: MHP and HbbTV applications, carousel and HTTP");
        const nlohmann::json j =
            nlohmann::json::parse(runInfoJson(dsmcc_test::streamFile("rai-mux-partial.ts")));
        // A reference into j, not a copy, so the pointers from findApp stay valid to the end of
        // this block.
        const nlohmann::json& apps = j["applications"];
        const nlohmann::json* hbbtv = findApp(apps, 0x3C0, 0x65);
        ASSERT_NE(hbbtv, nullptr) << apps.dump();
        EXPECT_EQ((*hbbtv)["application_type"], 0x0010);
        EXPECT_EQ((*hbbtv)["control"], "AUTOSTART");
        EXPECT_EQ((*hbbtv)["names"][0]["name"], "Telecomando HbbTV");
        EXPECT_EQ((*hbbtv)["initial_path"], "RemoteControl/index.html?delivery=2");
        bool carousel = false, http = false;
        // The flags gather over the whole list, so neither the order nor the number of transports
        // matters. value() supplies an empty string where a transport has no carousel key.
        for (const auto& t : (*hbbtv)["transports"]) {
            carousel |= t.value("carousel", "") == "dvb://13e.4800.d49.2a/";
            http |= t["protocol"] == "HTTP";
        }
        EXPECT_TRUE(carousel);
        EXPECT_TRUE(http);
        const nlohmann::json* mhp = findApp(apps, 0x3C0, 0x01);
        ASSERT_NE(mhp, nullptr);
        EXPECT_EQ((*mhp)["application_type"], 0x0001);
        EXPECT_EQ((*mhp)["control"], "AUTOSTART");
        EXPECT_EQ((*mhp)["initial_class"], "LightLauncher.LightLauncher");
        // The total catches applications lost or listed twice, which the two lookups above would
        // not notice.
        EXPECT_EQ(apps.size(), 6u);
    }
}

}  // namespace
}  // namespace dsmcc_analysis
