// What `dsmcc info` measures of a stream's timing, against streams that
// `dsmcc make` paces at a known rate and repetition: bitrates and durations
// from the PCRs, module periods and the carousel's cycle, how much longer an
// incomplete capture must be, and what --watch reports as it reads. Also
// `make` itself: the stream it writes module by module is the one the
// writer builds whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/cli_support.h"
#include "writer/dsmcc_writer.h"

namespace {

using namespace dsmcc_cli_test;
using json = nlohmann::json;

class Timing : public Cli {
  protected:
    // A tree of three modules: the root's (with index.html), one file of
    // 300000 bytes, one of 200000 bytes.
    fs::path timingTree() {
        const fs::path root = tmp_ / "tree";
        writeFile(root / "index.html", "<html>timing</html>\n");
        std::string a(300000, '\0'), b(200000, '\0');
        for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>((i * 7919) >> 3);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 104729) >> 5);
        writeFile(root / "a.bin", a);
        writeFile(root / "b.bin", b);
        return root;
    }
    // Paced at 2 Mbit/s, the carousel at 500 kbit/s, the root's module twice
    // a cycle.
    const std::vector<std::string> kPaced = {"--bitrate",     "2000000",  "--carousel-bitrate",
                                             "500000",        "--repeat", "index.html=2",
                                             "--repetitions", "4"};

    fs::path make(const std::vector<std::string>& extra, const std::string& name = "made.ts") {
        const fs::path ts = tmp_ / name;
        std::vector<std::string> args = {"make", timingTree().string(), "-o", ts.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return ts;
    }
    json info(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"info", "--json"};
        all.insert(all.end(), args.begin(), args.end());
        const Result r = run(all);
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    }
    static const json* pidEntry(const json& j, unsigned pid) {
        for (const json& p : j["timing"]["pids"])
            if (p["pid"] == pid) return &p;
        return nullptr;
    }
};

