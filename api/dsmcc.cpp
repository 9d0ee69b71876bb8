// dsmcc.cpp - the exported C interface: each function checks that the library
// is started and hands its arguments to one operation of the manager.
//
// No exception leaves the library: every entry runs its operation inside
// guarded(), which turns anything thrown (std::bad_alloc from `new` or a
// container, in practice) into the failure result 1. The manager's own
// operations end what they had begun before an exception reaches here (an
// open that runs out of memory ends with event 6), so only the result is
// left to give.
#include "dsmcc/dsmcc.h"

#include <new>

#include "api/started_manager.h"
#include "manager/lumeq_dsmcc.h"

using VornaHbbTV::LumeqDSMCC;

VornaDSMCC* g_dsmcc = nullptr;

namespace {

template <typename Operation>
int guarded(Operation&& operation) noexcept {
    try {
        return operation();
    } catch (...) {
        return 1;
    }
}

}  // namespace

extern "C" {

// A second call while started keeps the running manager (a new one would
// leave the first registered with the DVB layer and unreachable). A manager
// that cannot be made (no memory, no mutex) leaves the library stopped.
void dsmcc_start(void) {
    if (g_dsmcc) return;
    guarded([] {
        auto* manager = new LumeqDSMCC();
        if (!manager->isReady()) {
            delete manager;
            return 1;
        }
        g_dsmcc = manager;
        return 0;
    });
}

void dsmcc_stop(void) {
    if (!g_dsmcc) return;
    // g_dsmcc stays set while the destructor runs, so an exported
    // request-list hook called meanwhile still reaches the manager.
    guarded([] {
        delete g_dsmcc;
        return 0;
    });
    g_dsmcc = nullptr;
}

int dsmcc_get_file(const char* url, void* handle) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->open(url, handle); });
}

int dsmcc_read(void* handle, void** data, int* length) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->read(handle, data, length); });
}

int dsmcc_close_file(void* handle) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->close(handle); });
}

int dsmcc_get_mime_type(void* handle, char** mimeType) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->getMimeType(handle, mimeType); });
}

int dsmcc_clear_cache(void) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->clearCache(); });
}

int dsmcc_stream_event_subscribe(const char* url, const char* eventName, void* value1, void* value2,
                                 void* value3) {
    if (!g_dsmcc) return 1;
    return guarded(
        [&] { return g_dsmcc->subscribeStreamEvent(url, eventName, value1, value2, value3); });
}

int dsmcc_xml_stream_event_subscribe(const char* eventName, unsigned short eventId,
                                     unsigned short serviceId, unsigned char componentTag,
                                     void* value1, void* value2, void* value3) {
    if (!g_dsmcc) return 1;
    return guarded([&] {
        return g_dsmcc->subscribeXMLStreamEvent(eventName, eventId, serviceId, componentTag, value1,
                                                value2, value3);
    });
}

int dsmcc_stream_event_unsubscribe(const char* eventName, void* value) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->unsubscribeStreamEvent(eventName, value); });
}

int dsmcc_stream_event_unsubscribe_all(void* value) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->unsubscribeAllStreamEvents(value); });
}

int dsmcc_same_carousel(const char* url1, const char* url2, int* result) {
    if (!g_dsmcc) return 1;
    return guarded(
        [&] { return static_cast<LumeqDSMCC*>(g_dsmcc)->sameCarouselResult(url1, url2, result); });
}

int dsmcc_get_object_kind(void* handle, unsigned long* kind) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->getObjectKind(handle, kind); });
}

int dsmcc_set_cached_reads(int allow) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->setCachedReads(allow != 0); });
}

int dsmcc_set_release_read_files(int release) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->setReleaseReadFiles(release != 0); });
}

int dsmcc_get_object_id(void* handle, unsigned long* carouselId, unsigned long* moduleId,
                        unsigned char* key, unsigned int* keyLength) {
    if (!g_dsmcc) return 1;
    return guarded(
        [&] { return g_dsmcc->getObjectId(handle, carouselId, moduleId, key, keyLength); });
}

int dsmcc_get_directory_names(void* handle, char** names, unsigned long* length) {
    if (!g_dsmcc) return 1;
    return guarded([&] {
        return static_cast<LumeqDSMCC*>(g_dsmcc)->getDirectoryNames(handle, names, length);
    });
}

int dsmcc_set_memory_budget(unsigned long perCarousel, unsigned long total) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->setMemoryBudget(perCarousel, total); });
}

int dsmcc_get_memory_use(unsigned long* heldBytes, unsigned long* refusedModules) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->getMemoryUse(heldBytes, refusedModules); });
}

int dsmcc_tick(void) {
    if (!g_dsmcc) return 1;
    return guarded([] { return g_dsmcc->tick(); });
}

int dsmcc_set_pmt_timeout(unsigned long milliseconds) {
    if (!g_dsmcc) return 1;
    return guarded([&] { return g_dsmcc->setPmtTimeout(milliseconds); });
}

static_assert(DSMCC_LOG_ERROR == DSMCCDC_LOG_ERROR && DSMCC_LOG_DEBUG == DSMCCDC_LOG_DEBUG,
              "the header's log levels are the carousel stack's");

// Process-wide, also while stopped: the carousel stack's sink.
int dsmcc_set_log_function(DsmccLogFunction function, void* context, int level) {
    DSMCCDC_SetLogSink(function, context, level);
    return 0;
}

int dsmcc_get_carousel_status(DsmccCarouselStatus* records, unsigned int capacity,
                              unsigned int* count) {
    if (!g_dsmcc) return 1;
    return guarded([&] {
        return static_cast<LumeqDSMCC*>(g_dsmcc)->getCarouselStatus(records, capacity, count);
    });
}

int dsmcc_set_section_crc_check(int check) {
    if (!g_dsmcc) return 1;
    return guarded(
        [&] { return static_cast<LumeqDSMCC*>(g_dsmcc)->setSectionCrcCheck(check != 0); });
}

// The header's macros are checked against the project's version when the
// build is configured, so the string compiled in here is the library's.
const char* dsmcc_version(void) { return DSMCC_VERSION_STRING; }

// Bytes from outside: a null pointer, a negative length, a section shorter
// than its 8-byte header (which holds every byte the routing reads, also the
// fixed fields of a 0x3D section) or longer than a DSM-CC section can be
// (3 + 4093 bytes) is dropped unread.
void dvb_drop_section(unsigned short pid, unsigned char* section, int length) {
    if (!g_dsmcc || !section) return;
    if (length < LumeqDSMCC::kMinSectionLength || length > LumeqDSMCC::kMaxSectionLength) return;
    guarded([&] {
        static_cast<LumeqDSMCC*>(g_dsmcc)->dropSection(pid, section, length);
        return 0;
    });
}

// The PMT class bounds itself by the section's own section_length; here a
// null pointer, a negative length or fewer bytes than the section's header
// and CRC (3 + 9 + 4) cannot hold a program map table section and is dropped.
// A section_length that runs past the bytes given is dropped as well, so the
// table never reads beyond them.
void dvb_pmt_changed(unsigned short serviceId, unsigned char* section, int length) {
    if (!g_dsmcc || !section || length < 16) return;
    const int sectionLength = ((section[1] & 0x0F) << 8) | section[2];
    if (3 + sectionLength > length) return;
    guarded([&] {
        static_cast<LumeqDSMCC*>(g_dsmcc)->pmtChanged(serviceId, section, length);
        return 0;
    });
}

}  // extern "C"
