// A multiplex of several services through the C interface: component tags,
// carousel ids and stream-event ids are chosen per service, so every URL and
// every subscription must be served from its own service's streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
namespace w = dsmcc_writer;

// Services 1, 2 and 3 each carry a carousel under component tag 0x0B on a
// PID of their own (0x101, 0x102, 0x103); services 1 and 2 even use the same
// carousel_id. Service 4 names service 3's carousel (same PID, same id).
// Each carousel has who.txt and a stream-event object "ev" with event "go",
// id 1, on the service's own tag-0x0C stream (0x111, 0x112, 0x113).
struct Multiplex {
    std::vector<TestCarousel> carousels;  // services 1..3
    std::vector<w::Bytes> pmts;           // services 1..4
};

Multiplex makeMultiplex() {
    Multiplex mux;
    const uint32_t carouselIds[] = {1, 1, 3};
    for (uint16_t service = 1; service <= 3; ++service) {
        w::Node root = w::directory("", {w::file("who.txt", "service " + std::to_string(service)),
                                         w::streamEvent("ev", {{"go", 1}, {"stop", 2}}, 0x0C)});
        mux.carousels.push_back(makeCarousel(root, service, static_cast<uint16_t>(0x100 + service),
                                             0x0B, carouselIds[service - 1]));
    }
    for (uint16_t service = 1; service <= 4; ++service) {
        const uint16_t own = service == 4 ? 3 : service;
        mux.pmts.push_back(
            pmtSection(service, {{static_cast<uint16_t>(0x100 + own), 0x0B, carouselIds[own - 1]},
                                 {static_cast<uint16_t>(0x110 + own), 0x0C, std::nullopt, 0x0C}}));
    }
    return mux;
}

class ServicesTest : public StartedLibrary {
  protected:
    void SetUp() override {
        StartedLibrary::SetUp();
        ASSERT_EQ(dsmcc_set_cached_reads(1), 0);
    }

    void deliverAll(const Multiplex& mux, int cycles = 3) {
        for (uint16_t service = 1; service <= 4; ++service) {
            if (requestedServices().count(service)) deliverPmt(service, mux.pmts[service - 1]);
        }
        for (int cycle = 0; cycle < cycles; ++cycle) {
            for (const TestCarousel& carousel : mux.carousels) {
                if (filteredPids().count(carousel.pid)) dropCycle(carousel);
            }
        }
    }
};

TEST_F(ServicesTest, EveryUrlGetsItsOwnServicesFile) {
    const Multiplex mux = makeMultiplex();
    for (uintptr_t service = 1; service <= 4; ++service) {
        const std::string url = "dvb://1.1." + std::to_string(service) + ".b/who.txt";
        ASSERT_EQ(dsmcc_get_file(url.c_str(), handle(service)), 2);
    }
    deliverAll(mux);
    const char* expected[] = {"service 1", "service 2", "service 3", "service 3"};
    for (uintptr_t service = 1; service <= 4; ++service) {
        SCOPED_TRACE(service);
        const auto outcome = objectEventsFor(handle(service));
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
        EXPECT_EQ(readAll(handle(service)), expected[service - 1]);
    }
    // Services 3 and 4 share one carousel, filtered once per user; the
    // others have one each.
    EXPECT_EQ(countDvbCalls(DvbCall::StartFilter, 0x0103), 1u);
    int same = -1;
    ASSERT_EQ(dsmcc_same_carousel("dvb://1.1.3.b/", "dvb://1.1.4.b/", &same), 0);
    EXPECT_EQ(same, 1);
    ASSERT_EQ(dsmcc_same_carousel("dvb://1.1.1.b/", "dvb://1.1.2.b/", &same), 0);
    EXPECT_EQ(same, 0);
    unsigned long first = 0, second = 0;
    ASSERT_EQ(dsmcc_get_object_id(handle(3), &first, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(dsmcc_get_object_id(handle(4), &second, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(first, second);
}

TEST_F(ServicesTest, EverySubscriptionGetsOnlyItsOwnServicesEvents) {
    const Multiplex mux = makeMultiplex();
    int listeners[4];
    // "go" through the object of services 1 and 2, by event id on service
    // 3's stream; "nope" names no event of service 1's object.
    ASSERT_EQ(
        dsmcc_stream_event_subscribe("dvb://1.1.1.b/ev", "go", nullptr, &listeners[0], nullptr), 2);
    ASSERT_EQ(
        dsmcc_stream_event_subscribe("dvb://1.1.2.b/ev", "go", nullptr, &listeners[1], nullptr), 2);
    ASSERT_EQ(
        dsmcc_stream_event_subscribe("dvb://1.1.1.b/ev", "nope", nullptr, &listeners[3], nullptr),
        2);
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("go", 1, 3, 0x0C, nullptr, &listeners[2], nullptr),
              0);
    deliverAll(mux);
    for (uint16_t pid : {0x111, 0x112, 0x113}) EXPECT_EQ(filteredPids().count(pid), 1u) << pid;

    // Event id 1 on each service's stream, then event id 0 (the id of an
    // unresolved subscription) on service 1's.
    const uint16_t pids[] = {0x111, 0x112, 0x113};
    for (int i = 0; i < 3; ++i) {
        const w::Bytes payload = w::toBytes("from " + std::to_string(i + 1));
        dropSection(pids[i],
                    w::streamDescriptorSection(1, 0, w::streamEventDescriptor(1, 0, payload)));
    }
    dropSection(0x111, w::streamDescriptorSection(0, 0, w::streamEventDescriptor(0, 0, {0x30})));

    // "nope" can never fire: its subscription ended with one "error" event.
    std::vector<RecordedEvent> fired;
    size_t nopeErrors = 0;
    for (const RecordedEvent& e : eventsOfType(DSMCC_EVENT_STREAM_EVENT)) {
        if (e.listener == &listeners[3]) {
            EXPECT_EQ(e.status, "error");
            ++nopeErrors;
        } else {
            fired.push_back(e);
        }
    }
    EXPECT_EQ(nopeErrors, 1u);
    ASSERT_EQ(fired.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fired[i].listener, &listeners[i]);
        EXPECT_EQ(fired[i].status, "trigger");
        EXPECT_EQ(fired[i].text, "from " + std::to_string(i + 1));
    }
}

// A section of event id 1 that also carries a descriptor scheduled for event
// 2, and binary private data with zero bytes inside.
TEST_F(ServicesTest, StreamEventDataIsEveryByteOfTheSectionsOwnDescriptors) {
    const Multiplex mux = makeMultiplex();
    int listener = 0;
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("go", 1, 3, 0x0C, nullptr, &listener, nullptr), 0);
    deliverAll(mux, 0);
    ASSERT_EQ(filteredPids().count(0x113), 1u);

    auto section = [](const w::Bytes& tail) {
        w::Bytes descriptors = w::streamEventDescriptor(2, 0, w::toBytes("not this one"));
        w::putBytes(descriptors, w::streamEventDescriptor(1, 0, {0x41, 0x00, 0x42}));
        w::putBytes(descriptors, w::streamEventDescriptor(1, 0, tail));
        return w::streamDescriptorSection(1, 0, descriptors);
    };
    dropSection(0x113, section({0x00, 0x01}));
    dropSection(0x113, section({0x00, 0x01}));  // a repetition
    dropSection(0x113, section({0x00, 0x02}));  // differs only after a zero byte
    const auto fired = eventsOfType(DSMCC_EVENT_STREAM_EVENT);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].data, "4100420001");
    EXPECT_EQ(fired[0].text, "A");
    EXPECT_EQ(fired[1].data, "4100420002");
}

}  // namespace
