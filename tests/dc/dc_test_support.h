// dc_test_support.h - a data-carousel handle wired to recording hooks, a
// counting allocator that can fail its Nth call, and a settable clock.
#ifndef DSMCC_TESTS_DC_TEST_SUPPORT_H
#define DSMCC_TESTS_DC_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "tests/support/pattern.h"
#include "writer/dsmcc_writer.h"

namespace dctest {

using dsmcc_writer::Bytes;

// Allocator through which every test handle allocates. failAt = N makes the
// Nth call from the last reset return null (0: never fail).
struct AllocStats {
    long calls = 0;
    long live = 0;
    long failAt = 0;
    long failures = 0;
    long long liveBytes = 0;  // bytes of the blocks live
};
extern AllocStats g_alloc;
void* CountingAlloc(size_t size);
void CountingFree(void* p);
void ResetAlloc(long failAt = 0);

extern uint32_t g_tick;
uint32_t TestClock();

struct Completion {
    uint32_t diiIndex;
    uint32_t downloadId;
    uint16_t moduleId;
    uint32_t moduleIndex;
    Bytes data;  // the module's data as published, copied during the call
};
struct DiiCall {
    uint32_t transactionId;
    uint16_t bodyLength;
};

// What the layer told its owner, in order.
struct Recorder {
    std::vector<uint16_t> removed;
    std::vector<Completion> completed;
    std::vector<DiiCall> diis;
    std::vector<uint32_t> states;
    std::vector<uint16_t> streamRequests;
    std::vector<uint16_t> timeouts;
};

// One handle from DSMCCDC_StartDownload over CountingAlloc/CountingFree,
// with every callback and hook recording into rec. Stopped on destruction.
class Carousel {
  public:
    explicit Carousel(bool withClock = true, uint32_t carouselId = 0xFFFFFFFFu);
    ~Carousel();
    Carousel(const Carousel&) = delete;
    Carousel& operator=(const Carousel&) = delete;

    void drop(const Bytes& section);
    void drop(const std::vector<Bytes>& sections);
    // First module entry with this moduleId, or null.
    const DSMCCDC_MODULE* module(uint16_t moduleId) const;
    // Data of a complete module (empty when not complete).
    Bytes data(uint16_t moduleId) const;
    size_t completionsOf(uint16_t moduleId) const;

    DSMCCDC_HANDLE* h = nullptr;
    Recorder rec;
};

// Deterministic test content.
using dsmcc_test::pattern;

}  // namespace dctest

#endif  // DSMCC_TESTS_DC_TEST_SUPPORT_H
