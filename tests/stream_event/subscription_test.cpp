// Stream-event subscriptions through the exported functions, with the
// recording DVB layer and event sink: by event id on the stream of a
// component tag, and through a stream-event object of a writer-built
// carousel; their 0x3D sections, "trigger" and "error" events, PID filter
// users, and the intake of malformed stream descriptor sections.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tests/manager/manager_access.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"
#include "writer/dsmcc_writer.h"

namespace {

namespace w = dsmcc_writer;
using dsmcc_test::Bytes;
using dsmcc_test::DvbCall;
using dsmcc_test::RecordedEvent;

constexpr uint16_t kService = 0x002B;
constexpr uint16_t kCarouselPid = 0x0100;
constexpr uint8_t kCarouselTag = 0x0B;
constexpr uint16_t kEventPid = 0x0200;
constexpr uint8_t kEventTag = 0x0A;
constexpr uint16_t kOtherPid = 0x0300;  // a stream with component tag 0

int listener1, listener2, listener3, video1, video2;

std::vector<RecordedEvent> streamEvents() {
    return dsmcc_test::eventsOfType(DSMCC_EVENT_STREAM_EVENT);
}

// 0x3D section with one stream event descriptor carrying the private data.
Bytes eventSection(uint16_t eventId, uint8_t version, const std::string& privateData) {
    return w::streamDescriptorSection(
        eventId, version, w::streamEventDescriptor(eventId, 0, w::toBytes(privateData)));
}

// A service whose PMT lists the carousel, the event stream and a stream with
// component tag 0 (what an unset association tag would select).
Bytes servicePmt(bool withEventStream = true) {
    std::vector<dsmcc_test::StreamDesc> streams = {
        {kCarouselPid, kCarouselTag, 1u, 0x0B},
        {kOtherPid, uint8_t{0x00}, std::nullopt, 0x0C},
    };
    if (withEventStream) streams.push_back({kEventPid, kEventTag, std::nullopt, 0x0C});
    return dsmcc_test::pmtSection(kService, streams);
}

class SubscriptionTest : public dsmcc_test::StartedLibrary {};

// ---------------------------------------------------------------------------
// By event id

TEST_F(SubscriptionTest, ByEventIdWithTheTableCachedDispatchesOncePerNewVersionOrData) {
    dsmcc_test::deliverPmt(kService, servicePmt());
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("ev", 5, kService, kEventTag, nullptr, &listener1,
                                               &video1),
              0);
    // Resolved before the call returned: the event stream is filtered, no
    // table was asked for.
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartFilter, kEventPid), 1u);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest), 0u);

    const Bytes first = eventSection(5, 0, "ABCD");
    dsmcc_test::dropSection(kEventPid, first);
    dsmcc_test::dropSection(kEventPid, first);                       // repeated
    dsmcc_test::dropSection(kEventPid, eventSection(6, 0, "x"));     // other event id
    dsmcc_test::dropSection(kEventPid, eventSection(5, 1, "ABCD"));  // new version
    dsmcc_test::dropSection(kEventPid, eventSection(5, 1, "EFGH"));  // new data
    dsmcc_test::dropSection(kOtherPid, eventSection(5, 1, "EFGH"));  // same, other PID
    // table_id_extension 0x4005: top bits set, not a stream event.
    dsmcc_test::dropSection(
        kEventPid,
        w::streamDescriptorSection(0x4005, 2, w::streamEventDescriptor(5, 0, w::toBytes("Z"))));

    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, "41424344");
    EXPECT_EQ(got[0].text, "ABCD");
    EXPECT_EQ(got[0].status, "trigger");
    EXPECT_EQ(got[0].name, "ev");
    EXPECT_EQ(got[0].listener, &listener1);
    EXPECT_EQ(got[0].videoId, &video1);
    EXPECT_TRUE(got[0].unusedWordsZero);
    EXPECT_EQ(got[1].text, "ABCD");
    EXPECT_EQ(got[2].text, "EFGH");

    dsmcc_test::resetHost();
    EXPECT_EQ(dsmcc_stream_event_unsubscribe("ev", &listener2), 1);
    EXPECT_EQ(dsmcc_stream_event_unsubscribe("ev", &listener1), 0);
    got = dsmcc_test::events();
    ASSERT_EQ(got.size(), 1u);  // "error" only: no type 6 for a closed subscription
    EXPECT_EQ(got[0].type, DSMCC_EVENT_STREAM_EVENT);
    EXPECT_EQ(got[0].status, "error");
    EXPECT_EQ(got[0].data, "");
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(got[0].listener, &listener1);
    EXPECT_EQ(got[0].videoId, &video1);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kEventPid), 1u);
    EXPECT_EQ(dsmcc_stream_event_unsubscribe("ev", &listener1), 1);

    dsmcc_test::dropSection(kEventPid, eventSection(5, 3, "late"));
    EXPECT_EQ(streamEvents().size(), 1u);
}

