// Dispatch of stream events by one subscription: the fingerprint that lets a
// repeated section through once, the hex and text forms of the private data,
// and the "error" record that ends a subscription.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "stream_event/stream_event.h"

namespace {

// Drives single subscription objects directly, with no sections or filters, and observes them
// through the C event sink that the library calls. The sink copies each record into a shared list
// and frees it, and the tests then compare the list with what was dispatched. The fixture empties
// that list before each test, and a test that loops over cases empties it again itself. Events are
// expected in the list as soon as the dispatch call returns, so there is no waiting.
struct Sent {
    int type;
    void* handle;
    void* listener;
    std::string name, data, text, status;
    void* videoId;
};
// Global because the sink is a plain C function whose arguments carry no pointer to the test.
std::vector<Sent> g_sent;

}  // namespace

// The event sink of this test: records and releases what the library hands over.
extern "C" int vorna_hbbtv_send_event(int type, void* payload) {
    auto* record = static_cast<DsmccEventRecord*>(payload);
    // The strings are copied before anything is freed. All four must be non-null, since a
    // std::string cannot be built from a null pointer; an absent value has to arrive as an empty
    // string.
    g_sent.push_back({type, record->handle, record->listener, record->name, record->data,
                      record->text, record->status, record->videoId});
    // The receiver owns the record and its four strings. The handle, listener and video pointers
    // are only passed through and must not be freed.
    free(record->name);
    free(record->data);
    free(record->text);
    free(record->status);
    free(record);
    return 0;
}

namespace {

using VornaHbbTV::VornaStreamEvent;
using VornaHbbTV::VornaStreamEventInfo;

// Only the addresses matter: they serve as distinct identities to compare, and the values are not
// read.
int listenerA, listenerB, video;

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override { g_sent.clear(); }
};

TEST_F(DispatchTest, TriggerCarriesEveryByteAsHexAndTheTextUpToItsFirstZero) {
    struct Case {
        std::string data;
        const char* hex;
        const char* text;
    } cases[] = {
        {"ABCD", "41424344", "ABCD"},
        {std::string("A\0B", 3), "410042", "A"},
        {std::string("\0\0\x01", 3), "000001", ""},
        {"\xC3\xA9", "C3A9", "\xC3\xA9"},
        {"\x01\x7F\x80\xFF", "017F80FF", "\x01\x7F\x80\xFF"},
        {"", "", ""},
    };
    // Cases with embedded zeros give their length explicitly, because a plain literal would end at
    // the first zero. The last case shows that empty data still produces an event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        g_sent.clear();
        // A new subscription for each case, so the fingerprint of the previous case cannot
        // suppress this one.
        VornaStreamEvent subscription("go", nullptr, &listenerA, &video);
        subscription.dispatchEvent(static_cast<char>(0xC1), c.data);
        ASSERT_EQ(g_sent.size(), 1u);
        const Sent& e = g_sent[0];
        EXPECT_EQ(e.type, DSMCC_EVENT_STREAM_EVENT);
        EXPECT_EQ(e.handle, nullptr);
        EXPECT_EQ(e.listener, &listenerA);
        EXPECT_EQ(e.videoId, &video);
        EXPECT_EQ(e.name, "go");
        EXPECT_EQ(e.data, c.hex);
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.status, "trigger");
    }
}

TEST_F(DispatchTest, OnlyANewVersionByteOrNewDataDispatchesAgain) {
    VornaStreamEvent subscription("go", nullptr, &listenerA, &video);
    // The casts are needed because 0xC1 and 0xC3 do not fit a char where that type is signed.
    const char v1 = static_cast<char>(0xC1), v2 = static_cast<char>(0xC3);
    subscription.dispatchEvent(v1, "ABCD");
    subscription.dispatchEvent(v1, "ABCD");  // repetition
    EXPECT_EQ(g_sent.size(), 1u);
    subscription.dispatchEvent(v2, "ABCD");
    EXPECT_EQ(g_sent.size(), 2u);
    // Same version byte, different data: either one changing is enough.
    subscription.dispatchEvent(v2, "ABCE");
    EXPECT_EQ(g_sent.size(), 3u);
    // The fingerprint remembers just the last event, not a history, so an older one counts as new.
    subscription.dispatchEvent(v1, "ABCD");  // back to an earlier event: new again
    ASSERT_EQ(g_sent.size(), 4u);
    EXPECT_EQ(g_sent[3].data, "41424344");
    // Binary data differing only after a zero byte: two events, and a
    // repetition of either is still one.
    subscription.dispatchEvent(v1, std::string("AB\0\x01", 4));
    // Guards against comparing the data as a C string, which would see "AB" both times and drop
    // this event.
    subscription.dispatchEvent(v1, std::string("AB\0\x02", 4));
    subscription.dispatchEvent(v1, std::string("AB\0\x02", 4));
    ASSERT_EQ(g_sent.size(), 6u);
    EXPECT_EQ(g_sent[4].data, "41420001");
    EXPECT_EQ(g_sent[5].data, "41420002");
    EXPECT_EQ(g_sent[5].text, "AB");
}

