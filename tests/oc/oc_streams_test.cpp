// oc_streams_test.cpp - real carousels: the DSM-CC sections of the carousel
// PID of each capture go to one handle with downloadAll 1; the carousel must
// be downloaded completely and every object listed by the independent
// decoder must resolve with its size and SHA-256.
#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "carousel/oc/DSMCC_OC_Filesystem.h"
#include "tests/oc/oc_support.h"
#include "tests/support/streams.h"

using namespace octest;

namespace {

using dsmcc_test::CapturedSection;
using dsmcc_test::ExpectedObject;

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

bool IsDsmcc(const CapturedSection& s) {
    return !s.bytes.empty() && (s.bytes[0] == 0x3B || s.bytes[0] == 0x3C);
}

// The messageId of a DSM-CC control section (table 0x3B); 0 for others.
uint16_t ControlMessageId(const CapturedSection& s) {
    if (s.bytes.size() < 12 || s.bytes[0] != 0x3B) return 0;
    return static_cast<uint16_t>(s.bytes[10] << 8 | s.bytes[11]);
}

void FeedPid(Carousel& c, const std::vector<CapturedSection>& sections, uint16_t pid) {
    for (const CapturedSection& s : sections) {
        if (s.pid == pid && IsDsmcc(s)) c.Feed(s.bytes);
    }
}

// Points the filesystem view at a carousel for the guard's lifetime (declare
// it after the carousel, so the view is cleared before the handle goes).
class FilesystemView {
  public:
    explicit FilesystemView(DSMCCOC_CAROUSEL* carousel) {
        DSMCC_OC_Filesystem_SetCarousel(carousel);
    }
    ~FilesystemView() { DSMCC_OC_Filesystem_SetCarousel(nullptr); }
    FilesystemView(const FilesystemView&) = delete;
    FilesystemView& operator=(const FilesystemView&) = delete;
};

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
    const std::string name = cap.name;
    REQUIRE_STREAM(name + ".sections");
    REQUIRE_STREAM(name + ".files.txt");
    const std::vector<CapturedSection> sections = dsmcc_test::loadSections(name);
    ASSERT_FALSE(sections.empty());
    const std::vector<ExpectedObject> expected = dsmcc_test::loadExpectedObjects(name);
    ASSERT_FALSE(expected.empty());

    Carousel c(cap.carouselId, 1);
    FeedPid(c, sections, cap.pid);
    // A capture of exactly one cycle (mhp-tutorial) begins somewhere inside
    // it: blocks that went by before their DII was known are taken from the
    // next repetition, as a receiver would.
    if (c.state() != DSMCCOCDL_MOUNTED_DOWNLOADED) FeedPid(c, sections, cap.pid);
    ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());

    int key = 0;
    const FilesystemView view(c.h());
    for (const ExpectedObject& object : expected) {
        SCOPED_TRACE(object.path);
        const std::string request =
            object.directory ? object.path.substr(0, object.path.size() - 1) : object.path;
        std::vector<Report> got = c.Request(request, &key, 1);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, got[0].state);
        if (object.streamEvent) {
            EXPECT_EQ(BIOP_KIND_STE, got[0].kind);
            continue;
        }
        if (object.directory) {
            EXPECT_EQ(BIOP_KIND_DIR, got[0].kind);
            continue;
        }
        EXPECT_EQ(BIOP_KIND_FIL, got[0].kind);
        EXPECT_EQ(object.size, got[0].length);
        EXPECT_EQ(object.sha256, Sha256(got[0].data));
        EXPECT_EQ(1, DSMCC_OC_Filesystem_IsObjectAvailable(object.path.c_str()));
        DSMCCOC_CancelObjectRequest(c.h(), request.c_str(), &key);
    }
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
    REQUIRE_STREAM("hbbtv-stream-events.sections");
    const std::vector<CapturedSection> sections = dsmcc_test::loadSections("hbbtv-stream-events");
    ASSERT_FALSE(sections.empty());
    Carousel c(0x0C, 1);
    FeedPid(c, sections, 0x138E);
    const FilesystemView view(c.h());
    STREAMEVENTINFO events[256];
    uint32_t capacity = 256;
    uint16_t programTag = 0, eventTag = 0;
    ASSERT_EQ(1, DSMCC_OC_Filesystem_ProcessStreamEventMsg("DSM://sevent", &programTag, &eventTag,
                                                           events, &capacity));
    ASSERT_EQ(1u, capacity);
    EXPECT_STREQ("testevent", events[0].eventName);
    EXPECT_EQ(1, events[0].eventId);
    EXPECT_EQ(0x0013, eventTag);
}

// A capture whose carousels never complete: no carousel PID claims to be
// downloaded and nothing breaks. A PID that carries both a DSI and a DII
// gets as far as waiting for its service gateway's module, with the
// gateway's DII stored; a PID without a DII never gets there.
TEST(RealCarouselPartial, IncompleteCarouselsWait) {
    ResetLock();
    REQUIRE_STREAM("rai-mux-partial.sections");
    const std::vector<CapturedSection> sections = dsmcc_test::loadSections("rai-mux-partial");
    struct Carried {
        bool dsi = false;
        bool dii = false;
    };
    std::map<uint16_t, Carried> pids;
    for (const CapturedSection& s : sections) {
        if (!IsDsmcc(s)) continue;
        Carried& carried = pids[s.pid];
        carried.dsi |= ControlMessageId(s) == DSMCC_MSG_DSI;
        carried.dii |= ControlMessageId(s) == DSMCC_MSG_DII;
    }
    ASSERT_FALSE(pids.empty());
    size_t withDsiAndDii = 0;
    for (const auto& [pid, carried] : pids) {
        SCOPED_TRACE(testing::Message() << "PID 0x" << std::hex << pid);
        Carousel c(0xFFFFFFFF, 1);
        FeedPid(c, sections, pid);
        FeedPid(c, sections, pid);
        EXPECT_NE(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
        if (carried.dsi && carried.dii) {
            ++withDsiAndDii;
            EXPECT_NE(std::find(c.states.begin(), c.states.end(), DSMCCOCDL_WAITFORSRGMODULE),
                      c.states.end());
            EXPECT_GE(c.state(), static_cast<uint32_t>(DSMCCOCDL_WAITFORSRGMODULE));
            // The gateway's DII: same identification (TR 101 202 4.7.5,
            // transactionId bits 15..1) as the DII named by the gateway's IOR.
            const uint32_t srgIdentification = (c.h()->oc.srgAddress.transactionId >> 1) & 0x7FFF;
            const DSMCCDC_HANDLE* dc = c.dc();
            ASSERT_GT(dc->diiCount, 0u);
            bool stored = false;
            for (uint32_t i = 0; i < dc->diiCount; ++i) {
                stored |= dc->diiTable[i].section != nullptr &&
                          ((dc->diiTable[i].transactionId >> 1) & 0x7FFF) == srgIdentification;
            }
            EXPECT_TRUE(stored) << "the service gateway's DII is not stored";
        } else {
            EXPECT_LT(c.state(), static_cast<uint32_t>(DSMCCOCDL_WAITFORSRGMODULE));
        }
        int key = 0;
        c.Request("index.html", &key, 0);
    }
    EXPECT_GT(withDsiAndDii, 0u) << "no PID of the capture carries a DSI and a DII";
    EXPECT_EQ(0u, Lock().recursiveAttempts);
}
