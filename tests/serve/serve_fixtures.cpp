// serve_fixtures.cpp - streams for the tests of `dsmcc serve`, made with the
// carousel writer: `serve_fixtures DIR` writes
//
//   DIR/v1.ts, DIR/v2.ts  one service (1) with an object carousel (PID 0x200,
//       component tag 1), stream events (PID 0x201, tag 2: event id 1 with
//       the private data "hello from the broadcast") and an AIT (PID 0x300):
//       one HbbTV application, AUTOSTART, from the carousel, initial path
//       app/index.html. The carousel holds app/index.html (whose text says
//       "version 1" or "version 2"; v2 is the next version of v1, its DII
//       and module versions one up) and app/events.xml, the XML description
//       of the stream event (dsmcc_object component_tag 2, stream_event id 1
//       named "hello").
#include <cstdio>
#include <fstream>
#include <string>

#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;

namespace {

constexpr uint16_t kCarouselPid = 0x200, kEventPid = 0x201, kAitPid = 0x300;

const char kEventsXml[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<dsmcc xmlns=\"urn:dvb:mis:dsmcc:2009\">\n"
    "  <dsmcc_object component_tag=\"2\">\n"
    "    <stream_event stream_event_id=\"1\" stream_event_name=\"hello\"/>\n"
    "  </dsmcc_object>\n"
    "</dsmcc>\n";

w::Node tree(int version) {
    const std::string page = "<html><head><title>v</title></head><body><p id=\"v\">version " +
                             std::to_string(version) + "</p></body></html>";
    return w::directory(
        "",
        {w::directory("app", {w::file("index.html", page), w::file("events.xml", kEventsXml)})});
}

void append(w::Bytes& to, const w::Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

void u16(w::Bytes& b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A descriptor: tag, length, body.
w::Bytes descriptor(uint8_t tag, const w::Bytes& body) {
    w::Bytes d{tag, static_cast<uint8_t>(body.size())};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// The AIT (ETSI TS 102 809 5.3.4) of one HbbTV application.
w::Bytes aitSection() {
    w::Bytes app;
    // application_identifier: organisation_id 0x00000017, application_id 0x0001
    app.insert(app.end(), {0x00, 0x00, 0x00, 0x17});
    u16(app, 0x0001);
    app.push_back(0x01);  // application_control_code: AUTOSTART
    w::Bytes descriptors;
    // transport_protocol_descriptor: protocol_id 0x0001 (object carousel),
    // label 1, remote_connection 0, component_tag 1
    append(descriptors, descriptor(0x02, {0x00, 0x01, 0x01, 0x00, 0x01}));
    // application_descriptor: one profile (0x0000, version 1.1.1),
    // service_bound 1, visibility 3, priority 1, transport label 1
    append(descriptors, descriptor(0x00, {0x05, 0x00, 0x00, 0x01, 0x01, 0x01, 0xE0, 0x01, 0x01}));
    // application_name_descriptor: "eng", "Fixture"
    append(descriptors, descriptor(0x01, {'e', 'n', 'g', 7, 'F', 'i', 'x', 't', 'u', 'r', 'e'}));
    // simple_application_location_descriptor: the initial path
    const std::string path = "app/index.html";
    append(descriptors, descriptor(0x15, w::Bytes(path.begin(), path.end())));
    u16(app, 0xF000 | descriptors.size());  // application_descriptors_loop_length
    append(app, descriptors);
    w::Bytes payload;
    u16(payload, 0xF000);               // common_descriptors_length 0
    u16(payload, 0xF000 | app.size());  // application_loop_length
    append(payload, app);
    // table_id_extension: test_application_flag 0, application_type 0x0010 (HbbTV)
    return w::longSection(0x74, 0x0010, 0, 0, 0, payload);
}

w::Bytes streamEventSection(uint8_t version) {
    const std::string text = "hello from the broadcast";
    return w::streamDescriptorSection(
        0x0001, version, w::streamEventDescriptor(1, 0, w::Bytes(text.begin(), text.end())));
}

bool writeStream(const std::string& path, const w::ObjectCarousel& oc) {
    w::EsInfo events;
    events.stream_type = 0x0C;
    events.elementary_PID = kEventPid;
    events.component_tag = 2;
    w::EsInfo ait;
    ait.stream_type = 0x05;
    ait.elementary_PID = kAitPid;
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, kCarouselPid, 1, 1, {events, ait})};
    to.repetitions = 4;
    const w::Bytes bytes = w::makeTransportStream(
        to, {w::TsStream{kCarouselPid, oc.cycle()}, w::TsStream{kEventPid, {streamEventSection(1)}},
             w::TsStream{kAitPid, {aitSection()}}});
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 1;
    const w::ObjectCarousel v1 = w::buildObjectCarousel(tree(1), co);
    const w::ObjectCarousel v2 = w::buildObjectCarousel(tree(2), co, &v1);
    if (!writeStream(dir + "/v1.ts", v1) || !writeStream(dir + "/v2.ts", v2)) {
        std::fprintf(stderr, "cannot write to %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
