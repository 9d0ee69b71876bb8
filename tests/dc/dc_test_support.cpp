/*
 * Drives a data carousel handle from a test and records what its hooks report. A Carousel starts a
 * handle on the counting allocator, installs the hooks and feeds it sections; the hooks append to
 * the Recorder that g_recorder points to. That pointer and the allocation counters are plain
 * globals, so the handles using them must stay on one thread.
 */
#include "tests/dc/dc_test_support.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace dctest {

AllocStats g_alloc;
uint32_t g_tick = 1000;

namespace {
// With several carousels alive, hooks of all of them report to the one constructed last.
Recorder* g_recorder = nullptr;

void OnState(void*, uint32_t state) {
    if (g_recorder) g_recorder->states.push_back(state);
}
int OnStreamRequest(void*, uint16_t associationTag) {
    if (g_recorder) g_recorder->streamRequests.push_back(associationTag);
    return 1;
}
void OnRemove(void*, uint16_t moduleId) {
    if (g_recorder) g_recorder->removed.push_back(moduleId);
}
void OnDii(void*, uint32_t transactionId, const uint8_t*, uint16_t length) {
    if (g_recorder) g_recorder->diis.push_back({transactionId, length});
}
void OnTimeout(void*, uint16_t moduleId) {
    if (g_recorder) g_recorder->timeouts.push_back(moduleId);
}
void OnCompleted(void* hookContext, uint32_t diiIndex, uint32_t downloadId, uint16_t moduleId,
                 uint32_t moduleIndex) {
    if (!g_recorder) return;
    const DSMCCDC_MODULE& m = static_cast<DSMCCDC_HANDLE*>(hookContext)->moduleTable[moduleIndex];
    // A copy, so the record keeps the bytes even after the module is replaced or removed.
    Bytes data;
    if (m.data) data.assign(m.data, m.data + m.dataSize);
    g_recorder->completed.push_back({diiIndex, downloadId, moduleId, moduleIndex, data});
}
}  // namespace

// Each block carries its size in front of it, so that the bytes live can be
// followed as well as the blocks.
constexpr size_t kHeader = alignof(std::max_align_t);

void* CountingAlloc(size_t size) {
    ++g_alloc.calls;
    // Calls count from 1 and run on past a failure, so failAt 3 fails the third call alone; 0
    // fails none.
    if (g_alloc.failAt != 0 && g_alloc.calls == g_alloc.failAt) {
        ++g_alloc.failures;
        return nullptr;
    }
    // A zero-size request still gets a block of its own but adds 0 to liveBytes.
    uint8_t* p = static_cast<uint8_t*>(malloc(kHeader + (size ? size : 1)));
    if (!p) return nullptr;
    memcpy(p, &size, sizeof(size));
    ++g_alloc.live;
    g_alloc.liveBytes += static_cast<long long>(size);
    return p + kHeader;
}

void CountingFree(void* p) {
    if (!p) return;
    uint8_t* block = static_cast<uint8_t*>(p) - kHeader;
    size_t size = 0;
    memcpy(&size, block, sizeof(size));
    --g_alloc.live;
    g_alloc.liveBytes -= static_cast<long long>(size);
    free(block);
}

// Leaves live and liveBytes alone, since blocks handed out earlier are still to be freed and
// subtracted.
void ResetAlloc(long failAt) {
    g_alloc.calls = 0;
    g_alloc.failAt = failAt;
    g_alloc.failures = 0;
}

uint32_t TestClock() { return g_tick; }

Carousel::Carousel(bool withClock, uint32_t carouselId) {
    g_recorder = &rec;
    h = DSMCCDC_StartDownload(carouselId, CountingAlloc, CountingFree);
    // Happens when a test makes the first allocation fail; callers must check h before using it.
    if (!h) return;
    DSMCCDC_SetCallbacks(h, this, OnState, OnStreamRequest, withClock ? TestClock : nullptr);
    h->removeModuleCallback = OnRemove;
    h->diiCallback = OnDii;
    h->moduleTimeoutCallback = OnTimeout;
    h->moduleCompletedCallback = OnCompleted;
}

Carousel::~Carousel() {
    DSMCCDC_StopDownload(h);
    // An older carousel destroyed first must not cut off the newer one's recording.
    if (g_recorder == &rec) g_recorder = nullptr;
}

void Carousel::drop(const Bytes& section) {
    DSMCCDC_DropSection(h, section.data(), static_cast<uint16_t>(section.size()));
}

void Carousel::drop(const std::vector<Bytes>& sections) {
    for (const Bytes& s : sections) drop(s);
}

// The pointer goes stale when the module table grows, so look the module up again after dropping a
// DII.
const DSMCCDC_MODULE* Carousel::module(uint16_t moduleId) const {
    uint32_t i = DSMCCDC_FindModuleIndex(h, 0, moduleId);
    return i == DSMCCDC_NO_MODULE ? nullptr : &h->moduleTable[i];
}

Bytes Carousel::data(uint16_t moduleId) const {
    const DSMCCDC_MODULE* m = module(moduleId);
    // An empty result can also mean a complete module with no bytes; check complete to tell them
    // apart.
    if (!m || !m->complete || !m->data) return {};
    return Bytes(m->data, m->data + m->dataSize);
}

size_t Carousel::completionsOf(uint16_t moduleId) const {
    size_t n = 0;
    for (const Completion& c : rec.completed) n += c.moduleId == moduleId;
    return n;
}

}  // namespace dctest
