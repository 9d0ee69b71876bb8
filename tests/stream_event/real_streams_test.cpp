// Stream events and the same-carousel test on real captures (skipped when
// the DSMCC_STREAMS_DIR folder is absent, failed when a capture is missing): the events a
// subscriber must see, as an independent decoder listed them in <capture>.events.jsonl.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "dsmcc/host_pmt.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using dsmcc_test::Bytes;
using dsmcc_test::CapturedSection;
using dsmcc_test::DvbCall;
using dsmcc_test::RecordedEvent;

// Replays captured sections into a started library through the recording host, then compares the
// events and filter calls the host recorded with a reference list. Each test first subscribes, or
// delivers program tables, and then plays the sections, since events are dispatched as sections
// arrive. Expected events are read as pairs of event id and hex data, and their order counts
// because the lists are compared index by index. The last test needs no reference list: it builds
// its URLs from tables found in the capture itself.
struct ExpectedEvent {
    unsigned eventId;
    std::string hex;
};

// A file that cannot be opened gives an empty list rather than an error, so callers assert that
// the result is not empty.
std::vector<ExpectedEvent> loadExpectedEvents(const std::string& name) {
    std::vector<ExpectedEvent> out;
    std::ifstream in(dsmcc_test::streamFile(name + ".events.jsonl"));
    const std::regex eventId("\"event_id\":\\s*([0-9]+)");
    const std::regex data("\"data\":\\s*\"([0-9A-Fa-f]*)\"");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch id, hex;
        // Lines lacking either key are skipped. The data pattern also accepts an empty string, so
        // events without private data are kept.
        if (!std::regex_search(line, id, eventId) || !std::regex_search(line, hex, data)) continue;
        out.push_back({static_cast<unsigned>(std::stoul(id[1])), hex[1]});
    }
    return out;
}

// The private data as text: the bytes of the hex form up to the first zero.
std::string textOf(const std::string& hex) {
    // Takes two digits at a time and ignores an odd last one. "410042" gives 0x41, then a zero
    // that ends the text, so the result is "A".
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const char c = static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

class RealStreamsTest : public dsmcc_test::StartedLibrary {
  protected:
    // The failure is recorded but does not stop the test, which goes on with an empty list.
    std::vector<CapturedSection> load(const std::string& name) {
        std::vector<CapturedSection> sections = dsmcc_test::loadSections(name);
        if (sections.empty())
            ADD_FAILURE() << name << ".sections could not be read from "
                          << dsmcc_test::streamsDir();
        return sections;
    }
};

int listenerOne, listenerTwo, video;

TEST_F(RealStreamsTest, StreamEventsOnlyByEventId) {
    REQUIRE_STREAM("stream-events-only.sections");
    REQUIRE_STREAM("stream-events-only.events.jsonl");
    // The capture has no PSI: a table of our own puts its PID 0x0FA2 under
    // component tag 0x01 of service 1.
    dsmcc_test::deliverPmt(
        1, dsmcc_test::pmtSection(1, {{0x0FA2, uint8_t{0x01}, std::nullopt, 0x0C}}));
    // Event id 1 goes to the first listener and id 2 to the second, both on service 1 and
    // component tag 0x01. The result is 0 at once, as the table delivered above already maps the
    // tag to a PID.
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("one", 1, 1, 0x01, nullptr, &listenerOne, &video),
              0);
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("two", 2, 1, 0x01, nullptr, &listenerTwo, &video),
              0);
    // Both subscriptions use the same stream, so one PID is expected. The filter must be in place
    // before the sections are played.
    EXPECT_EQ(dsmcc_test::filteredPids(), (std::set<unsigned short>{0x0FA2}));

    EXPECT_GT(dsmcc_test::playSections(load("stream-events-only")), 0u);

    const std::vector<ExpectedEvent> expected = loadExpectedEvents("stream-events-only");
    ASSERT_FALSE(expected.empty());
    const std::vector<RecordedEvent> got = dsmcc_test::eventsOfType(DSMCC_EVENT_STREAM_EVENT);
    // Also catches repeated sections that were dispatched twice. It has to be fatal because both
    // lists are indexed below.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // Every id other than 1 is taken to be 2, the only other one subscribed to.
        EXPECT_EQ(got[i].listener, expected[i].eventId == 1 ? &listenerOne : &listenerTwo);
        EXPECT_EQ(got[i].name, expected[i].eventId == 1 ? "one" : "two");
        EXPECT_EQ(got[i].status, "trigger");
        EXPECT_EQ(got[i].data, expected[i].hex);
        EXPECT_EQ(got[i].text, textOf(expected[i].hex));
        EXPECT_EQ(got[i].videoId, &video);
    }
}