TEST_F(SubscriptionTest, ByEventIdWaitsForTheTableAndForAStreamWithItsTag) {
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("ev", 5, kService, kEventTag, nullptr, &listener1,
                                               nullptr),
              0);
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("ev2", 6, kService, kEventTag, nullptr, &listener2,
                                               nullptr),
              0);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest, kService), 1u);
    EXPECT_TRUE(dsmcc_test::filteredPids().empty());

    // A table without the tag leaves both waiting; the next one resolves them.
    dsmcc_test::deliverPmt(kService, servicePmt(false));
    EXPECT_TRUE(dsmcc_test::filteredPids().empty());
    dsmcc_test::deliverPmt(kService, servicePmt(true));
    EXPECT_EQ(dsmcc_test::filteredPids(), (std::set<unsigned short>{kEventPid}));
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartFilter, kEventPid), 1u);

    dsmcc_test::dropSection(kEventPid, eventSection(6, 0, "second"));
    dsmcc_test::dropSection(kEventPid, eventSection(5, 0, "first"));
    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].listener, &listener2);
    EXPECT_EQ(got[0].text, "second");
    EXPECT_EQ(got[1].listener, &listener1);
    EXPECT_EQ(got[1].text, "first");

    // A third delivery resolves nothing again (no filter user added).
    dsmcc_test::deliverPmt(kService, servicePmt(true));
    dsmcc_test::resetHost();
    EXPECT_EQ(dsmcc_stream_event_unsubscribe_all(nullptr), 0);
    EXPECT_EQ(streamEvents().size(), 2u);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kEventPid), 1u);
}

TEST_F(SubscriptionTest, NamesOfTwentyOrMoreCharactersNeverResolve) {
    dsmcc_test::deliverPmt(kService, servicePmt());
    const std::string name19(19, 'n'), name20(20, 'n');
    EXPECT_EQ(dsmcc_xml_stream_event_subscribe(name20.c_str(), 5, kService, kEventTag, nullptr,
                                               &listener1, nullptr),
              0);
    EXPECT_TRUE(dsmcc_test::filteredPids().empty());
    EXPECT_EQ(dsmcc_xml_stream_event_subscribe(name19.c_str(), 5, kService, kEventTag, nullptr,
                                               &listener2, nullptr),
              0);
    EXPECT_EQ(dsmcc_test::filteredPids(), (std::set<unsigned short>{kEventPid}));
    dsmcc_test::dropSection(kEventPid, eventSection(5, 0, "x"));
    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].listener, &listener2);
}

