// library_fuzzer.cpp - the whole library through its exported C interface,
// with the DVB layer and the event sink stubbed here.
//
// Input: operations until the input ends. Each is an op byte; its low three
// bits pick the operation, the rest (op >> 3) an argument:
//   0-3  a section record onto a PID the library filters (argument picks
//        which; onto 0x0100 + argument while it filters none)
//   4    a PMT record for service 1 (argument bit 0: for service 2 instead)
//   5    dsmcc_get_file: a record with the URL, or (empty record) a URL of
//        the table below; the handle is picked by the argument
//   6    dsmcc_read, dsmcc_get_mime_type, dsmcc_get_object_kind,
//        dsmcc_get_object_id, then (argument bit 3) dsmcc_close_file on one
//        handle
//   7    stream events, the cache and the settings: subscribe, subscribe by
//        id, unsubscribe, unsubscribe all, clear cache, the reads of op 6
//        (argument modulo 6 picks); arguments 23 and 29 instead take one
//        more byte and set cached reads (its bit 0) or memory budgets (1 KiB
//        to 32 MiB per carousel from its low 4 bits, the total 1 to 4 times
//        that, or below it, from bits 4-5)
// Records are dsmcc_fuzz::Input records; sections and tables are copied
// into allocations of exactly their size.
//
// The stubs check what the host may expect: no call into the host before
// dvb_init or after dvb_shutdown, filter stops only for started filters, valid
// events whose records the host can free, for each opening of a file handle
// at most one event 6 and one event 5 and nothing after the 5 (dsmcc.h),
// none for a closed handle, and, after
// dsmcc_clear_cache and after dsmcc_stop, no filter and no PMT request left
// running.
//
// One started library serves every input: each input ends with
// dsmcc_clear_cache, which drops every carousel, object, table and request,
// so the next input meets the library as dsmcc_start leaves it (the manager
// keeps nothing else). Starting a manager per input cost more than most
// inputs. Every 64th input the library is also stopped and started again,
// with the checks that belong to dsmcc_stop, and so is it after an input
// that changed a setting (cached reads, budgets), which the clear keeps.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "fuzz/fuzz_common.h"

namespace {

bool g_hostUp = false;
std::map<unsigned short, int> g_filters;      // pid -> starts not yet stopped
std::map<unsigned short, int> g_pmtRequests;  // service -> requests not yet stopped
std::vector<unsigned short> g_filterOrder;    // PIDs in the order first filtered
bool g_verbose = false;                       // DSMCC_FUZZ_VERBOSE set: print the host calls

char g_handles[8];
// Per handle: opened by dsmcc_get_file and not closed since, and the object
// events since that opening: at most one 6, at most one 5, which is final.
// A closed handle gets none.
bool g_open[8];
bool g_failedSinceOpen[8];
bool g_acquiredSinceOpen[8];
char g_listeners[2];
char g_videos[2];

const char* const kUrls[] = {
    "dvb://1.1.1.a/index.html", "dvb://1.1.1.a/a/b/c.txt", "dvb://1.1.1.a/",
    "dvb://1.1.1.a/a",          "dvb://1.1.1.a/ste",       "dvb://1.1.2.b/x.txt",
    "dvb://1.1.1.b/missing",    "dvb://1.1.1.a/ext/file",
};
const char* const kEventNames[] = {"go", "stop"};

void Started(std::map<unsigned short, int>& m, unsigned short key) {
    FUZZ_CHECK(g_hostUp);
    ++m[key];
}

void Stopped(std::map<unsigned short, int>& m, unsigned short key) {
    FUZZ_CHECK(g_hostUp);
    auto it = m.find(key);
    FUZZ_CHECK(it != m.end() && it->second > 0);  // a stop for something started
    if (--it->second == 0) m.erase(it);
}

void FreeString(char* s) {
    if (s) {
        FUZZ_CHECK(std::strlen(s) < (1u << 20));
        std::free(s);
    }
}

}  // namespace

