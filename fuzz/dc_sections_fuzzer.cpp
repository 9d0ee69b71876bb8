// dc_sections_fuzzer.cpp - sections into a data-carousel handle and an
// object-carousel handle, with object requests made before, during and after.
//
// Input: flags (1 byte), tick step (1 byte), then, when flags bit 3 is set, a
// record with a path to request; then section records (dsmcc_fuzz::Input).
//   bit 0  section_length rewritten to fit each record
//   bit 1  CRC_32 rewritten (the stack does not check it, the bytes still differ)
//   bit 2  time-out check after every section
//   bit 3  a path record comes first
//   bit 4  the object callback cancels its request
//   bit 5  the object callback makes a new request (a few times at most)
//   bit 6  allocations of the handles fail after a budget of calls
//   bit 7  requests once more after the last section
// Each section is copied into an allocation of exactly its size. All memory
// of the handles comes from counting functions; after both stops nothing may
// be left. The request-list hooks check that the lock is never taken twice.
#include <cstring>
#include <string>
#include <vector>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"
#include "fuzz/fuzz_common.h"

namespace {

int g_lockDepth = 0;
long g_outstanding = 0;
long g_allocBudget = -1;  // -1: no limit
uint32_t g_tick = 0;
uint32_t g_tickStep = 0;
uint8_t g_flags = 0;
int g_newRequestsLeft = 0;
// Per user key: its requests still on the layer's list (made, not yet
// cancelled). A request is told again whenever it is resolved again, but a
// report always belongs to a request on the list. Each key has one path.
int g_liveRequests[8];
DSMCCOC_CAROUSEL* g_oc = nullptr;
std::string g_path;
bool g_verbose = false;  // DSMCC_FUZZ_VERBOSE set: print what the callbacks see

// A set-top box has little memory: one allocation above this fails.
constexpr size_t kLargestAllocation = 16u << 20;

void* CountingAlloc(size_t size) {
    if (size > kLargestAllocation) return nullptr;
    if (g_allocBudget == 0) return nullptr;
    if (g_allocBudget > 0) --g_allocBudget;
    void* p = std::malloc(size ? size : 1);
    if (p) ++g_outstanding;
    return p;
}

void CountingFree(void* p) {
    if (!p) return;
    --g_outstanding;
    FUZZ_CHECK(g_outstanding >= 0);
    std::free(p);
}

uint32_t Tick() { return g_tick; }

int StreamRequest(void*, uint16_t) { return 1; }

// The user keys handed out; callbacks must bring back one of them.
char g_keys[8];

const char* const kPaths[] = {"", "index.html", "a/b/c.txt", "dir/", "ste", "/a//b", "srg"};

void Request(const char* path, int key) {
    ++g_liveRequests[key];  // before the call: the answer may come inside it
    if (!DSMCCOC_RequestObject(g_oc, path, &g_keys[key], 1)) --g_liveRequests[key];
}

// Cancels the newest request of the key (at once, or after its callback).
// A path longer than a request holds is stored cut and never matches.
void Cancel(const char* path, int key) {
    DSMCCOC_CancelObjectRequest(g_oc, path, &g_keys[key]);
    if (g_liveRequests[key] > 0 && std::strlen(path) < DSMCCOC_MAX_PATH) --g_liveRequests[key];
}

void RequestAll() {
    for (int i = 0; i < 7; ++i) Request(kPaths[i], i);
    if (!g_path.empty()) Request(g_path.c_str(), 7);
}

void StateNotify(void* context, DSMCCOCDL_STATE state) {
    FUZZ_CHECK(context == &g_keys);
    FUZZ_CHECK(state <= DSMCCOCDL_SRGFAILED);
    if (g_verbose) std::fprintf(stderr, "carousel state %d\n", static_cast<int>(state));
    if (state == DSMCCOCDL_MOUNTED) RequestAll();
}

void ObjectNotify(void* context, void* userKey, DSMCCOCDL_OBJSTATE state, const unsigned char* data,
                  unsigned long length, unsigned long kind) {
    FUZZ_CHECK(context == &g_keys);
    FUZZ_CHECK(g_lockDepth == 1);
    FUZZ_CHECK(static_cast<char*>(userKey) >= g_keys && static_cast<char*>(userKey) < g_keys + 8);
    FUZZ_CHECK(state == DSMCCOCDL_OBJECT_ACQUIRED || state == DSMCCOCDL_OBJECT_TIMEOUT ||
               state == DSMCCOCDL_OBJECT_DOESNOTEXIST || state == DSMCCOCDL_OBJECT_EXTERNAL);
    if (length) {
        FUZZ_CHECK(data != nullptr);
        // Touch both ends: the data must be readable for the whole length.
        volatile unsigned char first = data[0], last = data[length - 1];
        (void)first;
        (void)last;
    }
    int key = static_cast<int>(static_cast<char*>(userKey) - g_keys);
    FUZZ_CHECK(g_liveRequests[key] > 0);
    if (g_verbose) {
        std::fprintf(stderr, "object %d state %d, %lu bytes, kind %08lx\n", key,
                     static_cast<int>(state), length, kind);
    }
    if (g_flags & 0x10) {
        Cancel(key < 7 ? kPaths[key] : g_path.c_str(), key);
    }
    if ((g_flags & 0x20) && g_newRequestsLeft > 0) {
        --g_newRequestsLeft;
        Request(kPaths[(key + 1) % 7], (key + 1) % 7);
    }
}

// The request-list lock handed to the handle.
void LockRequestList(void*) {
    FUZZ_CHECK(g_lockDepth == 0);  // one non-recursive mutex
    ++g_lockDepth;
}

void UnlockRequestList(void*) {
    FUZZ_CHECK(g_lockDepth == 1);
    --g_lockDepth;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_verbose = std::getenv("DSMCC_FUZZ_VERBOSE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dsmcc_fuzz::Input in(data, size);
    g_flags = in.u8();
    g_tickStep = in.u8();
    g_tick = 1000;
    g_outstanding = 0;
    g_newRequestsLeft = 4;
    std::memset(g_liveRequests, 0, sizeof g_liveRequests);
    g_allocBudget = (g_flags & 0x40) ? 40 + (g_tickStep & 0x3F) * 4 : -1;
    g_path.clear();
    if (g_flags & 0x08) {
        std::vector<uint8_t> p = in.record();
        g_path.assign(p.begin(), p.end());
        g_path = g_path.c_str();  // up to the first zero byte
    }

    DSMCCDC_HANDLE* dc = DSMCCDC_StartDownload(0xFFFFFFFF, CountingAlloc, CountingFree);
    g_oc = DSMCCOC_StartDownload(0xFFFFFFFF, 1, CountingAlloc, CountingFree);
    if (dc) DSMCCDC_SetCallbacks(dc, &g_keys, nullptr, StreamRequest, Tick);
    if (g_oc) {
        DSMCCOC_SetCallbacks(g_oc, &g_keys, StateNotify, StreamRequest, ObjectNotify, Tick);
        DSMCCOC_SetRequestListLock(g_oc, nullptr, LockRequestList, UnlockRequestList);
        // Waiting requests, made before anything arrived.
        Request(kPaths[2], 2);
        if (!g_path.empty()) Request(g_path.c_str(), 7);
    }

    while (!in.empty()) {
        std::vector<uint8_t> section = in.record();
        if (g_flags & 0x01) dsmcc_fuzz::FixSectionLength(section);
        if (g_flags & 0x02) dsmcc_fuzz::FixCrc(section);
        const uint16_t length = static_cast<uint16_t>(section.size());
        // Exact-size copies, one per handle (the stack keeps none of them).
        std::vector<uint8_t> a(section), b(section);
        if (dc) DSMCCDC_DropSection(dc, a.empty() ? nullptr : a.data(), length);
        if (g_oc) DSMCCDC_DropSection(&g_oc->dc, b.empty() ? nullptr : b.data(), length);
        FUZZ_CHECK(g_lockDepth == 0);
        g_tick += g_tickStep * 100u;
        if (g_flags & 0x04) {
            if (dc) DSMCCDC_CheckTimeouts(dc);
            if (g_oc) DSMCCDC_CheckTimeouts(&g_oc->dc);
        }
        if (dc)
            FUZZ_CHECK(dc->moduleCount <= DSMCCDC_MAX_MODULES && dc->diiCount <= DSMCCDC_MAX_DII);
        if (g_oc) {
            FUZZ_CHECK(g_oc->dc.moduleCount <= DSMCCDC_MAX_MODULES);
            FUZZ_CHECK(g_oc->dc.diiCount <= DSMCCDC_MAX_DII);
        }
    }
    if (g_oc && (g_flags & 0x80)) {
        RequestAll();
        if (!g_path.empty()) Cancel(g_path.c_str(), 7);
    }

    if (dc) DSMCCDC_StopDownload(dc);
    if (g_oc) DSMCCOC_StopDownload(g_oc);
    g_oc = nullptr;
    FUZZ_CHECK(g_lockDepth == 0);
    FUZZ_CHECK(g_outstanding == 0);  // every allocation of both handles was given back
    return 0;
}