TEST_F(SubscriptionTest, UnsubscribeAllByVideoIdAndClearingEndEveryResolvedSubscription) {
    dsmcc_test::deliverPmt(kService, servicePmt());
    dsmcc_xml_stream_event_subscribe("a", 1, kService, kEventTag, nullptr, &listener1, &video1);
    dsmcc_xml_stream_event_subscribe("b", 2, kService, kEventTag, nullptr, &listener2, &video2);
    dsmcc_xml_stream_event_subscribe("c", 3, kService, kEventTag, nullptr, &listener3, &video1);
    dsmcc_xml_stream_event_subscribe("q", 4, kService, kEventTag, nullptr, nullptr, &video1);

    dsmcc_test::resetHost();
    EXPECT_EQ(dsmcc_stream_event_unsubscribe_all(&video1), 0);
    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 2u);  // the null listener hears nothing
    EXPECT_EQ(got[0].listener, &listener1);
    EXPECT_EQ(got[1].listener, &listener3);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter), 0u);  // "b" still uses it

    dsmcc_test::dropSection(kEventPid, eventSection(1, 0, "x"));
    dsmcc_test::dropSection(kEventPid, eventSection(2, 0, "y"));
    got = streamEvents();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].listener, &listener2);

    // Clearing destroys a resolved subscription by event id too: its error
    // event, and its filter user back.
    dsmcc_test::resetHost();
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    got = streamEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].listener, &listener2);
    EXPECT_EQ(got[0].status, "error");
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kEventPid), 1u);
    EXPECT_EQ(dsmcc_test::eventsOfType(DSMCC_EVENT_OBJECT_FAILED).size(), 0u);
    EXPECT_EQ(dsmcc_stream_event_unsubscribe("b", &listener2), 1);
}

TEST_F(SubscriptionTest, StopReleasesTheFiltersOfSubscriptionsBeforeShutdown) {
    dsmcc_test::deliverPmt(kService, servicePmt());
    dsmcc_xml_stream_event_subscribe("a", 1, kService, kEventTag, nullptr, &listener1, nullptr);
    dsmcc_xml_stream_event_subscribe("b", 2, 0x0777, kEventTag, nullptr, &listener2, nullptr);
    dsmcc_test::resetHost();
    dsmcc_stop();
    std::vector<dsmcc_test::DvbCallRecord> calls = dsmcc_test::dvbCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().call, DvbCall::Shutdown);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kEventPid), 1u);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopPmtRequest, 0x0777), 1u);
    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, "error");
    EXPECT_EQ(got[1].status, "error");
    dsmcc_start();  // for TearDown
}

// ---------------------------------------------------------------------------
// Through a stream-event object of a carousel

class CarouselSubscriptionTest : public SubscriptionTest {
  protected:
    // Root with a file, a stream-event object "ev" with events "go" (7) and
    // "stop" (9) on the stream of kEventTag, and one "bare" whose message has
    // no STR_EVENT_USE tap.
    static w::ObjectCarousel buildCarousel() {
        w::Node bare = w::streamEvent("bare", {{"go", 7}}, kEventTag);
        bare.taps.clear();
        w::Node root =
            w::directory("", {
                                 w::file("index.html", "<html/>"),
                                 w::streamEvent("ev", {{"go", 7}, {"stop", 9}}, kEventTag),
                                 bare,
                             });
        w::CarouselOptions options;
        options.carouselId = 1;
        options.associationTag = kCarouselTag;
        return w::buildObjectCarousel(root, options);
    }

    void playCarousel() {
        const w::ObjectCarousel carousel = buildCarousel();
        for (int cycle = 0; cycle < 3; ++cycle)
            dsmcc_test::dropSections(kCarouselPid, carousel.cycle());
    }

    static std::string url(const char* path) {
        char text[64];
        std::snprintf(text, sizeof text, "dvb://1.1.%x.%x/%s", kService, kCarouselTag, path);
        return text;
    }
};

