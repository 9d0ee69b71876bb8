// oc_streams_test.cpp - real carousels: the DSM-CC sections of the carousel
// PID of each capture go to one handle with downloadAll 1; the carousel must
// be downloaded completely and every object listed by the independent
// decoder must resolve with its size and SHA-256.
#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "carousel/oc/DSMCC_OC_Filesystem.h"
#include "tests/oc/oc_support.h"

using namespace octest;

namespace {

struct Section {
    uint16_t pid;
    Bytes bytes;
};

bool ReadSections(const std::string& path, std::vector<Section>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = 0;
    while (all.size() - p >= 4) {
        uint16_t pid = static_cast<uint16_t>((all[p] << 8) | all[p + 1]);
        size_t length = (all[p + 2] << 8) | all[p + 3];
        p += 4;
        if (length > all.size() - p) return false;
        out->push_back({pid, Bytes(all.begin() + static_cast<long>(p),
                                   all.begin() + static_cast<long>(p + length))});
        p += length;
    }
    return p == all.size();
}

std::string Sha256(const Bytes& data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), data.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof(digest), digest);
    std::string hex;
    char b[3];
    for (uint8_t d : digest) {
        std::snprintf(b, sizeof(b), "%02x", d);
        hex += b;
    }
    return hex;
}

std::string StreamsDir() { return DSMCC_STREAMS_DIR; }

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

void FeedPid(Carousel& c, const std::vector<Section>& sections, uint16_t pid) {
    for (const Section& s : sections) {
        if (s.pid != pid || s.bytes.empty()) continue;
        if (s.bytes[0] == 0x3B || s.bytes[0] == 0x3C) c.Feed(s.bytes);
    }
}

struct Capture {
    const char* name;
    uint16_t pid;
    uint32_t carouselId;
};

class RealCarousel : public ::testing::TestWithParam<Capture> {
  protected:
    void SetUp() override { ResetLock(); }
    void TearDown() override { EXPECT_EQ(0u, Lock().recursiveAttempts); }
};

}  // namespace

TEST_P(RealCarousel, DownloadsAndResolvesEveryListedObject) {
    const Capture& cap = GetParam();
    std::string base = StreamsDir() + "/" + cap.name;
    if (!Exists(base + ".sections")) GTEST_SKIP() << "no capture at " << base << ".sections";
    std::vector<Section> sections;
    ASSERT_TRUE(ReadSections(base + ".sections", &sections));

    Carousel c(cap.carouselId, 1);
    FeedPid(c, sections, cap.pid);
    // A capture of exactly one cycle (mhp-tutorial) begins somewhere inside
    // it: blocks that went by before their DII was known are taken from the
    // next repetition, as a receiver would.
    if (c.state() != DSMCCOCDL_MOUNTED_DOWNLOADED) FeedPid(c, sections, cap.pid);
    ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());

    std::ifstream list(base + ".files.txt");
    ASSERT_TRUE(list.good());
    std::string line;
    int key = 0;
    size_t objects = 0;
    DSMCC_OC_Filesystem_SetCarousel(c.h());
    while (std::getline(list, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string path, size, sha;
        std::getline(fields, path, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, sha, '\t');
        SCOPED_TRACE(path);
        bool isDir = !path.empty() && path.back() == '/';
        std::string request = isDir ? path.substr(0, path.size() - 1) : path;
        std::vector<Report> got = c.Request(request, &key, 1);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, got[0].state);
        ++objects;
        if (size == "<ste>") {
            EXPECT_EQ(BIOP_KIND_STE, got[0].kind);
            continue;
        }
        if (isDir) {
            EXPECT_EQ(BIOP_KIND_DIR, got[0].kind);
            continue;
        }
        EXPECT_EQ(BIOP_KIND_FIL, got[0].kind);
        EXPECT_EQ(std::stoul(size), got[0].length);
        EXPECT_EQ(sha, Sha256(got[0].data));
        EXPECT_EQ(1, DSMCC_OC_Filesystem_IsObjectAvailable(path.c_str()));
        DSMCCOC_CancelObjectRequest(c.h(), request.c_str(), &key);
    }
    DSMCC_OC_Filesystem_SetCarousel(nullptr);
    EXPECT_GT(objects, 0u);
}

INSTANTIATE_TEST_SUITE_P(Captures, RealCarousel,
                         ::testing::Values(Capture{"hbbtv-stream-events", 0x138E, 0x0C},
                                           Capture{"mhp-tutorial", 0x07D3, 0x01}),
                         [](const ::testing::TestParamInfo<Capture>& i) {
                             std::string n = i.param.name;
                             for (char& ch : n) {
                                 if (ch == '-') ch = '_';
                             }
                             return n;
                         });

// The stream-event object of the HbbTV capture: one event "testevent" with
// id 1, its STR_EVENT_USE tap naming association tag 0x0013.
TEST(RealCarouselEvents, StreamEventObject) {
    ResetLock();
    std::string base = StreamsDir() + "/hbbtv-stream-events";
    if (!Exists(base + ".sections")) GTEST_SKIP() << "no capture at " << base << ".sections";
    std::vector<Section> sections;
    ASSERT_TRUE(ReadSections(base + ".sections", &sections));
    Carousel c(0x0C, 1);
    FeedPid(c, sections, 0x138E);
    DSMCC_OC_Filesystem_SetCarousel(c.h());
    STREAMEVENTINFO events[256];
    uint32_t capacity = 256;
    uint16_t programTag = 0, eventTag = 0;
    ASSERT_EQ(1, DSMCC_OC_Filesystem_ProcessStreamEventMsg("DSM://sevent", &programTag, &eventTag,
                                                           events, &capacity));
    DSMCC_OC_Filesystem_SetCarousel(nullptr);
    ASSERT_EQ(1u, capacity);
    EXPECT_STREQ("testevent", events[0].eventName);
    EXPECT_EQ(1, events[0].eventId);
    EXPECT_EQ(0x0013, eventTag);
}

// A capture whose carousels never complete: every carousel PID waits, none
// claims to be downloaded, nothing breaks.
TEST(RealCarouselPartial, IncompleteCarouselsWait) {
    ResetLock();
    std::string base = StreamsDir() + "/rai-mux-partial";
    if (!Exists(base + ".sections")) GTEST_SKIP() << "no capture at " << base << ".sections";
    std::vector<Section> sections;
    ASSERT_TRUE(ReadSections(base + ".sections", &sections));
    std::map<uint16_t, int> pids;
    for (const Section& s : sections) {
        if (!s.bytes.empty() && (s.bytes[0] == 0x3B || s.bytes[0] == 0x3C)) ++pids[s.pid];
    }
    ASSERT_FALSE(pids.empty());
    for (const auto& p : pids) {
        Carousel c(0xFFFFFFFF, 1);
        FeedPid(c, sections, p.first);
        FeedPid(c, sections, p.first);
        EXPECT_NE(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state()) << "PID " << p.first;
        int key = 0;
        c.Request("index.html", &key, 0);
    }
    EXPECT_EQ(0u, Lock().recursiveAttempts);
}
