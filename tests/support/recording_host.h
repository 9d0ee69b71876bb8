// recording_host.h - test doubles for the host side of the library, and small
// helpers to feed it (static library `dsmcc_test_support`).
//
// Linking dsmcc_test_support provides the imported functions of
// include/dsmcc/dsmcc.h:
//  - the DVB layer: dvb_init, dvb_shutdown, dvb_start_filter_pid,
//    dvb_stop_filter_pid, dvb_start_pmt_request, dvb_stop_pmt_request. Each
//    call is recorded with its argument, in call order, and answers 0. The
//    double never calls back into the library (the library calls it with its
//    table mutex held).
//  - the event sink vorna_hbbtv_send_event: keeps the event type and copies of
//    the record's fields, then frees the record (and, for type 9, its four
//    strings), as a host must.
// Everything is guarded by one mutex: the doubles may be called from any
// thread; the accessors answer snapshots. resetHost() empties both records
// (call it between tests; it does not touch the library).
//
// Helpers (namespace dsmcc_test): PMT sections through the writer, delivery
// through dvb_drop_section / dvb_pmt_changed, and a feeder that plays the
// capture files of DSMCC_STREAMS_DIR (read with tests/support/streams.h) as a
// DVB layer would: only PMTs of requested services and sections of filtered
// PIDs are delivered.
#ifndef DSMCC_TESTS_RECORDING_HOST_H
#define DSMCC_TESTS_RECORDING_HOST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/handmade.h"
#include "tests/support/streams.h"
#include "writer/dsmcc_writer.h"

namespace dsmcc_test {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Recording DVB layer

enum class DvbCall { Init, Shutdown, StartFilter, StopFilter, StartPmtRequest, StopPmtRequest };

struct DvbCallRecord {
    DvbCall call;
    unsigned short value;  // PID or service id; 0 for Init and Shutdown
    bool operator==(const DvbCallRecord& other) const {
        return call == other.call && value == other.value;
    }
};

// Every DVB call since the last reset, in order.
std::vector<DvbCallRecord> dvbCalls();
// How many calls of this kind (with this value, when given) were made.
size_t countDvbCalls(DvbCall call, std::optional<unsigned short> value = std::nullopt);
// PIDs started and not stopped since the last reset (from the record).
std::set<unsigned short> filteredPids();
// Services whose PMT request was started and not stopped since the last reset.
std::set<unsigned short> requestedServices();
// A readable form of one call ("start_filter(0x138e)"), for failure messages.
std::string describe(const DvbCallRecord& record);

// ---------------------------------------------------------------------------
// Recording event sink

struct RecordedEvent {
    int type = 0;
    void* handle = nullptr;
    void* listener = nullptr;
    void* videoId = nullptr;
    // Copies of the type-9 strings (empty for other types).
    std::string name, data, text, status;
    // The record's words that its type does not use were all zero.
    bool unusedWordsZero = true;
};

std::vector<RecordedEvent> events();
std::vector<RecordedEvent> eventsOfType(int type);
// Events of type 5 or 6 carrying this handle.
std::vector<RecordedEvent> objectEventsFor(void* handle);

// Empties the DVB record and the event record.
void resetHost();

// ---------------------------------------------------------------------------
// Feeding the library

// A PMT section for one service whose streams each carry a stream identifier
// descriptor (component tag) and, for carousel streams, a carousel
// identifier descriptor.
struct StreamDesc {
    uint16_t pid = 0;
    std::optional<uint8_t> componentTag;
    std::optional<uint32_t> carouselId;
    uint8_t streamType = 0x0B;
};
Bytes pmtSection(uint16_t serviceId, const std::vector<StreamDesc>& streams, uint8_t version = 0);

void dropSection(uint16_t pid, const Bytes& section);
void dropSections(uint16_t pid, const std::vector<Bytes>& sections);
void deliverPmt(uint16_t serviceId, const Bytes& section);

// ---------------------------------------------------------------------------
// Capture files (DSMCC_STREAMS_DIR): see tests/support/streams.h.

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256Hex(const void* data, size_t length);

// Plays captured sections as a DVB layer would: a PMT section (table_id
// 0x02) goes to dvb_pmt_changed when its program_number is a requested
// service (requestedServices()); any other section goes to dvb_drop_section
// when its PID is filtered (filteredPids()). The state is looked up anew for
// every section, so PIDs the library starts filtering mid-way get their
// sections from then on. Answers the number of sections delivered.
size_t playSections(const std::vector<CapturedSection>& sections);

// ---------------------------------------------------------------------------
// Writer-built carousels

// One object carousel on one service: the writer's build of `root` with
// carouselId and an association tag equal to the component tag (so the
// DSI's and DII's taps lead to the carousel's own stream), and a PMT that
// lists the carousel's stream.
struct TestCarousel {
    uint16_t serviceId = 1;
    uint16_t pid = 0x0100;
    uint8_t componentTag = 0x0B;
    uint32_t carouselId = 1;
    dsmcc_writer::ObjectCarousel built;
    Bytes pmt;
    // "dvb://1.1.<service>.<tag>/<path>"
    std::string url(const std::string& path) const;
};
TestCarousel makeCarousel(const dsmcc_writer::Node& root, uint16_t serviceId = 1,
                          uint16_t pid = 0x0100, uint8_t componentTag = 0x0B,
                          uint32_t carouselId = 1, dsmcc_writer::CarouselOptions options = {},
                          const dsmcc_writer::ObjectCarousel* previous = nullptr);
// Drops one cycle of the carousel (DSI, DIIs, DDBs) on its PID.
void dropCycle(const TestCarousel& carousel);
// Drops cycles until every handle has had a type-5 or type-6 event, at most
// maxCycles. Objects are requested with only fresh module data allowed to
// answer (module completion and request compared on a millisecond clock), so
// an object whose module completed just before its request is answered when
// that module comes round again: a broadcast repeats its cycle, and so do
// tests. Answers the number of cycles dropped.
unsigned dropCyclesUntilDecided(const TestCarousel& carousel, const std::vector<void*>& handles,
                                unsigned maxCycles = 4);

// ---------------------------------------------------------------------------
// Hand-made carousels (handmade.h) as a TestCarousel with its PMT.
TestCarousel assembleCarousel(const std::vector<HandmadeModule>& modules, uint16_t srgModule,
                              uint32_t srgKey, uint16_t serviceId = 1, uint16_t pid = 0x0100,
                              uint8_t componentTag = 0x0B, uint32_t carouselId = 1);

}  // namespace dsmcc_test

#endif  // DSMCC_TESTS_RECORDING_HOST_H