TEST_F(CarouselSubscriptionTest, ObjectArrivalResolvesEveryNamedSubscriptionAndEndsCleanly) {
    EXPECT_EQ(dsmcc_stream_event_subscribe(url("ev").c_str(), "go", nullptr, &listener1, &video1),
              2);
    EXPECT_EQ(dsmcc_stream_event_subscribe(url("ev").c_str(), "go", nullptr, &listener2, &video1),
              2);
    EXPECT_EQ(dsmcc_stream_event_subscribe(url("ev").c_str(), "stop", nullptr, &listener3, &video2),
              2);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest, kService), 1u);
    dsmcc_test::deliverPmt(kService, servicePmt());
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartFilter, kCarouselPid), 1u);
    playCarousel();

    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartFilter, kEventPid), 1u);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartFilter, kOtherPid), 0u);
    EXPECT_TRUE(dsmcc_test::eventsOfType(DSMCC_EVENT_OBJECT_ACQUIRED).empty());

    dsmcc_test::dropSection(kEventPid, eventSection(7, 0, "go!"));
    dsmcc_test::dropSection(kEventPid, eventSection(7, 0, "go!"));
    dsmcc_test::dropSection(kEventPid, eventSection(9, 0, "halt"));
    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].listener, &listener1);
    EXPECT_EQ(got[0].name, "go");
    EXPECT_EQ(got[0].data, "676F21");
    EXPECT_EQ(got[1].listener, &listener2);
    EXPECT_EQ(got[2].listener, &listener3);
    EXPECT_EQ(got[2].name, "stop");
    EXPECT_EQ(got[2].text, "halt");

    // One subscription ends: its "error" only (no type 6), the stream stays
    // filtered for the others.
    dsmcc_test::resetHost();
    EXPECT_EQ(dsmcc_stream_event_unsubscribe("go", &listener1), 0);
    got = dsmcc_test::events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "error");
    EXPECT_EQ(got[0].listener, &listener1);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter), 0u);

    // Each arrival resolved every subscription of the name again, so the
    // event stream has several users per subscription; ending the rest gives
    // every one of them back.
    EXPECT_EQ(dsmcc_stream_event_unsubscribe_all(nullptr), 0);
    EXPECT_EQ(streamEvents().size(), 3u);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kEventPid), 1u);
    EXPECT_EQ(dsmcc_test::filteredPids(), std::set<unsigned short>{});
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kCarouselPid), 0u);
}

TEST_F(CarouselSubscriptionTest, AnObjectWithoutAnEventStreamTapResolvesNothing) {
    dsmcc_test::deliverPmt(kService, servicePmt());
    EXPECT_EQ(dsmcc_stream_event_subscribe(url("bare").c_str(), "go", nullptr, &listener1, nullptr),
              2);
    playCarousel();
    // Neither the stream of component tag 0 nor any other is filtered.
    EXPECT_EQ(dsmcc_test::filteredPids(), (std::set<unsigned short>{kCarouselPid}));
    // It can never fire: its subscription ends with one "error" event.
    dsmcc_test::dropSection(kEventPid, eventSection(7, 0, "go!"));
    std::vector<RecordedEvent> got = dsmcc_test::events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "error");
    EXPECT_EQ(got[0].listener, &listener1);
}

// A subscription that can never fire is told so once, by one "error" event
// (HbbTV applications wait for one): no object at the URL, an object that is
// not a stream-event object, or a name the object does not list. Ended, it
// holds nothing: no filter stays, and unsubscribing finds nothing.
TEST_F(CarouselSubscriptionTest, ASubscriptionThatCannotFireEndsWithOneError) {
    dsmcc_test::deliverPmt(kService, servicePmt());
    struct Case {
        const char* path;
        const char* name;
        int* listener;
    } cases[] = {
        {"missing", "go", &listener1},
        {"index.html", "go", &listener2},
        {"ev", "unlisted", &listener3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            dsmcc_stream_event_subscribe(url(c.path).c_str(), c.name, nullptr, c.listener, &video1),
            2);
    playCarousel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        size_t errors = 0;
        for (const RecordedEvent& e : streamEvents()) {
            if (e.listener != c.listener) continue;
            EXPECT_EQ(e.status, "error");
            EXPECT_EQ(e.name, c.name);
            ++errors;
        }
        EXPECT_EQ(errors, 1u);
        EXPECT_EQ(dsmcc_stream_event_unsubscribe(c.name, c.listener), 1);
    }
    EXPECT_EQ(dsmcc_test::filteredPids(), (std::set<unsigned short>{kCarouselPid}));
    EXPECT_TRUE(dsmcc_test::eventsOfType(DSMCC_EVENT_OBJECT_FAILED).empty());
    dsmcc_test::dropSection(kEventPid, eventSection(7, 0, "go!"));
    EXPECT_EQ(streamEvents().size(), 3u);
}

