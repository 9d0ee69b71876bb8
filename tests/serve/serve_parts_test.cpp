// The parts of `dsmcc serve` that decide what a request reaches and what the
// browser gets: request paths, the shim's place in a page, content types,
// the XML stream-event description and the rate from PCRs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/ts_fixture.h"
#include "tools/serve/content_types.h"
#include "tools/serve/html_pages.h"
#include "tools/serve/request_path.h"
#include "tools/serve/stream_event_xml.h"
#include "tools/serve/stream_rate.h"

namespace dsmcc_tool {
namespace serve {
namespace {

// Table-driven checks of functions that turn one input into one answer: a path into a URL or an
// HTTP status, a page into a page, XML into a list of events, packets into a bit rate. No server
// or library is started, and inputs are built in memory. The tests share the constant base URL and
// the packet builder but no mutable state, so they can run in any order. Most pair accepted input
// with input that must be refused, and check what the output holds in both cases.
const std::string kBase = "dvb://1.1.2b.17/";

// Three outcomes are told apart. 0 means the path resolved to a URL, 400 that it is malformed or
// holds an empty or dot segment, and 404 that it is well formed but cannot name an object, such as
// a /dvb/ locator with three or five numbers, or one out of range.
TEST(ServeRequestPath, NothingReachesOutsideTheCarousel) {
    struct Case {
        std::string path;
        int status;       // 0: resolved
        std::string url;  // when resolved
    };
    // Long enough to be refused as a name with 404, while a path one character over
    // kMaxRequestPath is refused with 400.
    const std::string longName(300, 'a');
    const std::vector<Case> cases = {
        {"/", 0, "dvb://1.1.2b.17/"},
        {"/index.html", 0, "dvb://1.1.2b.17/index.html"},
        {"/dir/", 0, "dvb://1.1.2b.17/dir"},
        {"/a%20b%3Fc%3D1", 0, "dvb://1.1.2b.17/a b?c=1"},
        {"/100%25.txt", 0, "dvb://1.1.2b.17/100%25.txt"},  // the library decodes it again
        {"/dvb/1.2.3.4/x/y", 0, "dvb://1.2.3.4/x/y"},
        {"/dvb/1.2.3.4/", 0, "dvb://1.2.3.4/"},
        {"/dvb", 0, "dvb://1.1.2b.17/dvb"},
        {"/..", 400, ""},
        {"/a/../index.html", 400, ""},
        {"/%2e%2e/index.html", 400, ""},
        {"/%2E%2e", 400, ""},
        {"/./index.html", 400, ""},
        {"/a%2fb", 400, ""},
        {"//index.html", 400, ""},
        {"/a//b", 400, ""},
        {"/a%00b", 400, ""},
        {"/a%", 400, ""},
        {"/a%4", 400, ""},
        {"/a%zz", 400, ""},
        {"index.html", 400, ""},
        {"", 400, ""},
        {"/" + std::string(kMaxRequestPath, 'a'), 400, ""},
        {"/" + longName, 404, ""},
        {"/dvb/1.2.3/x", 404, ""},
        {"/dvb/1.2.3.4.5/x", 404, ""},
        {"/dvb/1.2.3.100/x", 404, ""},
        {"/dvb/g.2.3.4/x", 404, ""},
        {"/dvb/%2e%2e/x", 400, ""},
    };
    for (const Case& c : cases) {
        ObjectRequest out;
        // The message is cut to 40 characters because one of the paths is longer than
        // kMaxRequestPath.
        EXPECT_EQ(resolveRequestPath(c.path, kBase, out), c.status) << c.path.substr(0, 40);
        // After a refusal the URL has no agreed value, so it is compared for resolved paths alone.
        if (c.status == 0) {
            EXPECT_EQ(out.url, c.url) << c.path;
        }
    }
    // Under a served subdirectory, "/" is the directory itself.
    ObjectRequest sub;
    // Fatal on failure, since the fields read next mean something only when the path resolved. The
    // base ends in a slash and the resulting URL does not.
    ASSERT_EQ(resolveRequestPath("/", "dvb://1.1.2b.17/app/", sub), 0);
    EXPECT_EQ(sub.url, "dvb://1.1.2b.17/app");
    EXPECT_TRUE(sub.isRoot);
}

// Paths made of the characters that matter (slashes, dots, escapes of dots,
// slashes and NUL): whatever resolves names a path under the base, or under
// a /dvb/ carousel's root, whose segments are neither empty nor dot segments.
TEST(ServeRequestPath, NoMixOfSlashesDotsAndEscapesLeavesTheCarousel) {
    const std::vector<std::string> pieces = {"/", ".", "..",  "%2e",     "%2E", "%2f", "%00",
                                             "%", "a", "dvb", "1.2.3.4", "%5c", "\\"};
    // Fixed seed of a linear congruential generator. Unsigned arithmetic wraps modulo 2^32, so
    // every run tries the same 20000 paths and a failure can be repeated.
    uint32_t x = 12345;
    size_t resolved = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string path = "/";
        // From one to seven pieces follow the leading slash.
        const int count = 1 + n % 7;
        for (int i = 0; i < count; ++i) {
            x = x * 1103515245u + 12345u;
            // The upper 16 bits are used because the low bits of such a generator repeat after
            // short periods.
            path += pieces[(x >> 16) % pieces.size()];
        }
        ObjectRequest out;
        // A refusal is always acceptable here; the property concerns the paths that resolve.
        if (resolveRequestPath(path, kBase, out) != 0) continue;
        ++resolved;
        const bool underBase = out.url.compare(0, kBase.size(), kBase) == 0;
        // A /dvb/ request names its own carousel's root: dvb://a.b.c.d/.
        const bool underDvb = !underBase && path.compare(0, 5, "/dvb/") == 0 &&
                              out.url.compare(0, 6, "dvb://") == 0 &&
                              out.url.find('/', 6) != std::string::npos;
        ASSERT_TRUE(underBase || underDvb) << path << " -> " << out.url;
        const std::string rest =
            out.url.substr(underBase ? kBase.size() : out.url.find('/', 6) + 1);
        size_t start = 0;
        // An empty rest is the root itself and has no segments to check. The string does not
        // change inside the loop, so the way out is the break after the last segment.
        while (!rest.empty()) {
            const size_t slash = rest.find('/', start);
            // Without a further slash the count is npos minus start, which substr clamps to the
            // end of the string.
            const std::string segment = rest.substr(start, slash - start);
            // Two slashes in a row give an empty segment, and so does a trailing slash, so a
            // resolved URL may end in neither.
            ASSERT_FALSE(segment.empty() || segment == "." || segment == "..")
                << path << " -> " << out.url;
            ASSERT_EQ(segment.find('\0'), std::string::npos) << path;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    // Keeps the test from passing emptily if the resolver were to refuse everything.
    EXPECT_GT(resolved, 100u);  // the mix also holds paths that are fine
}

// The flag of percentDecode turns plus into a space, as query strings need. The flag of
// percentEncode decides whether a slash stays as it is or becomes %2F. An escaped NUL makes
// decoding fail.
TEST(ServeRequestPath, QueryValuesDecodeWithPlusAsSpace) {
    std::string out;
    EXPECT_TRUE(percentDecode("dvb%3A%2F%2F1.1.1.1%2Fa+b", true, out));
    EXPECT_EQ(out, "dvb://1.1.1.1/a b");
    EXPECT_FALSE(percentDecode("a%00", true, out));
    EXPECT_EQ(percentEncode("a b/c?d", true), "a%20b/c%3Fd");
    EXPECT_EQ(percentEncode("a b/c", false), "a%20b%2Fc");
}

TEST(ServePages, TheShimComesBeforeEveryOtherScript) {
    // Spelled out here rather than taken from the page code, so a change of the markup shows up as
    // a failure.
    const std::string tag =
        std::string("<script type=\"text/javascript\" src=\"") + kShimPath + "\"></script>";
    struct Case {
        std::string page, expected;
    };
    const std::vector<Case> cases = {
        {"<html><head><script src=a.js></script></head></html>",
         "<html><head>" + tag + "<script src=a.js></script></head></html>"},
        {"<?xml version=\"1.0\"?>\n<HTML xmlns=\"x\">\n<HEAD profile=\"p\">\n<title>",
         "<?xml version=\"1.0\"?>\n<HTML xmlns=\"x\">\n<HEAD profile=\"p\">" + tag + "\n<title>"},
        // <header> is not <head>; a <head> in a comment does not count.
        {"<html><!-- <head> --><header></header><script></script>",
         "<html>" + tag + "<!-- <head> --><header></header><script></script>"},
        {"<!DOCTYPE html><script>x()</script>", "<!DOCTYPE html>" + tag + "<script>x()</script>"},
        {"plain", tag + "plain"},
        {"", tag},
    };
    // The tag goes right after the opening head tag, attributes included. Without one it follows
    // the html tag, then the doctype, and failing those it starts the page, so even an empty page
    // yields the tag alone.
    for (const Case& c : cases) EXPECT_EQ(insertShim(c.page), c.expected) << c.page;
}

TEST(ServePages, DirectoryLinksAreEscaped) {
    // Names need two escapings: percent-encoding in the link target and HTML entities in the
    // visible text. The quote in the second name therefore appears as %22 in one place and as
    // &quot; in the other.
    const std::string page =
        directoryPage("dvb://1.1.1.1/<x>", {"a b.html", "q?x=\"1\"", ""}, true);
    EXPECT_NE(page.find("<a href=\"../\">"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"a%20b.html\">a b.html</a>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"q%3Fx%3D%221%22\">q?x=&quot;1&quot;</a>"), std::string::npos);
    EXPECT_NE(page.find("<title>dvb://1.1.1.1/&lt;x&gt;</title>"), std::string::npos);
    // Searches the whole page, so the raw URL may not turn up outside the title either.
    EXPECT_EQ(page.find("<x>"), std::string::npos);
}

TEST(ServeContentTypes, BroadcastTypesRenderAndOthersGoByExtension) {
    // The first two fields are the input: the type the library reports and the object's name. The
    // original type is expected to be filled just where a broadcast type was replaced by
    // text/html.
    struct Case {
        std::string library, name, type, original;
        bool html;
    };
    // A usable library type wins over the extension, so a.html reported as image/png stays an
    // image. An empty type or one without a slash falls back to the extension, compared without
    // regard to case, and then to application/octet-stream.
    const std::vector<Case> cases = {
        {"application/vnd.hbbtv.xhtml+xml", "a.bin", "text/html; charset=utf-8",
         "application/vnd.hbbtv.xhtml+xml", true},
        {"Application/CE-HTML+XML; charset=x", "a", "text/html; charset=utf-8",
         "Application/CE-HTML+XML; charset=x", true},
        {"image/png", "a.html", "image/png", "", false},
        {"text/html", "a", "text/html", "", true},
        {"", "index.HTML", "text/html; charset=utf-8", "", true},
        {"", "base.css", "text/css", "", false},
        {"", "app.js", "text/javascript", "", false},
        {"", "logo.png", "image/png", "", false},
        {"garbage", "logo.png", "image/png", "", false},
        {"", "noextension", "application/octet-stream", "", false},
        {"", "trailingdot.", "application/octet-stream", "", false},
    };
    for (const Case& c : cases) {
        const ContentType t = contentTypeFor(c.library, c.name);
        EXPECT_EQ(t.type, c.type) << c.library << " " << c.name;
        EXPECT_EQ(t.original, c.original) << c.library << " " << c.name;
        EXPECT_EQ(t.html, c.html) << c.library << " " << c.name;
    }
}

TEST(ServeStreamEventXml, ReadsTheDescriptionAndRefusesWhatIsNotOne) {
    // Covers decimal and 0x numbers, two events under one object, and a second object whose tag
    // must not be mixed up with the first. 0xFFFF is the largest event id that fits 16 bits.
    const std::string good =
        "<?xml version=\"1.0\"?><dsmcc xmlns=\"urn:dvb:mis:dsmcc:2009\">"
        "<dsmcc_object component_tag=\"0x14\">"
        "<stream_event stream_event_id=\"11\" stream_event_name=\"start\"/>"
        "<stream_event stream_event_id=\"0xFFFF\" stream_event_name=\"end\"/>"
        "</dsmcc_object>"
        "<dsmcc_object component_tag=\"3\"><stream_event stream_event_id=\"1\" "
        "stream_event_name=\"x\"/></dsmcc_object></dsmcc>";
    std::vector<XmlStreamEvent> events;
    ASSERT_TRUE(readStreamEventXml(good, events));
    // Must stop the test on a mismatch, because the elements are indexed next.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].componentTag, 0x14);
    EXPECT_EQ(events[0].eventId, 11);
    EXPECT_EQ(events[0].name, "start");
    EXPECT_EQ(events[1].eventId, 0xFFFF);
    EXPECT_EQ(events[2].componentTag, 3);

    // The numeric cases sit just past the limits: 256 does not fit a one-byte component tag, 65536
    // does not fit a 16-bit event id, and -1 is below both ranges.
    const std::vector<std::string> bad = {
        "",
        "not xml",
        "<dsmcc xmlns=\"urn:dvb:mis:dsmcc:2009\"><dsmcc_object component_tag=\"1\">",  // cut short
        "<dsmcc><dsmcc_object component_tag=\"1\"><stream_event stream_event_id=\"1\" "
        "stream_event_name=\"x\"/></dsmcc_object></dsmcc>",  // no namespace
        "<dsmcc xmlns=\"urn:dvb:mis:dsmcc:2009\"><dsmcc_object component_tag=\"256\">"
        "<stream_event stream_event_id=\"1\" stream_event_name=\"x\"/></dsmcc_object></dsmcc>",
        "<dsmcc xmlns=\"urn:dvb:mis:dsmcc:2009\"><dsmcc_object component_tag=\"1\">"
        "<stream_event stream_event_id=\"65536\" stream_event_name=\"x\"/></dsmcc_object></dsmcc>",
        "<dsmcc xmlns=\"urn:dvb:mis:dsmcc:2009\"><dsmcc_object component_tag=\"1\">"
        "<stream_event stream_event_name=\"x\"/></dsmcc_object></dsmcc>",
        "<dsmcc xmlns=\"urn:dvb:mis:dsmcc:2009\"><dsmcc_object component_tag=\"-1\">"
        "<stream_event stream_event_id=\"1\" stream_event_name=\"x\"/></dsmcc_object></dsmcc>",
    };
    for (const std::string& b : bad) {
        // Starts each round with one entry, so the emptiness check proves that a refused document
        // clears the list instead of leaving old events in it.
        events.assign(1, XmlStreamEvent());
        EXPECT_FALSE(readStreamEventXml(b, events)) << b;
        EXPECT_TRUE(events.empty()) << b;
    }
}

// 188-byte packets on `pid`, a PCR (in 27 MHz ticks) in those of pcrs.
std::vector<uint8_t> packets(size_t count, uint16_t pid,
                             const std::vector<std::pair<size_t, uint64_t>>& pcrs) {
    // Filling with 0xFF first means that the bytes not set below read as stuffing.
    std::vector<uint8_t> out(count * 188, 0xFF);
    for (size_t i = 0; i < count; ++i) {
        uint8_t* p = &out[i * 188];
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>(pid >> 8);
        p[2] = static_cast<uint8_t>(pid);
        p[3] = 0x10;  // payload only
        for (const auto& pcr : pcrs) {
            // The first member of a pair is the packet index and the second the PCR value.
            if (pcr.first != i) continue;
            p[3] = 0x30;  // adaptation field and payload
            // One flags byte plus the six bytes of the PCR, which therefore starts at offset 6.
            p[4] = 7;     // adaptation_field_length
            p[5] = 0x10;  // PCR_flag
            ts_fixture::putPcr(&p[6], pcr.second);
        }
    }
    return out;
}

TEST(ServeStreamRate, FromTheFirstAndLastPcrOfThePidWithMost) {
    // 1000 packets between PCRs 0.1 s apart: 188 * 8 * 1000 / 0.1 bit/s.
    std::vector<uint8_t> ts =
        packets(1001, 0x100, {{0, 27000000}, {500, 28350000}, {1000, 29700000}});
    // This PID has two PCRs against three on 0x100, and their distance of one tick would give a
    // wildly different rate if it were chosen.
    const std::vector<uint8_t> other = packets(3, 0x101, {{0, 5}, {2, 6}});
    ts.insert(ts.end(), other.begin(), other.end());
    // The PCRs differ by 2,700,000 ticks, which is 0.1 s. In that time pass 1000 * 188 * 8 =
    // 1,504,000 bits, hence 15,040,000 bit/s.
    EXPECT_EQ(bitRateFromPcrs(ts.data(), ts.size()), 15040000u);
    // A PCR with a non-zero extension counts in 27 MHz units.
    const std::vector<uint8_t> ext = packets(101, 0x100, {{0, 299}, {100, 299 + 2700000}});
    // A PCR is base * 300 + extension, and 299 is the largest extension. The second value,
    // 2,700,299, is base 9000 with extension 299. 100 packets in 0.1 s make 1,504,000 bit/s.
    EXPECT_EQ(bitRateFromPcrs(ext.data(), ext.size()), 1504000u);

    const std::vector<std::vector<uint8_t>> none = {
        packets(10, 0x100, {}),                      // no PCR
        packets(10, 0x100, {{3, 1000}}),             // one
        packets(10, 0x100, {{1, 1000}, {5, 900}}),   // backwards
        packets(2, 0x100, {{0, 0}, {1, 27000000}}),  // 1504 bit/s: absurd
    };
    // Zero stands for "no usable rate", so a caller has to handle it before dividing by it or
    // pacing with it.
    for (const auto& n : none) EXPECT_EQ(bitRateFromPcrs(n.data(), n.size()), 0u);
    // Cut short: a PCR in the bytes of an unfinished packet is not read.
    std::vector<uint8_t> cut = packets(2, 0x100, {{0, 0}, {1, 2700}});
    // Leaves 196 bytes: one whole packet, then a header, the adaptation field's first two bytes
    // and two of the six PCR bytes. Uncut, the pair would give 1504 bits in 2700 ticks, or
    // 15,040,000 bit/s, so the expected zero comes from the cut.
    cut.resize(188 + 8);
    EXPECT_EQ(bitRateFromPcrs(cut.data(), cut.size()), 0u);
}

}  // namespace
}  // namespace serve
}  // namespace dsmcc_tool