extern "C" {

int dvb_init(void) {
    FUZZ_CHECK(!g_hostUp);
    g_hostUp = true;
    return 0;
}

int dvb_shutdown(void) {
    FUZZ_CHECK(g_hostUp);
    g_hostUp = false;
    return 0;
}

int dvb_start_filter_pid(unsigned short pid) {
    if (g_verbose) std::fprintf(stderr, "filter 0x%04x\n", pid);
    Started(g_filters, pid);
    bool seen = false;
    for (unsigned short p : g_filterOrder) seen = seen || p == pid;
    if (!seen) g_filterOrder.push_back(pid);
    return 0;
}

int dvb_stop_filter_pid(unsigned short pid) {
    Stopped(g_filters, pid);
    return 0;
}

int dvb_start_pmt_request(unsigned short serviceId) {
    if (g_verbose) std::fprintf(stderr, "PMT request %u\n", serviceId);
    Started(g_pmtRequests, serviceId);
    return 0;
}

int dvb_stop_pmt_request(unsigned short serviceId) {
    // The library also stops the table of a service it never asked for when
    // the host delivered that table unasked (it keeps every delivered table
    // as a request of its own); only stops of running requests are counted.
    FUZZ_CHECK(g_hostUp);
    if (g_pmtRequests.count(serviceId)) Stopped(g_pmtRequests, serviceId);
    return 0;
}

int vorna_hbbtv_send_event(int type, void* payload) {
    FUZZ_CHECK(g_hostUp);
    FUZZ_CHECK(type == DSMCC_EVENT_OBJECT_ACQUIRED || type == DSMCC_EVENT_OBJECT_FAILED ||
               type == DSMCC_EVENT_STREAM_EVENT);
    FUZZ_CHECK(payload != nullptr);
    auto* r = static_cast<DsmccEventRecord*>(payload);
    if (g_verbose) {
        std::fprintf(stderr, "event %d handle %p name %s status %s\n", type, r->handle,
                     r->name ? r->name : "-", r->status ? r->status : "-");
    }
    if (type == DSMCC_EVENT_STREAM_EVENT) {
        FUZZ_CHECK(r->name && r->data && r->text && r->status);
        FUZZ_CHECK(std::strcmp(r->status, "trigger") == 0 || std::strcmp(r->status, "error") == 0);
        FUZZ_CHECK(r->listener == &g_listeners[0] || r->listener == &g_listeners[1]);
    } else if (r->handle != nullptr) {
        // A handle given to dsmcc_get_file (null: a subscription's object).
        FUZZ_CHECK(r->handle >= static_cast<void*>(g_handles) &&
                   r->handle < static_cast<void*>(g_handles + 8));
        const size_t h = static_cast<size_t>(static_cast<char*>(r->handle) - g_handles);
        FUZZ_CHECK(g_open[h]);
        FUZZ_CHECK(!g_acquiredSinceOpen[h]);  // 5 is final
        bool& seen =
            type == DSMCC_EVENT_OBJECT_ACQUIRED ? g_acquiredSinceOpen[h] : g_failedSinceOpen[h];
        FUZZ_CHECK(!seen);
        seen = true;
    }
    FreeString(r->name);
    FreeString(r->data);
    FreeString(r->text);
    FreeString(r->status);
    std::free(r);
    return 0;
}

}  // extern "C"