// New versions of the carousel: one that maps the name to another event id
// fires the new id (and no longer the old one); one that removes the object
// ends the subscription with one "error" event.
TEST_F(CarouselSubscriptionTest, NewVersionsRemapAndRemoveTheObject) {
    auto build = [](uint16_t goId, bool withEvent, const w::ObjectCarousel* previous) {
        std::vector<w::Node> children = {w::file("index.html", "<html/>")};
        if (withEvent) children.push_back(w::streamEvent("ev", {{"go", goId}}, kEventTag));
        w::CarouselOptions options;
        options.carouselId = 1;
        options.associationTag = kCarouselTag;
        return w::buildObjectCarousel(w::directory("", children), options, previous);
    };
    auto play = [](const w::ObjectCarousel& carousel) {
        for (int cycle = 0; cycle < 3; ++cycle)
            dsmcc_test::dropSections(kCarouselPid, carousel.cycle());
    };
    dsmcc_test::deliverPmt(kService, servicePmt());
    ASSERT_EQ(dsmcc_stream_event_subscribe(url("ev").c_str(), "go", nullptr, &listener1, &video1),
              2);
    const w::ObjectCarousel first = build(7, true, nullptr);
    play(first);
    dsmcc_test::dropSection(kEventPid, eventSection(7, 0, "one"));
    ASSERT_EQ(streamEvents().size(), 1u);

    const w::ObjectCarousel second = build(8, true, &first);
    play(second);
    dsmcc_test::resetHost();
    dsmcc_test::dropSection(kEventPid, eventSection(7, 1, "old"));
    dsmcc_test::dropSection(kEventPid, eventSection(8, 1, "new"));
    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "trigger");
    EXPECT_EQ(got[0].text, "new");

    const w::ObjectCarousel third = build(8, false, &second);
    play(third);
    got = streamEvents();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status, "error");
    dsmcc_test::dropSection(kEventPid, eventSection(8, 2, "gone"));
    EXPECT_EQ(streamEvents().size(), 2u);
    EXPECT_EQ(dsmcc_stream_event_unsubscribe("go", &listener1), 1);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kEventPid), 1u);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kCarouselPid), 0u);
    EXPECT_TRUE(dsmcc_test::eventsOfType(DSMCC_EVENT_OBJECT_FAILED).empty());
}

TEST_F(CarouselSubscriptionTest, ClearingEndsAttachedAndPendingSubscriptions) {
    dsmcc_test::deliverPmt(kService, servicePmt());
    dsmcc_stream_event_subscribe(url("ev").c_str(), "go", nullptr, &listener1, nullptr);
    playCarousel();
    // Pending: its service's table was never delivered.
    dsmcc_stream_event_subscribe("dvb://1.1.777.b/ev", "stop", nullptr, &listener2, nullptr);
    dsmcc_test::resetHost();
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, "error");
    EXPECT_EQ(got[1].status, "error");
    EXPECT_EQ(dsmcc_test::filteredPids(), std::set<unsigned short>{});
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kEventPid), 1u);
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, kCarouselPid), 1u);
}

// ---------------------------------------------------------------------------
// Intake of stream descriptor sections