TEST_F(DispatchTest, EachSubscriptionKeepsItsOwnFingerprint) {
    VornaStreamEvent a("go", nullptr, &listenerA, nullptr);
    VornaStreamEvent b("go", nullptr, &listenerB, nullptr);
    // Six calls, two events. A fingerprint shared between the two would let the first through and
    // silence the second.
    for (int repeat = 0; repeat < 3; ++repeat) {
        a.dispatchEvent(1, "x");
        b.dispatchEvent(1, "x");
    }
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[0].listener, &listenerA);
    EXPECT_EQ(g_sent[1].listener, &listenerB);
}

TEST_F(DispatchTest, ErrorEventEndsASubscriptionAndLeavesTheFingerprint) {
    VornaStreamEvent subscription("stop", nullptr, &listenerA, &video);
    subscription.dispatchEvent(1, "x");
    subscription.dispatchErrorEvent();
    // Were the error event to reset the fingerprint, this repetition would add a third record.
    subscription.dispatchEvent(1, "x");  // still the last event dispatched
    ASSERT_EQ(g_sent.size(), 2u);
    const Sent& e = g_sent[1];
    EXPECT_EQ(e.type, DSMCC_EVENT_STREAM_EVENT);
    EXPECT_EQ(e.listener, &listenerA);
    EXPECT_EQ(e.videoId, &video);
    EXPECT_EQ(e.name, "stop");
    EXPECT_EQ(e.data, "");
    EXPECT_EQ(e.text, "");
    EXPECT_EQ(e.status, "error");
}

TEST_F(DispatchTest, ANullListenerNeverProducesAnEvent) {
    VornaStreamEvent subscription("go", nullptr, nullptr, &video);
    subscription.dispatchEvent(1, "x");
    // Differs from the first call in both version and data, so the silence cannot be put down to
    // the repetition check.
    subscription.dispatchEvent(2, "y");
    subscription.dispatchErrorEvent();
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(DispatchTest, MatchAndSetInfoCompareNamesExactly) {
    VornaStreamEvent subscription("Go", nullptr, &listenerA, &video);
    EXPECT_TRUE(subscription.match("Go", &listenerA));
    EXPECT_FALSE(subscription.match("go", &listenerA));
    EXPECT_FALSE(subscription.match("Go", &listenerB));
    EXPECT_FALSE(subscription.match(nullptr, &listenerA));

    EXPECT_FALSE(subscription.setInfo(nullptr, 0x100));
    VornaStreamEventInfo lower{"go", 7};
    // A refused info must leave the subscription untouched, which the zero PID and event id below
    // confirm.
    EXPECT_FALSE(subscription.setInfo(&lower, 0x100));
    EXPECT_EQ(subscription.getPid(), 0);
    EXPECT_EQ(subscription.getEventId(), 0);
    VornaStreamEventInfo exact{"Go", 7};
    EXPECT_TRUE(subscription.setInfo(&exact, 0x100));
    EXPECT_EQ(subscription.getEventId(), 7);
    EXPECT_EQ(subscription.getPid(), 0x100);
    EXPECT_EQ(subscription.getVideoId(), &video);
}

TEST_F(DispatchTest, PidFilterUsersAreHandedBackOnce) {
    VornaStreamEvent subscription("go", nullptr, &listenerA, nullptr);
    subscription.notePidFilter(0x100);
    subscription.notePidFilter(0x100);
    subscription.notePidFilter(0x200);
    // Duplicates are kept, one entry for each noted use, so the caller can release a filter as
    // often as it was taken. Taking the list also empties it.
    EXPECT_EQ(subscription.takePidFilters(), (std::vector<unsigned short>{0x100, 0x100, 0x200}));
    EXPECT_TRUE(subscription.takePidFilters().empty());
}

}  // namespace
