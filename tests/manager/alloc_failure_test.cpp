// Running out of memory inside the library, through the C interface: the
// operator new of this binary fails at the N-th allocation made while the
// library opens a file and subscribes to a stream event (and while the
// tables and sections that answer them are delivered), for every N until an
// open runs through without reaching it. Each time, the open and the
// subscription get exactly one outcome, nothing thrown leaves the library,
// and every block the library took with operator new is given back by
// dsmcc_stop (what it takes with malloc is checked by the asan build's leak
// check).
//
// This binary has host doubles of its own that allocate nothing, so that
// every failed allocation is the library's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "manager/lumeq_dsmcc.h"
#include "writer/dsmcc_writer.h"

// ---------------------------------------------------------------------------
// operator new that fails on demand

namespace {

std::atomic<long> allocationsLeft{-1};  // -1: never fail
std::atomic<long> allocationsCounted{0};
std::atomic<long> liveBlocks{0};
std::atomic<bool> armed{false};

void* allocate(size_t size) {
    if (armed.load()) {
        allocationsCounted.fetch_add(1);
        if (allocationsLeft.load() >= 0 && allocationsLeft.fetch_sub(1) == 0)
            throw std::bad_alloc();
    }
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    liveBlocks.fetch_add(1);
    return block;
}

void release(void* block) noexcept {
    if (!block) return;
    liveBlocks.fetch_sub(1);
    std::free(block);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }

// ---------------------------------------------------------------------------
// Host doubles (no allocation)

namespace {

int filterUsers[8192];
int pmtRequests[65536];
constexpr int kMaxEvents = 64;
struct Seen {
    int type;
    void* handle;
    void* listener;
    bool error;
} seen[kMaxEvents];
int seenCount = 0;
int droppedEvents = 0;

void resetDoubles() {
    std::memset(filterUsers, 0, sizeof filterUsers);
    std::memset(pmtRequests, 0, sizeof pmtRequests);
    seenCount = 0;
    droppedEvents = 0;
}

}  // namespace

extern "C" {
int dvb_init(void) { return 0; }
int dvb_shutdown(void) { return 0; }
int dvb_start_filter_pid(unsigned short pid) {
    ++filterUsers[pid & 0x1FFF];
    return 0;
}
int dvb_stop_filter_pid(unsigned short pid) {
    --filterUsers[pid & 0x1FFF];
    return 0;
}
int dvb_start_pmt_request(unsigned short serviceId) {
    ++pmtRequests[serviceId];
    return 0;
}
int dvb_stop_pmt_request(unsigned short serviceId) {
    --pmtRequests[serviceId];
    return 0;
}
int vorna_hbbtv_send_event(int type, void* payload) {
    auto* record = static_cast<DsmccEventRecord*>(payload);
    if (seenCount < kMaxEvents) {
        seen[seenCount++] = {type, record->handle, record->listener,
                             record->status && std::strcmp(record->status, "error") == 0};
    } else {
        ++droppedEvents;
    }
    free(record->name);
    free(record->data);
    free(record->text);
    free(record->status);
    free(record);
    return 0;
}
}  // extern "C"

namespace {

namespace w = dsmcc_writer;

constexpr uint16_t kService = 1;
constexpr uint16_t kCarouselPid = 0x0100;
constexpr uint16_t kEventPid = 0x0200;
constexpr uint8_t kCarouselTag = 0x0B;
constexpr uint8_t kEventTag = 0x0A;
void* const kHandle = reinterpret_cast<void*>(0x10);
int listener;

struct Fixture {
    std::vector<w::Bytes> cycle;
    w::Bytes pmt;
    w::Bytes event;
};

Fixture makeFixture() {
    Fixture f;
    w::Node root = w::directory("", {w::file("index.html", "<html>hello</html>"),
                                     w::directory("dir", {w::file("a.txt", "alpha")}),
                                     w::streamEvent("ev", {{"go", 7}, {"stop", 9}}, kEventTag)});
    w::CarouselOptions options;
    options.carouselId = 1;
    options.associationTag = kCarouselTag;
    f.cycle = w::buildObjectCarousel(root, options).cycle();
    w::Program program;
    program.program_number = kService;
    w::EsInfo carousel;
    carousel.stream_type = 0x0B;
    carousel.elementary_PID = kCarouselPid;
    carousel.component_tag = kCarouselTag;
    carousel.carousel_id = 1;
    w::EsInfo events;
    events.stream_type = 0x0C;
    events.elementary_PID = kEventPid;
    events.component_tag = kEventTag;
    program.streams = {carousel, events};
    f.pmt = w::pmtSection(program);
    f.event = w::streamDescriptorSection(7, 0, w::streamEventDescriptor(7, 0, w::toBytes("go!")));
    return f;
}

int countSeen(void* handle, void* who, int type, bool error) {
    int n = 0;
    for (int i = 0; i < seenCount; ++i) {
        if (seen[i].type != type) continue;
        if (type == DSMCC_EVENT_STREAM_EVENT ? seen[i].listener != who : seen[i].handle != handle)
            continue;
        if (type == DSMCC_EVENT_STREAM_EVENT && seen[i].error != error) continue;
        ++n;
    }
    return n;
}

struct Outcome {
    bool reached = false;  // the N-th allocation was asked for
    int openResult = 0, subscribeResult = 0;
    int acquired = 0, failed = 0;  // events of the open
    int errors = 0, triggers = 0;  // events of the subscription
    std::string read;
    long leakedBlocks = 0;
    bool filtersLeft = false;
};

// The library's millisecond clock, one tick further at every reading: every
// run takes the same path (which module completion is fresh enough for
// which request depends on the clock), so allocation n is the same one in
// every run.
uint32_t ticks = 0;
uint32_t steppingClock() { return ++ticks; }

// One run, failing at allocation `failAt` (-1: none) of the armed part.
Outcome run(Fixture& f, long failAt) {
    resetDoubles();
    ticks = 0;
    VornaHbbTV::LumeqDSMCC::clockSource = steppingClock;
    Outcome o;
    const long before = liveBlocks.load();
    dsmcc_start();
    allocationsCounted = 0;
    allocationsLeft = failAt;
    armed = true;
    o.openResult = dsmcc_get_file("dvb://1.1.1.b/dir/a.txt", kHandle);
    o.subscribeResult =
        dsmcc_stream_event_subscribe("dvb://1.1.1.b/ev", "go", nullptr, &listener, nullptr);
    // A broadcast repeats its tables and its cycle.
    for (int pass = 0; pass < 4; ++pass) {
        dvb_pmt_changed(kService, f.pmt.data(), static_cast<int>(f.pmt.size()));
        for (w::Bytes& section : f.cycle)
            dvb_drop_section(kCarouselPid, section.data(), static_cast<int>(section.size()));
    }
    armed = false;
    o.reached = failAt >= 0 && allocationsLeft.load() < 0;
    // Whether the subscription resolved shows by an event that reaches it.
    dvb_drop_section(kEventPid, f.event.data(), static_cast<int>(f.event.size()));
    o.acquired = countSeen(kHandle, nullptr, DSMCC_EVENT_OBJECT_ACQUIRED, false);
    o.failed = countSeen(kHandle, nullptr, DSMCC_EVENT_OBJECT_FAILED, false);
    o.errors = countSeen(nullptr, &listener, DSMCC_EVENT_STREAM_EVENT, true);
    o.triggers = countSeen(nullptr, &listener, DSMCC_EVENT_STREAM_EVENT, false);
    void* data = nullptr;
    int length = 0;
    if (dsmcc_read(kHandle, &data, &length) == 0 && data)
        o.read.assign(static_cast<const char*>(data), static_cast<size_t>(length));
    dsmcc_close_file(kHandle);
    dsmcc_stop();
    VornaHbbTV::LumeqDSMCC::clockSource = VornaHbbTV::LumeqDSMCC::monotonicMilliseconds;
    o.leakedBlocks = liveBlocks.load() - before;
    for (int users : filterUsers) o.filtersLeft = o.filtersLeft || users != 0;
    return o;
}

TEST(AllocationFailure, EveryFailedAllocationOfAnOpenAndASubscriptionGivesOneOutcome) {
    Fixture f = makeFixture();
    const Outcome clean = run(f, -1);
    ASSERT_EQ(clean.openResult, 2);
    ASSERT_EQ(clean.acquired, 1);
    ASSERT_EQ(clean.read, "alpha");
    ASSERT_EQ(clean.triggers, 1);
    ASSERT_EQ(clean.errors, 0);
    const long total = allocationsCounted.load();
    ASSERT_GT(total, 10);

    for (long n = 0; n < total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        const Outcome o = run(f, n);
        ASSERT_TRUE(o.reached);
        EXPECT_EQ(droppedEvents, 0);
        // The open: no open at all (1, no event), or one event.
        if (o.openResult == 1) {
            EXPECT_EQ(o.acquired + o.failed, 0);
        } else {
            EXPECT_EQ(o.openResult, 2);
            EXPECT_EQ(o.acquired + o.failed, 1);
            if (o.acquired) {
                EXPECT_EQ(o.read, "alpha");
            }
        }
        // The subscription: none (1, no event), ended with one "error", or
        // resolved (the event reaches it once, no "error" before the end).
        if (o.subscribeResult == 1) {
            EXPECT_EQ(o.errors + o.triggers, 0);
        } else {
            EXPECT_EQ(o.subscribeResult, 2);
            EXPECT_EQ(o.errors + o.triggers, 1);
        }
        EXPECT_EQ(o.leakedBlocks, 0);
        EXPECT_FALSE(o.filtersLeft);
        if (HasFailure()) break;  // one case shown whole is enough
    }
}

}  // namespace