// Builds a 0x3D section by hand: header, then the descriptor area as given,
// then a CRC_32 placeholder. section_length counts from byte 3 to the CRC.
Bytes rawSection(uint16_t tableIdExtension, const Bytes& area, int sectionLengthDelta = 0) {
    Bytes s = {0x3D,
               0,
               0,
               static_cast<uint8_t>(tableIdExtension >> 8),
               static_cast<uint8_t>(tableIdExtension),
               0xC1,
               0x00,
               0x00};
    s.insert(s.end(), area.begin(), area.end());
    s.insert(s.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    const int section_length = static_cast<int>(s.size()) - 3 + sectionLengthDelta;
    s[1] = static_cast<uint8_t>(0xB0 | ((section_length >> 8) & 0x0F));
    s[2] = static_cast<uint8_t>(section_length);
    return s;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(SubscriptionTest, DescriptorDataIsCollectedWithinTheSectionOnly) {
    const Bytes ab = w::streamEventDescriptor(5, 0, w::toBytes("AB"));
    const Bytes cd = w::streamEventDescriptor(5, 0, w::toBytes("CD"));
    const Bytes npt = w::nptReferenceDescriptor(0, 0, 0);
    const Bytes shortEvent = {0x1A, 0x05, 0x00, 0x05, 0xFF, 0xFF, 0xFF};  // length 1..9: no data
    const Bytes emptyEvent = w::streamEventDescriptor(5, 0, {});          // length 10
    const Bytes zeroLength = {0x42, 0x00};

    struct Case {
        const char* what;
        Bytes section;
        size_t deliveredCut;  // bytes cut off the end of what is delivered
        std::string expected;
    } cases[] = {
        {"one descriptor", rawSection(5, ab), 0, "AB"},
        {"two joined", rawSection(5, cat({ab, cd})), 0, "ABCD"},
        {"NPT reference first", rawSection(5, cat({npt, zeroLength, cd})), 0, "CD"},
        {"length 10", rawSection(5, emptyEvent), 0, ""},
        {"length 5", rawSection(5, cat({shortEvent, cd})), 0, "CD"},
        {"zero bytes kept", rawSection(5, w::streamEventDescriptor(5, 0, {0x41, 0x00, 0x42})), 0,
         std::string("A\0B", 3)},
        {"top bits of the extension", rawSection(0x4005, ab), 0, ""},
        {"not table 0x3D",
         [&] {
             Bytes s = rawSection(5, ab);
             s[0] = 0x3C;
             return s;
         }(),
         0, ""},
        {"descriptor past the area", rawSection(5, cat({cd, Bytes{0x1A, 0x20, 0x00}})), 0, "CD"},
        {"tag without length", rawSection(5, cat({cd, Bytes{0x1A}})), 0, "CD"},
        // section_length claims 200 bytes more than were delivered: the
        // delivered bytes bound the area (the last descriptor is cut).
        {"section_length past the delivery", rawSection(5, cat({ab, cd}), 200), 4 + 3, "AB"},
        {"section_length below the header", rawSection(5, ab, -12), 0, ""},
        {"header only", Bytes{0x3D, 0xB0, 0x20, 0x00, 0x05, 0xC1, 0x00, 0x00}, 0, ""},
        {"cut inside the header", Bytes{0x3D, 0xB0, 0x20, 0x00}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the delivered bytes on the heap: a read past them is caught
        // by the address sanitizer.
        const size_t size = c.section.size() - c.deliveredCut;
        std::vector<unsigned char> delivered(c.section.begin(), c.section.begin() + size);
        EXPECT_EQ(VornaHbbTV::LumeqDSMCCTestAccess::getDsmccDescData(
                      delivered.data(), static_cast<int>(delivered.size())),
                  c.expected);
    }
}

TEST_F(SubscriptionTest, EmptyDataStillDispatchesWhenItsFingerprintIsNew) {
    dsmcc_test::deliverPmt(kService, servicePmt());
    dsmcc_xml_stream_event_subscribe("ev", 5, kService, kEventTag, nullptr, &listener1, nullptr);
    dsmcc_test::dropSection(kEventPid, rawSection(5, w::streamEventDescriptor(5, 0, {})));
    dsmcc_test::dropSection(kEventPid, rawSection(5, w::streamEventDescriptor(5, 0, {})));
    std::vector<RecordedEvent> got = streamEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "");
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(got[0].status, "trigger");
}

}  // namespace
