// `dsmcc events --all`: every stream event of a PID without naming one, and
// the time in the stream that every event line carries beside its packet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/streams.h"
#include "tests/tools/cli_support.h"

namespace {

using namespace dsmcc_cli_test;
using json = nlohmann::json;

std::vector<json> lines(const std::string& out) {
    std::vector<json> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(json::parse(line));
    return v;
}

class Events : public Cli {
  protected:
    // A paced stream (1 Mbit/s, PCRs) whose stream-event PID 0x201 carries
    // event ids 1, 2 and 3 each cycle, of which a subscriber by name knows
    // only id 1.
    fs::path stream() {
        const fs::path tree = tmp_ / "tree", manifest = tmp_ / "manifest.json",
                       ts = tmp_ / "events.ts";
        writeFile(tree / "index.html", "<html>events</html>\n");
        writeFile(tree / "filler.bin", std::string(30000, 'f'));  // a cycle of some PCRs
        writeFile(manifest, R"({"stream_events": [{
            "path": "ev", "pid": 513, "component_tag": 2,
            "events": [{"name": "one", "id": 1}],
            "send": [{"id": 1, "version": 1, "text": "one"},
                     {"id": 2, "version": 1, "text": "two"},
                     {"id": 3, "version": 2, "hex": "CAFE"}]}]})");
        const Result r = run({"make", tree.string(), "-o", ts.string(), "--manifest",
                              manifest.string(), "--bitrate", "1000000", "--repetitions", "3"});
        EXPECT_EQ(r.status, 0) << r.err;
        return ts;
    }
};

TEST_F(Events, AllPrintsEveryEventOfThePidWithItsTime) {
    const fs::path ts = stream();
    const Result r = run({"events", ts.string(), "--pid", "0x201", "--all", "--timeout", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> got = lines(r.out);
    // One line per change of an event id's version byte or data: the
    // repetitions of the cycle add none.
    ASSERT_EQ(got.size(), 3u) << r.out;
    const std::vector<std::pair<int, std::string>> want = {
        {1, "6F6E65"}, {2, "74776F"}, {3, "CAFE"}};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i].dump());
        EXPECT_EQ(got[i]["schema_version"], 1);
        EXPECT_EQ(got[i]["pid"], 0x201);
        EXPECT_EQ(got[i]["event_id"], want[i].first);
        EXPECT_EQ(got[i]["data"], want[i].second);
        EXPECT_TRUE(got[i]["name"].is_null());
        // Seconds from the first PCR, for the packet the line names.
        const double expected = got[i]["packet"].get<double>() * 1504 / 1000000;
        EXPECT_NEAR(got[i]["time_s"].get<double>(), expected, 0.001);
    }
    EXPECT_EQ(got[0]["text"], "one");
    EXPECT_EQ((got[1]["version_byte"].get<int>() >> 1) & 0x1F, 1);
    EXPECT_EQ((got[2]["version_byte"].get<int>() >> 1) & 0x1F, 2);

    // A subscription by name sees only the id it names; its lines carry the
    // time too.
    const Result named = run({"events", ts.string(), "dvb://1.1.1.1/ev", "one", "--count", "1"});
    ASSERT_EQ(named.status, 0) << named.err;
    const std::vector<json> one = lines(named.out);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]["event_id"], 1);
    EXPECT_EQ(one[0]["schema_version"], 1);
    EXPECT_NEAR(one[0]["time_s"].get<double>(), one[0]["packet"].get<double>() * 1504 / 1000000,
                0.001);

    const Result counted = run({"events", ts.string(), "--pid", "0x201", "--all", "--count", "2"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(lines(counted.out).size(), 2u);
    EXPECT_EQ(run({"events", ts.string(), "--all"}).status, 2);  // which PID?
}

TEST_F(Events, AllOnARealPidMatchesItsListing) {
    REQUIRE_STREAM("stream-events-only.ts");
    const fs::path dir = DSMCC_STREAMS_DIR;
    const Result r = run({"events", (dir / "stream-events-only.ts").string(), "--pid", "0x0FA2",
                          "--all", "--timeout", "20"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<json> want;
    std::ifstream in(dir / "stream-events-only.events.jsonl");
    for (std::string line; std::getline(in, line);) want.push_back(json::parse(line));
    const std::vector<json> got = lines(r.out);
    ASSERT_EQ(got.size(), want.size()) << r.out;
    for (size_t i = 0; i < got.size(); ++i)
        for (const char* key : {"pid", "event_id", "version_byte", "data", "text"})
            EXPECT_EQ(got[i][key], want[i][key]) << key << " of line " << i;
}

}  // namespace
