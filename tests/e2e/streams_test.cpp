// The real carousels of DSMCC_STREAMS_DIR through the C interface: every
// object listed in <capture>.files.txt is opened before the program map table
// arrives, the captured sections are played as a DVB layer would deliver
// them, and each object's bytes are checked against its size and SHA-256.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "dsmcc/host_pmt.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;

void* handleOf(size_t index) { return reinterpret_cast<void*>(static_cast<uintptr_t>(index + 1)); }

class StreamsTest : public StartedLibrary {
  protected:
    // Opens every listed object under the root URL, plays the capture, and
    // checks each outcome.
    void checkCapture(const std::string& name, const std::string& root, unsigned passes) {
        const auto sections = loadSections(name);
        const auto expected = loadExpectedObjects(name);
        ASSERT_FALSE(sections.empty()) << name << ".sections holds no section";
        ASSERT_FALSE(expected.empty()) << name << ".files.txt lists no object";

        for (size_t i = 0; i < expected.size(); ++i) {
            std::string path = expected[i].path;
            if (expected[i].directory) path.pop_back();
            ASSERT_EQ(dsmcc_get_file((root + path).c_str(), handleOf(i)), 2) << path;
        }
        // The capture stands for a broadcast that repeats it: play it until
        // every object is decided, at most `passes` times.
        auto undecided = [&]() {
            for (size_t i = 0; i < expected.size(); ++i) {
                if (objectEventsFor(handleOf(i)).empty()) return true;
            }
            return false;
        };
        for (unsigned pass = 0; pass < passes && undecided(); ++pass) playSections(sections);

        for (size_t i = 0; i < expected.size(); ++i) {
            const ExpectedObject& object = expected[i];
            SCOPED_TRACE(object.path);
            const auto outcome = objectEventsFor(handleOf(i));
            ASSERT_EQ(outcome.size(), 1u);
            EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
            void* data = nullptr;
            int length = -1;
            const int result = dsmcc_read(handleOf(i), &data, &length);
            unsigned long kind = 0;
            ASSERT_EQ(dsmcc_get_object_kind(handleOf(i), &kind), 0);
            if (object.directory) {
                EXPECT_EQ(kind, 0x64697200UL);
                continue;  // the listing is this library's own text
            }
            if (object.streamEvent) {
                EXPECT_EQ(kind, 0x73746500UL);
                EXPECT_EQ(result, 0);
                continue;
            }
            ASSERT_EQ(result, 0);
            ASSERT_EQ(static_cast<size_t>(length), object.size);
            EXPECT_EQ(sha256Hex(data, static_cast<size_t>(length)), object.sha256);
        }
    }
};

TEST_F(StreamsTest, HbbtvStreamEventsCarousel) {
    REQUIRE_STREAM("hbbtv-stream-events.sections");
    REQUIRE_STREAM("hbbtv-stream-events.files.txt");
    checkCapture("hbbtv-stream-events", "dvb://1.1.2b.17/", 2);
    if (HasFatalFailure()) return;
    // The stream-event object read as a file names its one event.
    const auto expected = loadExpectedObjects("hbbtv-stream-events");
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.2b.17/sevent", reinterpret_cast<void*>(0x1000)), 2);
    playSections(loadSections("hbbtv-stream-events"));
    void* data = nullptr;
    int length = 0;
    ASSERT_EQ(dsmcc_read(reinterpret_cast<void*>(0x1000), &data, &length), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(length)),
              "testevent");
    // And its root lists what files.txt lists at the top level, each name
    // once (a comma-separated listing).
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.2b.17/", reinterpret_cast<void*>(0x1001)), 2);
    ASSERT_EQ(dsmcc_read(reinterpret_cast<void*>(0x1001), &data, &length), 0);
    const std::string listing(static_cast<const char*>(data), static_cast<size_t>(length));
    std::multiset<std::string> listed;
    for (size_t at = 0; at <= listing.size();) {
        const size_t comma = std::min(listing.find(',', at), listing.size());
        listed.insert(listing.substr(at, comma - at));
        at = comma + 1;
    }
    std::multiset<std::string> topLevel;
    for (const ExpectedObject& object : expected) {
        const size_t slash = object.path.find('/');
        if (slash == std::string::npos || slash + 1 == object.path.size())
            topLevel.insert(object.path.substr(0, slash));
    }
    EXPECT_EQ(listed, topLevel) << listing;
}

TEST_F(StreamsTest, MhpTutorialCarousel) {
    // One cycle in the capture: a module that completed before an object's
    // request (made when the service gateway is mounted) only answers it
    // when it comes round again, so the capture is played more than once.
    REQUIRE_STREAM("mhp-tutorial.sections");
    REQUIRE_STREAM("mhp-tutorial.files.txt");
    checkCapture("mhp-tutorial", "dvb://1.1.1.b/", 5);
}

// Carousels that never complete in the capture: the files wait (no event),
// nothing crashes, and clearing then ends each of them once with type 6,
// whether it was attached to its carousel (its service's table is in the
// capture) or still waited for a table the capture does not carry.
TEST_F(StreamsTest, RaiPartialCarouselsWait) {
    REQUIRE_STREAM("rai-mux-partial.sections");
    const auto sections = loadSections("rai-mux-partial");
    ASSERT_FALSE(sections.empty());

    // Find every service's carousel streams from the captured PMTs.
    std::map<uint16_t, std::set<uint8_t>> carouselTags;
    std::set<uint16_t> servicesWithTable;
    for (const CapturedSection& section : sections) {
        if (section.bytes.empty() || section.bytes[0] != 0x02) continue;
        std::vector<uint8_t> bytes = section.bytes;
        VornaHbbTV::PMT table(bytes.data());
        servicesWithTable.insert(table.getProgramNumber());
        for (VornaHbbTV::ElementaryStream* stream : table.getAllElementaryStreams()) {
            const uint8_t* tag = stream->getStreamIdentifierDescriptor();
            if (tag && stream->getCarouselIdentifierDescriptor())
                carouselTags[table.getProgramNumber()].insert(*tag);
        }
    }
    ASSERT_FALSE(carouselTags.empty());
    std::vector<void*> attached, pending;
    uintptr_t next = 1;
    auto open = [&](uint16_t service, uint8_t tag, std::vector<void*>& into) {
        char url[64];
        std::snprintf(url, sizeof url, "dvb://0.0.%x.%x/index.html", service, tag);
        void* h = reinterpret_cast<void*>(next++);
        ASSERT_EQ(dsmcc_get_file(url, h), 2) << url;
        into.push_back(h);
    };
    for (const auto& service : carouselTags) {
        for (uint8_t tag : service.second) open(service.first, tag, attached);
    }
    // A service with no table in the capture.
    uint16_t absent = 1;
    while (servicesWithTable.count(absent)) ++absent;
    open(absent, *carouselTags.begin()->second.begin(), pending);

    playSections(sections);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(filteredPids().empty());
    EXPECT_EQ(requestedServices().count(absent), 1u);
    ASSERT_EQ(dsmcc_clear_cache(), 0);
    EXPECT_TRUE(filteredPids().empty());
    EXPECT_TRUE(requestedServices().empty());
    // Clearing ends every open without an outcome, attached or pending,
    // with its one event 6.
    for (const std::vector<void*>* opens : {&attached, &pending}) {
        for (void* h : *opens) {
            const auto outcome = objectEventsFor(h);
            ASSERT_EQ(outcome.size(), 1u) << h;
            EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_FAILED);
        }
    }
    EXPECT_EQ(events().size(), attached.size() + pending.size());
}

}  // namespace