TEST_F(Timing, BitratesAndModulePeriodsAgreeWithThePcrs) {
    const fs::path ts = make(kPaced);
    const json j = info({ts.string()});
    EXPECT_EQ(j["schema_version"], 1);
    const json& t = j["timing"];
    ASSERT_EQ(t["source"], "pcr") << t.dump();
    EXPECT_NEAR(t["bitrate"].get<double>(), 2000000, 2000);
    const double packets = double(fs::file_size(ts) / 188);
    EXPECT_EQ(t["packets"].get<double>(), packets);
    EXPECT_NEAR(t["duration_s"].get<double>(), packets * 1504 / 2000000, 0.01);
    const json* carousel = pidEntry(j, 0x200);
    ASSERT_NE(carousel, nullptr);
    EXPECT_NEAR((*carousel)["bitrate"].get<double>(), 500000, 5000);
    EXPECT_EQ(j["services"][0]["streams"][0]["bitrate"], (*carousel)["bitrate"]);

    // One cycle is a quarter of the carousel PID's packets, at 500 kbit/s.
    const double cycle = (*carousel)["packets"].get<double>() / 4 * 1504 / 500000;
    const json& c = j["carousels"][0];
    ASSERT_EQ(c["modules"].size(), 3u);
    for (const json& m : c["modules"]) {
        SCOPED_TRACE(m.dump());
        ASSERT_TRUE(m["complete"]);
        if (m["size"].get<unsigned>() < 4066) {  // the root's module, twice a cycle
            EXPECT_EQ(m["repetitions"], 8);
            EXPECT_NEAR(m["period_s"].get<double>(), cycle / 2, cycle * 0.05);
            // Spread over the cycle: no wait much longer than half of it.
            EXPECT_LT(m["longest_gap_s"].get<double>(), 0.6 * cycle);
        } else {
            EXPECT_EQ(m["repetitions"], 4);
            EXPECT_NEAR(m["period_s"].get<double>(), cycle, cycle * 0.01);
            EXPECT_NEAR(m["longest_gap_s"].get<double>(), cycle, cycle * 0.01);
        }
    }
    EXPECT_NEAR(c["cycle_s"].get<double>(), cycle, cycle * 0.01);
    EXPECT_FALSE(c["cycle_estimated"]);
    EXPECT_TRUE(c["more_needed_s"].is_null());
    EXPECT_NEAR(c["dsi_period_s"].get<double>(), cycle / 2, cycle * 0.2);

    // The repeated module goes between blocks of the others: a receiver
    // still gets the tree whole.
    const Result x = run({"extract", ts.string(), "-o", (tmp_ / "out").string()});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(listTree(tmp_ / "out"), listTree(tmp_ / "tree"));

    const Result text = run({"info", ts.string()});
    EXPECT_NE(text.out.find("at 2000000 bit/s (by the PCRs on PID 0x1ffe)"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("PID 0x1ffe"), std::string::npos);
    EXPECT_NE(text.out.find("null packets"), std::string::npos);
}

TEST_F(Timing, AnIncompleteCaptureSaysHowMuchLongerItMustBe) {
    const fs::path whole = make(kPaced);
    const json full = info({whole.string()});
    const double cycle = full["carousels"][0]["cycle_s"].get<double>();
    // Three quarters of the first cycle: the last module is cut short.
    const std::string bytes = readFile(whole);
    const size_t packets = static_cast<size_t>(cycle * 0.75 * 2000000 / 1504);
    const fs::path cut = tmp_ / "cut.ts";
    writeFile(cut, bytes.substr(0, packets * 188));
    const json j = info({cut.string()});
    const json& c = j["carousels"][0];
    ASSERT_FALSE(c["more_needed_s"].is_null()) << c.dump();
    EXPECT_TRUE(c["cycle_estimated"]);
    EXPECT_NEAR(c["cycle_s"].get<double>(), cycle, cycle * 0.05);
    // The module that was cut ends with the cycle: a capture of one cycle
    // holds it, one of a cycle from its first block holds it surely.
    const double needed =
        j["timing"]["duration_s"].get<double>() + c["more_needed_s"].get<double>();
    EXPECT_GT(needed, 0.95 * cycle);
    EXPECT_LT(needed, 1.8 * cycle);
    const Result text = run({"info", cut.string()});
    EXPECT_NE(text.out.find("longer would hold the rest"), std::string::npos) << text.out;
}

TEST_F(Timing, WithoutPcrsARateGivenDatesTheStream) {
    const fs::path ts = make({"--repetitions", "3"});
    const json none = info({ts.string()});
    EXPECT_TRUE(none["timing"]["source"].is_null());
    EXPECT_TRUE(none["carousels"][0]["modules"][0]["period_s"].is_null());
    EXPECT_EQ(none["carousels"][0]["modules"][0]["repetitions"], 3);

    const json j = info({"--rate", "1000000", ts.string()});
    EXPECT_EQ(j["timing"]["source"], "rate");
    EXPECT_DOUBLE_EQ(j["timing"]["bitrate"].get<double>(), 1000000);
    // Unpaced, a cycle is a third of the stream.
    const double cycle = double(fs::file_size(ts) / 188) / 3 * 1504 / 1000000;
    for (const json& m : j["carousels"][0]["modules"])
        EXPECT_NEAR(m["period_s"].get<double>(), cycle, cycle * 0.02) << m.dump();
}

TEST_F(Timing, MakeSetsVersionsAndWritesWhatTheWriterBuildsWhole) {
    const fs::path ts = make({"--module-version", "7", "--dii-version", "0x123"});
    const json j = info({ts.string()});
    for (const json& m : j["carousels"][0]["modules"]) EXPECT_EQ(m["version"], 7);
    const uint32_t tid = j["carousels"][0]["diis"][0]["transaction_id"].get<uint32_t>();
    EXPECT_EQ((tid >> 16) & 0x3FFF, 0x123u);

    // Unpaced and without --repeat, the stream is the writer's whole build
    // byte for byte, though make read the files only module by module.
    const fs::path plain = make({}, "plain.ts");
    w::Node root =
        w::directory("", {w::file("a.bin", readFile(tmp_ / "tree" / "a.bin")),
                          w::file("b.bin", readFile(tmp_ / "tree" / "b.bin")),
                          w::file("index.html", readFile(tmp_ / "tree" / "index.html"))});
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 1;
    const w::ObjectCarousel oc = w::buildObjectCarousel(root, co);
    w::TsOptions to;
    to.original_network_id = 1;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
    const w::Bytes whole = w::makeTransportStream(to, {w::TsStream{0x200, oc.cycle()}});
    EXPECT_EQ(readFile(plain), std::string(whole.begin(), whole.end()));
}

TEST_F(Timing, WatchReportsEachIntervalAndEachVersionChange) {
    // Version 0, then version 1 of every module and DII: two runs of make
    // played one after the other, as a carousel update goes by.
    const fs::path v0 = make({"--bitrate", "1000000", "--repetitions", "2"}, "v0.ts");
    const fs::path v1 = make({"--bitrate", "1000000", "--repetitions", "2", "--module-version", "1",
                              "--dii-version", "1"},
                             "v1.ts");
    const fs::path both = tmp_ / "both.ts";
    writeFile(both, readFile(v0) + readFile(v1));
    const double duration = double(fs::file_size(both) / 188) * 1504 / 1000000;

    const Result r = run({"info", "--watch", "1", both.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t reports = 0;
    for (size_t at = r.out.find("--- report at "); at != std::string::npos;
         at = r.out.find("--- report at ", at + 1))
        ++reports;
    // One a second of stream time, and the last at the end.
    EXPECT_EQ(reports, static_cast<size_t>(duration) + 1) << r.out;
    EXPECT_NE(r.out.find(": DII transactionId 0x80000002 -> 0x80010002"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": module 0x0001 version 0 -> 1"), std::string::npos);
    // The change is told when it goes by, before the reports after it.
    const size_t change = r.out.find("change at ");
    ASSERT_NE(change, std::string::npos);
    EXPECT_LT(r.out.find("--- report at "), change);
    EXPECT_NE(r.out.find("--- report at ", change), std::string::npos);

    const Result lines = run({"info", "--watch", "1", "--json", both.string()});
    ASSERT_EQ(lines.status, 0) << lines.err;
    size_t objects = 0, changes = 0;
    std::istringstream in(lines.out);
    for (std::string line; std::getline(in, line);) {
        const json j = json::parse(line);
        EXPECT_EQ(j["schema_version"], 1);
        objects += j.contains("carousels");
        changes += j.contains("change");
    }
    EXPECT_EQ(objects, reports);
    EXPECT_GE(changes, 2u);
}

}  // namespace