namespace {

void Read(void* handle) {
    void* data = nullptr;
    int length = -1;
    int rc = dsmcc_read(handle, &data, &length);
    FUZZ_CHECK(rc == 0 || rc == 1 || rc == 2);
    if (rc == 0 && data && length > 0) {
        volatile unsigned char first = static_cast<unsigned char*>(data)[0];
        volatile unsigned char last = static_cast<unsigned char*>(data)[length - 1];
        (void)first;
        (void)last;
    }
    char* mime = nullptr;
    rc = dsmcc_get_mime_type(handle, &mime);
    FUZZ_CHECK(rc == 0 || rc == 1);
    if (rc == 0) FreeString(mime);
    unsigned long kind = 0;
    const int kindRc = dsmcc_get_object_kind(handle, &kind);
    FUZZ_CHECK(kindRc == 0 || kindRc == 1 || kindRc == 2);
    unsigned long carouselId = 0, moduleId = 0;
    // Room for the longest key and a guard byte behind it.
    unsigned char key[DSMCC_OBJECT_KEY_MAX + 1];
    key[DSMCC_OBJECT_KEY_MAX] = 0xA5;
    unsigned int keyLength = 0;
    rc = dsmcc_get_object_id(handle, &carouselId, &moduleId, key, &keyLength);
    FUZZ_CHECK(rc == 0 || rc == 1 || rc == 2);
    FUZZ_CHECK(key[DSMCC_OBJECT_KEY_MAX] == 0xA5);
    if (rc == 0) {
        FUZZ_CHECK(keyLength <= DSMCC_OBJECT_KEY_MAX && moduleId <= 0xFFFF);
        FUZZ_CHECK(kindRc == 0);  // placed in its carousel: it has arrived
    }
    if (kindRc == 1) FUZZ_CHECK(rc == 1);  // unknown to one, unknown to the other
}

// Memory budgets from one input byte: 1 KiB << (b & 15) per carousel, and a
// total of 1 to 4 times that, or half of it (refused).
void SetBudget(uint8_t b) {
    const unsigned long perCarousel = 1024ul << (b & 15);
    const unsigned factor = (b >> 4) & 3;
    const unsigned long total = factor == 3 ? perCarousel / 2 : perCarousel * (factor + 1);
    const int rc = dsmcc_set_memory_budget(perCarousel, total);
    FUZZ_CHECK(rc == (total < perCarousel ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_verbose = std::getenv("DSMCC_FUZZ_VERBOSE") != nullptr;
    return 0;
}

namespace {

void Stop() {
    dsmcc_stop();
    FUZZ_CHECK(!g_hostUp);
    FUZZ_CHECK(g_filters.empty());      // every filter released
    FUZZ_CHECK(g_pmtRequests.empty());  // every PMT request stopped
    // Calls after the stop are refused.
    FUZZ_CHECK(dsmcc_get_file(kUrls[0], &g_handles[0]) == 1);
    FUZZ_CHECK(dsmcc_clear_cache() == 1);
}

void StopAtExit() {
    if (g_hostUp) Stop();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned inputs = 0;
    if (!g_hostUp) {
        dsmcc_start();
        FUZZ_CHECK(g_hostUp);
        static bool registered = false;
        if (!registered) registered = std::atexit(StopAtExit) == 0;
    }
    // What the last input left: nothing running, no handle open.
    FUZZ_CHECK(g_filters.empty() && g_pmtRequests.empty());
    g_filterOrder.clear();
    for (int i = 0; i < 8; ++i) {
        g_open[i] = false;
        g_failedSinceOpen[i] = g_acquiredSinceOpen[i] = false;
    }
    dsmcc_fuzz::Input in(data, size);
    bool settingsChanged = false;
    int operations = 0;
    while (!in.empty() && operations++ < 4096) {
        const uint8_t op = in.u8();
        const unsigned arg = op >> 3;
        if (g_verbose) std::fprintf(stderr, "op %u arg %u\n", op & 7, arg);
        switch (op & 7) {
            case 0:
            case 1:
            case 2:
            case 3: {
                std::vector<uint8_t> record = in.record();
                unsigned short pid = g_filterOrder.empty()
                                         ? static_cast<unsigned short>(0x100 + arg)
                                         : g_filterOrder[arg % g_filterOrder.size()];
                std::vector<unsigned char> section(record.begin(), record.end());
                dvb_drop_section(pid, section.empty() ? nullptr : section.data(),
                                 static_cast<int>(section.size()));
                break;
            }
            case 4: {
                std::vector<uint8_t> record = in.record();
                std::vector<unsigned char> section(record.begin(), record.end());
                dvb_pmt_changed((arg & 1) ? 2 : 1, section.empty() ? nullptr : section.data(),
                                static_cast<int>(section.size()));
                break;
            }
            case 5: {
                std::vector<uint8_t> record = in.record();
                std::string url =
                    record.empty() ? kUrls[arg % 8] : std::string(record.begin(), record.end());
                // Opening a handle that is open closes its earlier file.
                g_open[arg % 8] = true;
                g_failedSinceOpen[arg % 8] = g_acquiredSinceOpen[arg % 8] = false;
                int rc = dsmcc_get_file(url.c_str(), &g_handles[arg % 8]);
                FUZZ_CHECK(rc == 2);
                break;
            }
            case 6:
                Read(&g_handles[arg % 8]);
                if (arg & 8) {
                    int rc = dsmcc_close_file(&g_handles[arg % 8]);
                    FUZZ_CHECK(rc == 0 || rc == 1);
                    g_open[arg % 8] = false;
                }
                break;
            case 7:
                if (arg == 23) {
                    // Bit 0 cached reads, bit 1 modules given back once read.
                    const uint8_t settings = in.u8();
                    FUZZ_CHECK(dsmcc_set_cached_reads(settings & 1) == 0);
                    FUZZ_CHECK(dsmcc_set_release_read_files((settings >> 1) & 1) == 0);
                    settingsChanged = true;
                    break;
                }
                if (arg == 29) {
                    SetBudget(in.u8());
                    settingsChanged = true;
                    break;
                }
                switch (arg % 6) {
                    case 0:
                        FUZZ_CHECK(dsmcc_stream_event_subscribe(
                                       kUrls[4], kEventNames[(arg >> 3) & 1], nullptr,
                                       &g_listeners[(arg >> 4) & 1], &g_videos[0]) == 2);
                        break;
                    case 1:
                        FUZZ_CHECK(dsmcc_xml_stream_event_subscribe(
                                       kEventNames[(arg >> 3) & 1], static_cast<uint16_t>(arg >> 3),
                                       1, 0x0B, nullptr, &g_listeners[(arg >> 4) & 1],
                                       &g_videos[1]) == 0);
                        break;
                    case 2: {
                        int rc = dsmcc_stream_event_unsubscribe(kEventNames[(arg >> 3) & 1],
                                                                &g_listeners[(arg >> 4) & 1]);
                        FUZZ_CHECK(rc == 0 || rc == 1);
                        break;
                    }
                    case 3:
                        FUZZ_CHECK(dsmcc_stream_event_unsubscribe_all(
                                       (arg & 8) ? nullptr : &g_videos[0]) == 0);
                        break;
                    case 4:
                        FUZZ_CHECK(dsmcc_clear_cache() == 0);
                        break;
                    default:
                        Read(&g_handles[(arg >> 3) % 8]);
                        break;
                }
                break;
        }
    }
    for (int i = 0; i < 8; ++i) Read(&g_handles[i]);
    FUZZ_CHECK(dsmcc_clear_cache() == 0);
    FUZZ_CHECK(g_filters.empty());      // every filter released
    FUZZ_CHECK(g_pmtRequests.empty());  // every PMT request stopped
    for (int i = 0; i < 8; ++i) {
        // The clear closed every file: no handle is known any more.
        void* bytes = nullptr;
        int length = 0;
        FUZZ_CHECK(dsmcc_read(&g_handles[i], &bytes, &length) == 1);
        g_open[i] = false;
    }
    // With every carousel dropped, no module byte is held any more.
    unsigned long held = 1;
    FUZZ_CHECK(dsmcc_get_memory_use(&held, nullptr) == 0);
    FUZZ_CHECK(held == 0);
    if (++inputs % 64 == 0 || settingsChanged) Stop();
    return 0;
}