TEST_F(RealStreamsTest, HbbtvStreamEventObjectResolvesAndDispatches) {
    REQUIRE_STREAM("hbbtv-stream-events.sections");
    REQUIRE_STREAM("hbbtv-stream-events.events.jsonl");
    // The stream-event object "sevent" names "testevent" (id 1) on the
    // stream of association tag 0x0013 (PID 0x138F).
    ASSERT_EQ(dsmcc_stream_event_subscribe("dvb://1.1.2b.17/sevent", "testevent", nullptr,
                                           &listenerOne, &video),
              2);
    // No table has been delivered, so the library has to ask for the PMT of service 0x2B, the
    // third number of the URL, before it can find the carousel.
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest, 0x2B), 1u);
    EXPECT_GT(dsmcc_test::playSections(load("hbbtv-stream-events")), 0u);
    // Checked after playback, since the PID becomes known only when the stream-event object has
    // been loaded. One filter is expected however often the sections repeat.
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartFilter, 0x138F), 1u);

    const std::vector<ExpectedEvent> expected = loadExpectedEvents("hbbtv-stream-events");
    ASSERT_FALSE(expected.empty());
    const std::vector<RecordedEvent> got = dsmcc_test::eventsOfType(DSMCC_EVENT_STREAM_EVENT);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].name, "testevent");
        EXPECT_EQ(got[i].data, expected[i].hex);
        EXPECT_EQ(got[i].text, textOf(expected[i].hex));
    }

    // Drops the events recorded so far, so that what follows is due to the unsubscribe alone.
    dsmcc_test::resetHost();
    EXPECT_EQ(dsmcc_stream_event_unsubscribe("testevent", &listenerOne), 0);
    const std::vector<RecordedEvent> ended = dsmcc_test::events();
    // Unsubscribing reports one final "error" event to the listener and, with no subscription left
    // on the PID, stops its filter.
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].status, "error");
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StopFilter, 0x138F), 1u);
}

TEST_F(RealStreamsTest, RaiServicesShareOneCarousel) {
    REQUIRE_STREAM("rai-mux-partial.sections");
    const std::vector<CapturedSection> sections = load("rai-mux-partial");
    const unsigned short first = 0x0D49, second = 0x0D4A;
    unsigned transportStreamId = 0;
    Bytes firstPmt, secondPmt;
    for (const CapturedSection& s : sections) {
        // Shorter than the eight-byte header of a long section, so the fields read below might not
        // be there.
        if (s.bytes.size() < 8) continue;
        // The table id extension: the transport stream id in a PAT (table 0x00) and the program
        // number in a PMT (table 0x02).
        const unsigned extension = (s.bytes[3] << 8) | s.bytes[4];
        if (s.bytes[0] == 0x00) transportStreamId = extension;
        // Keeps the first PMT of each service; later repetitions are ignored.
        if (s.bytes[0] == 0x02 && extension == first && firstPmt.empty()) firstPmt = s.bytes;
        if (s.bytes[0] == 0x02 && extension == second && secondPmt.empty()) secondPmt = s.bytes;
    }
    ASSERT_FALSE(firstPmt.empty());
    ASSERT_FALSE(secondPmt.empty());

    // The component tag of the first service's carousel stream.
    int tag = -1;
    VornaHbbTV::PMT table(firstPmt.data());
    for (VornaHbbTV::ElementaryStream* stream : table.getAllElementaryStreams()) {
        // The stream needs both descriptors: one marks it as a carousel, the other supplies the
        // tag the URL is built from.
        if (stream->getCarouselIdentifierDescriptor() && stream->getStreamIdentifierDescriptor()) {
            tag = *stream->getStreamIdentifierDescriptor();
            break;
        }
    }
    // A real tag lies between 0 and 255, so -1 can only mean that the loop found nothing.
    ASSERT_GE(tag, 0) << "no carousel stream in the PMT of service 0x0D49";

    dsmcc_test::deliverPmt(first, firstPmt);
    dsmcc_test::deliverPmt(second, secondPmt);
    auto url = [&](unsigned service, int componentTag) {
        char text[64];
        // The numbers are written in hexadecimal without a prefix, so service 0x0D49 becomes
        // "d49".
        std::snprintf(text, sizeof text, "dvb://1.%x.%x.%x/", transportStreamId, service,
                      componentTag);
        return std::string(text);
    };
    // Neither valid answer, so the check below fails if the call leaves it unset. The return value
    // reports whether the question could be answered, and this variable holds the answer.
    int result = -1;
    EXPECT_EQ(dsmcc_same_carousel(url(first, tag).c_str(), url(second, tag).c_str(), &result), 0);
    EXPECT_EQ(result, 1);
    // A tag that selects no stream of the table.
    int unusedTag = 0;
    // The bound comes first because 256 cast to unsigned char would wrap to 0 and test that tag
    // again.
    while (unusedTag < 256 && table.getElementaryStream(static_cast<unsigned char>(unusedTag)))
        ++unusedTag;
    ASSERT_LT(unusedTag, 256);
    EXPECT_EQ(dsmcc_same_carousel(url(first, unusedTag).c_str(), url(second, tag).c_str(), &result),
              0);
    // The variable still held 1 from the previous call, so 0 shows that it was written anew. A tag
    // without a stream gives "not the same", not an error.
    EXPECT_EQ(result, 0);
    // Both tables were delivered beforehand, so the comparison must manage without asking the host
    // for one.
    EXPECT_EQ(dsmcc_test::countDvbCalls(DvbCall::StartPmtRequest), 0u);

    // The capture's one stream-event section and its incomplete carousels
    // fed to a library that subscribes on the carousel's stream: no crash,
    // and everything is given back at the end.
    dsmcc_xml_stream_event_subscribe("any", 1, first, static_cast<unsigned char>(tag), nullptr,
                                     &listenerOne, nullptr);
    // The results of the subscription and of this request are left unchecked, because the
    // carousels are incomplete and no particular outcome is promised.
    dsmcc_get_file(url(first, tag).c_str(), &listenerTwo);
    dsmcc_test::playSections(sections);
    EXPECT_EQ(dsmcc_clear_cache(), 0);
    // Clearing the cache must release the filters of the pending file request and of the
    // subscription, though neither was cancelled by the test.
    EXPECT_TRUE(dsmcc_test::filteredPids().empty());
}

}  // namespace
