// The library as a box links it: libdsmcc.so, built once, with host classes
// that are not ours (other_host_classes.cpp) and a DVB layer and event sink
// of the test's own. A file arrives through their PMT, the same-carousel test
// compares their descriptors, and stream events are told apart by their
// hasher.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;

// ---------------------------------------------------------------------------
// The DVB layer and the event sink: they note what was asked and return.

namespace {

std::set<unsigned short> g_filtered;
std::set<unsigned short> g_requested;

struct Event {
    int type;
    void* handle;
    void* listener;
    std::string data, status;
};
std::vector<Event> g_events;

std::string copyOf(const char* s) { return s ? s : ""; }

}  // namespace

extern "C" {
int dvb_init(void) { return 0; }
int dvb_shutdown(void) { return 0; }
int dvb_start_filter_pid(unsigned short pid) { return g_filtered.insert(pid), 0; }
int dvb_stop_filter_pid(unsigned short pid) { return g_filtered.erase(pid), 0; }
int dvb_start_pmt_request(unsigned short serviceId) { return g_requested.insert(serviceId), 0; }
int dvb_stop_pmt_request(unsigned short serviceId) { return g_requested.erase(serviceId), 0; }
int vorna_hbbtv_send_event(int type, void* payload) {
    auto* record = static_cast<DsmccEventRecord*>(payload);
    g_events.push_back(
        {type, record->handle, record->listener, copyOf(record->data), copyOf(record->status)});
    for (char* s : {record->name, record->data, record->text, record->status}) std::free(s);
    std::free(record);
    return 0;
}
}

namespace {

void drop(uint16_t pid, w::Bytes section) {
    dvb_drop_section(pid, section.data(), static_cast<int>(section.size()));
}

void deliverPmt(const w::Program& program) {
    w::Bytes section = w::pmtSection(program);
    dvb_pmt_changed(program.program_number, section.data(), static_cast<int>(section.size()));
}

// Service 1: a stream of no interest first, then the carousel (PID 0x101,
// component tag 0x0B, carousel_id 7) and a stream-event stream (PID 0x102,
// tag 0x0C). Service 2: the same carousel on the same PID; service 3: another
// carousel_id on that PID.
w::Program service(uint16_t number, uint32_t carouselId) {
    w::EsInfo video;
    video.stream_type = 0x02;
    video.elementary_PID = 0x100;
    video.component_tag = 0x01;
    w::EsInfo events;
    events.stream_type = 0x0C;
    events.elementary_PID = 0x102;
    events.component_tag = 0x0C;
    w::Program program = w::hbbtvProgram(number, 0x20, 0x101, 0x0B, carouselId, {events});
    program.streams.insert(program.streams.begin(), video);
    return program;
}

class OtherHostClasses : public ::testing::Test {
  protected:
    void SetUp() override {
        g_filtered.clear();
        g_requested.clear();
        g_events.clear();
        dsmcc_start();
    }
    void TearDown() override { dsmcc_stop(); }
};

TEST_F(OtherHostClasses, AFileArrivesThroughTheirProgramMapTable) {
    w::CarouselOptions options;
    options.carouselId = 7;
    options.associationTag = 0x0B;
    const w::ObjectCarousel carousel = w::buildObjectCarousel(
        w::directory("", {w::directory("dir", {w::file("a.txt", "alpha"),
                                               w::file("b.txt", std::string(5000, 'b'))})}),
        options);
    int file = 0;
    int missing = 0;
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.b/dir/b.txt", &file), 2);
    ASSERT_EQ(dsmcc_get_file("dvb://1.1.1.b/dir/c.txt", &missing), 2);
    EXPECT_EQ(g_requested, std::set<unsigned short>{1});
    deliverPmt(service(1, 7));
    EXPECT_EQ(g_filtered, std::set<unsigned short>{0x101});
    for (int cycle = 0; cycle < 3 && g_events.size() < 2; ++cycle)
        for (const w::Bytes& section : carousel.cycle()) drop(0x101, section);

    ASSERT_EQ(g_events.size(), 2u);
    for (const Event& event : g_events) {
        EXPECT_EQ(event.type,
                  event.handle == &file ? DSMCC_EVENT_OBJECT_ACQUIRED : DSMCC_EVENT_OBJECT_FAILED);
    }
    void* data = nullptr;
    int length = 0;
    ASSERT_EQ(dsmcc_read(&file, &data, &length), 0);
    EXPECT_EQ(std::string(static_cast<char*>(data), static_cast<size_t>(length)),
              std::string(5000, 'b'));
    EXPECT_EQ(dsmcc_close_file(&file), 0);
    EXPECT_EQ(dsmcc_close_file(&missing), 0);
}

TEST_F(OtherHostClasses, TheSameCarouselTestComparesTheirDescriptors) {
    for (const w::Program& program : {service(1, 7), service(2, 7), service(3, 8)})
        deliverPmt(program);
    struct Case {
        const char* other;
        int same;
    };
    for (const Case& c : {Case{"dvb://1.1.2.b/b", 1}, Case{"dvb://1.1.3.b/b", 0},
                          Case{"dvb://1.1.1.1/b", 0} /* no carousel there */}) {
        int result = -1;
        ASSERT_EQ(dsmcc_same_carousel("dvb://1.1.1.b/a", c.other, &result), 0) << c.other;
        EXPECT_EQ(result, c.same) << c.other;
    }
}

TEST_F(OtherHostClasses, StreamEventsAreToldApartByTheirHasher) {
    int listener = 0;
    ASSERT_EQ(dsmcc_xml_stream_event_subscribe("go", 5, 1, 0x0C, nullptr, &listener, nullptr), 0);
    deliverPmt(service(1, 7));
    ASSERT_EQ(g_filtered.count(0x102), 1u);
    // A repeated section is one event; other data, or only another version,
    // is a new one.
    for (const auto& [version, text] : std::vector<std::pair<uint8_t, std::string>>{
             {0, "one"}, {0, "one"}, {0, "two"}, {1, "two"}, {1, "two"}})
        drop(0x102, w::streamDescriptorSection(5, version,
                                               w::streamEventDescriptor(5, 0, w::toBytes(text))));

    std::vector<std::string> fired;
    for (const Event& event : g_events) {
        EXPECT_EQ(event.type, DSMCC_EVENT_STREAM_EVENT);
        EXPECT_EQ(event.listener, &listener);
        EXPECT_EQ(event.status, "trigger");
        fired.push_back(event.data);
    }
    EXPECT_EQ(fired, (std::vector<std::string>{"6F6E65", "74776F", "74776F"}));
}

}  // namespace
