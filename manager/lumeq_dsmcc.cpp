// lumeq_dsmcc.cpp - the carousel manager core, the dvb:// URL parser, the
// carousel and file object classes and the callbacks of the carousel stack.
#include "manager/lumeq_dsmcc.h"

#include <errno.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/biop_kinds.h"
#include "dsmcc/dsmcc.h"

namespace VornaHbbTV {

namespace {

constexpr unsigned long kKindSrg = BIOP_KIND_SRG;
constexpr unsigned long kKindDir = BIOP_KIND_DIR;
constexpr unsigned long kKindSte = BIOP_KIND_STE;

const char* const kHbbtvMimeType = "application/vnd.hbbtv.xhtml+xml";

// Posts a type-5 or type-6 event with the given handle. The record comes
// zeroed from the C heap and belongs to the host from the call on.
void postObjectEvent(int type, void* handle) {
    auto* record = static_cast<DsmccEventRecord*>(calloc(1, sizeof(DsmccEventRecord)));
    if (!record) return;
    record->handle = handle;
    vorna_hbbtv_send_event(type, record);
}

// strtoul(text, nullptr, 16) as on the 32-bit target: leading white space, a
// sign and a 0x prefix are accepted, no digits give 0, a magnitude beyond 32
// bits gives 0xFFFFFFFF, and a negative value wraps modulo 2^32.
uint32_t hexNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 16);
    if (errno == ERANGE) return 0xFFFFFFFFu;
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (magnitude > 0xFFFFFFFFULL) return 0xFFFFFFFFu;
    const uint32_t v = static_cast<uint32_t>(magnitude);
    return negative ? 0u - v : v;
}

bool isSubscription(LumeqDSMCC::Object* object) {
    return dynamic_cast<LumeqDSMCC::StreamEvent*>(object) != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// ScopedLock

ScopedLock::ScopedLock(pthread_mutex_t* mutex) : mutex(mutex), locked(false) {
    locked = pthread_mutex_lock(mutex) == 0;
}

ScopedLock::~ScopedLock() {
    if (locked) pthread_mutex_unlock(mutex);
}

void ScopedLock::release() {
    if (locked && pthread_mutex_unlock(mutex) == 0) locked = false;
}

void ScopedLock::acquire() { locked = pthread_mutex_lock(mutex) == 0; }

// ---------------------------------------------------------------------------
// DvbUrl

DvbUrl::DvbUrl(const char* url)
    : originalNetworkId(0), transportStreamId(0), serviceId(0), componentTag(0) {
    if (!url) return;
    const std::string text(url);
    // The first six characters are the scheme, whatever they are; separators
    // are looked for only after them (a text of six characters or fewer has
    // no fields).
    const size_t start = 6;
    if (text.size() <= start) return;

    const size_t dot1 = text.find('.', start);
    if (dot1 == std::string::npos) return;
    originalNetworkId = static_cast<uint16_t>(hexNumber(text.substr(start, dot1 - start)));

    const size_t dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return;
    transportStreamId = static_cast<uint16_t>(hexNumber(text.substr(dot1 + 1, dot2 - dot1 - 1)));

    const size_t dot3 = text.find('.', dot2 + 1);
    if (dot3 == std::string::npos) return;
    serviceId = static_cast<uint16_t>(hexNumber(text.substr(dot2 + 1, dot3 - dot2 - 1)));

    const size_t slash = text.find('/', dot3 + 1);
    if (slash == std::string::npos) return;
    componentTag = static_cast<uint8_t>(hexNumber(text.substr(dot3 + 1, slash - dot3 - 1)));

    path = text.substr(slash + 1);
}

DvbUrl::~DvbUrl() = default;

// ---------------------------------------------------------------------------
// State descriptions

const char* describeCarouselState(unsigned long state) {
    switch (state) {
        case DSMCCOCDL_WAITFORDSI:
            return "DSMCCOCDL_WAITFORDSI: Waiting for the downloadInitiate message.";
        case DSMCCOCDL_WAITFORSRGDII:
            return "DSMCCOCDL_WAITFORSRGDII: Waiting for the DII that contains the SRG module.";
        case DSMCCOCDL_WAITFORSRGMODULE:
            return "DSMCCOCDL_WAITFORSRGMODULE: Waiting for the module containing the SRG.";
        case DSMCCOCDL_MOUNTED:
            return "DSMCCOCDL_MOUNTED: Content from the carousel can be accessed now. The SRG "
                   "(root "
                   "directory) has been downloaded.";
        case DSMCCOCDL_MOUNTED_DOWNLOADED:
            return "DSMCCOCDL_MOUNTED_DOWNLOADED: All modules referenced.";
        case DSMCCOCDL_DSILOST:
            return "DSMCCOCDL_DSILOST: Error state: DSI updated but not not stored.";
        case DSMCCOCDL_DSIUNREACHABLE:
            return "DSMCCOCDL_DSIUNREACHABLE: Error state: DSI not on boot pid.";
        case DSMCCOCDL_NODATA:
        default:
            return "DSMCCOCDL_NODATA: No section arrived yet.";
    }
}

const char* describeObjectState(unsigned long state) {
    switch (state) {
        case DSMCCOCDL_OBJECT_WAITING:
            return "DSMCCOCDL_OBJECT_WAITING: The DSMCC is still waiting for the data/file to show "
                   "up. This is an internal state that is not used for the callback.";
        case DSMCCOCDL_OBJECT_ACQUIRED_AUTHREQ:
            return "DSMCCOCDL_OBJECT_ACQUIRED_AUTHREQ: Same as DSMCCOCDL_OBJECT_ACQUIRED but the "
                   "file "
                   "must be authenticated first.";
        case DSMCCOCDL_OBJECT_ACQUIRED_AUTHFAIL:
            return "DSMCCOCDL_OBJECT_ACQUIRED_AUTHFAIL: Authentication for the file failed, the "
                   "file "
                   "may not be loaded (will be treated as if it does not exist).";
        case DSMCCOCDL_OBJECT_TIMEOUT:
            return "DSMCCOCDL_OBJECT_TIMEOUT: The data/file is referenced in the carousel, but a "
                   "timeout occurred before the data arrived.";
        case DSMCCOCDL_OBJECT_DOESNOTEXIST:
            return "DSMCCOCDL_OBJECT_DOESNOTEXIST: The data/file does not exist in the currently "
                   "mounted carousel.";
        case DSMCCOCDL_OBJECT_EXTERNAL:
            return "DSMCCOCDL_OBJECT_EXTERNAL: The data/file is transmitted on another carousel.";
        default:
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// ObjectCarousel

LumeqDSMCC::ObjectCarousel::ObjectCarousel(unsigned long carouselId)
    : state(DSMCCOCDL_NODATA), carouselId(carouselId), downloadHandle(nullptr) {
    // 1: acquire every module a DII announces and report MOUNTED_DOWNLOADED.
    downloadHandle = DSMCCOC_StartDownload(static_cast<uint32_t>(carouselId), 1, malloc, free);
    if (downloadHandle) {
        DSMCCOC_SetCallbacks(downloadHandle, this, state_change_notify, stream_request_func,
                             object_state_notify, get_clock_tick_function);
        if (LumeqDSMCC* manager = instance()) {
            DSMCCDC_SetBudget(DSMCCOC_GetDataCarouselHandle(downloadHandle),
                              &manager->memoryBudget);
        }
    }
}

LumeqDSMCC::ObjectCarousel::~ObjectCarousel() {
    LumeqDSMCC* manager = instance();
    if (manager) {
        // Detach first, so the object's destructor does not touch the list
        // being walked.
        const std::list<Object*> detached = objects;
        objects.clear();
        attached.clear();
        requesters.clear();
        for (Object* object : detached) {
            object->setCarousel(nullptr);
            manager->close(object);
        }
    } else {
        for (Object* object : objects) object->setCarousel(nullptr);
        objects.clear();
        attached.clear();
        requesters.clear();
    }
    pids.clear();
}

void LumeqDSMCC::ObjectCarousel::stopDownload() {
    if (downloadHandle) DSMCCOC_StopDownload(downloadHandle);
    downloadHandle = nullptr;
}

void LumeqDSMCC::ObjectCarousel::addService(unsigned short serviceId) {
    if (std::find(services.begin(), services.end(), serviceId) == services.end())
        services.push_back(serviceId);
}

bool LumeqDSMCC::ObjectCarousel::addPid(unsigned short pid) {
    if (hasPid(pid)) return false;
    pids.push_back(pid);
    return true;
}

bool LumeqDSMCC::ObjectCarousel::hasPid(unsigned short pid) const {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

void LumeqDSMCC::ObjectCarousel::addObject(Object* object) {
    objects.push_back(object);
    attached.insert(object);
    requesters.emplace(object->requestKey(), object);  // the first keeps its place
}

void LumeqDSMCC::ObjectCarousel::removeObject(Object* object) {
    if (attached.erase(object) == 0) return;
    auto entry = std::find(objects.begin(), objects.end(), object);
    if (entry != objects.end()) objects.erase(entry);
    auto requester = requesters.find(object->requestKey());
    if (requester != requesters.end() && requester->second == object) {
        requesters.erase(requester);
        // Another object with the same key (none in practice) takes over.
        for (Object* other : objects) {
            if (other->requestKey() == object->requestKey()) {
                requesters.emplace(other->requestKey(), other);
                break;
            }
        }
    }
}

LumeqDSMCC::Object* LumeqDSMCC::ObjectCarousel::getObject(void* identifier) const {
    for (Object* object : objects) {
        if (object->getIdentifier() == identifier) return object;
    }
    return nullptr;
}

LumeqDSMCC::Object* LumeqDSMCC::ObjectCarousel::getRequester(void* key) const {
    auto requester = requesters.find(key);
    return requester == requesters.end() ? nullptr : requester->second;
}

void LumeqDSMCC::ObjectCarousel::dropSection(unsigned char* section, int length) {
    if (!downloadHandle || !section || length < 0 || length > kMaxSectionLength) return;
    DSMCCDC_DropSection(DSMCCOC_GetDataCarouselHandle(downloadHandle), section,
                        static_cast<uint16_t>(length));
}

void LumeqDSMCC::ObjectCarousel::requestOpenObjects() {
    if (!instance()) return;
    // A request can be answered during the call; walk a copy and skip any
    // object that left the carousel meanwhile.
    const std::list<Object*> snapshot = objects;
    for (Object* object : snapshot) {
        if (attached.count(object) == 0) continue;
        object->requestDownload();
    }
}

// ---------------------------------------------------------------------------
// Object

void* (*LumeqDSMCC::Object::allocateData)(size_t) = malloc;

LumeqDSMCC::Object::Object(const char* url, void* handle)
    : VornaDSMCCObject(url, handle),
      carousel(nullptr),
      state(DSMCCOCDL_OBJECT_WAITING),
      length(-1),
      data(nullptr),
      handedOut(false),
      componentTag(0),
      serviceId(0),
      pending(false),
      requested(false),
      reportOnDestruction(true),
      kind(0) {
    DvbUrl parsed(url);
    serviceId = parsed.getServiceId();
    componentTag = parsed.getComponentTag();
    path = parsed.getPath();
}

LumeqDSMCC::Object::~Object() {
    if (carousel) {
        // A request still open with the stack must not answer a later object
        // that reuses this key (the same browser handle, or this address).
        if (requested && !requestReleased && !path.empty() && carousel->getOCHandle()) {
            DSMCCOC_CancelObjectRequest(carousel->getOCHandle(), path.c_str(), requestKey());
        }
        carousel->removeObject(this);
        carousel = nullptr;
    }
    free(data);
    data = nullptr;
    if (!handedOut && reportOnDestruction)
        postObjectEvent(DSMCC_EVENT_OBJECT_FAILED, getIdentifier());
}

void LumeqDSMCC::Object::sendObjectEvent(int type) {
    reportOnDestruction = false;
    postObjectEvent(type, getIdentifier());
}

int LumeqDSMCC::Object::open() {
    if (!carousel) return 1;
    // Once the service gateway is in, a request can be made: the walk waits
    // for the DIIs and modules it still needs. Waiting for every module
    // (MOUNTED_DOWNLOADED) would leave the open unanswered for good when one
    // module never completes.
    const DSMCCOCDL_STATE mountState = carousel->getState();
    if (mountState != DSMCCOCDL_MOUNTED && mountState != DSMCCOCDL_MOUNTED_DOWNLOADED) return 2;
    requestDownload();
    return 2;
}

void LumeqDSMCC::Object::requestDownload() {
    if (!carousel || requested) return;
    requested = true;
    if (path.empty()) {
        // The carousel's root: the service gateway is there once mounted.
        state = DSMCCOCDL_OBJECT_ACQUIRED;
        handleAcquired(nullptr, 0, kKindSrg);
        return;
    }
    if (!carousel->getOCHandle()) return;
    LumeqDSMCC* manager = instance();
    const uint32_t allowCached = manager && manager->cachedReadsAllowed() ? 1 : 0;
    DSMCCOC_RequestObject(carousel->getOCHandle(), path.c_str(), requestKey(), allowCached);
}

bool LumeqDSMCC::Object::setData(const unsigned char* bytes, int newLength) {
    free(data);
    data = nullptr;
    length = -1;
    if (newLength < 0) newLength = 0;
    if (!bytes) newLength = 0;
    unsigned char* copy = static_cast<unsigned char*>(allocateData(newLength > 0 ? newLength : 1));
    if (!copy) return false;
    if (newLength > 0) std::memcpy(copy, bytes, static_cast<size_t>(newLength));
    data = copy;
    length = newLength;
    return true;
}

void LumeqDSMCC::Object::handleAcquired(const unsigned char* bytes, int byteCount,
                                        unsigned long objectKind) {
    kind = objectKind;
    // Where the object lies, read now: the module data is valid only during
    // the report.
    DSMCC_OC_Filesystem_SetCarousel(carousel ? carousel->getOCHandle() : nullptr);
    uint16_t moduleId = 0;
    const uint8_t* key = nullptr;
    uint8_t keyLength = 0;
    located = DSMCC_OC_Filesystem_GetObjectLocation(path.c_str(), &moduleId, &key, &keyLength) == 1;
    locationModuleId = located ? moduleId : 0;
    locationKey.clear();
    if (located && key) locationKey.assign(key, key + keyLength);
    bool stored = true;
    if (objectKind == kKindSrg || objectKind == kKindDir) {
        DSMCC_OC_Filesystem_SetCarousel(carousel ? carousel->getOCHandle() : nullptr);
        // The stack tells a directory only once its own message is in, so
        // with a carousel at hand no listing means no bindings: an empty
        // directory reads as 0 bytes. Without one there is no data.
        char* listing = DSMCC_OC_Filesystem_GetDirectoryListing(path.c_str());
        if (listing || (carousel && carousel->getOCHandle())) {
            stored = setData(reinterpret_cast<const unsigned char*>(listing),
                             listing ? static_cast<int>(std::strlen(listing)) : 0);
        }
        free(listing);
    } else if (objectKind == kKindSte) {
        DSMCC_OC_Filesystem_SetCarousel(carousel ? carousel->getOCHandle() : nullptr);
        const std::string name = "DSM://" + path;
        uint16_t programTag = 0;
        uint16_t eventTag = 0;
        std::vector<STREAMEVENTINFO> events(256);
        uint32_t capacity = 256;
        std::string names;
        if (DSMCC_OC_Filesystem_ProcessStreamEventMsg(name.c_str(), &programTag, &eventTag,
                                                      events.data(), &capacity) == 1) {
            for (uint32_t i = 0; i < capacity && i < events.size(); ++i) {
                if (i > 0) names += ",";
                events[i].eventName[sizeof(events[i].eventName) - 1] = 0;
                names += events[i].eventName;
            }
        }
        stored = setData(reinterpret_cast<const unsigned char*>(names.data()),
                         static_cast<int>(names.size()));
    } else {
        stored = setData(bytes, byteCount);
    }
    if (!stored) {
        // No room for the copy: the object will not arrive.
        state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        sendObjectEvent(DSMCC_EVENT_OBJECT_FAILED);
        return;
    }
    acquiredFinal = true;
    // Nothing later reaches an acquired object: its request leaves the
    // stack's list now (cancelled from inside the report, it is removed when
    // the report returns) instead of being walked until the object closes.
    if (requested && !requestReleased && !path.empty() && carousel && carousel->getOCHandle()) {
        DSMCCOC_CancelObjectRequest(carousel->getOCHandle(), path.c_str(), requestKey());
        requestReleased = true;
    }
    sendObjectEvent(DSMCC_EVENT_OBJECT_ACQUIRED);
}

bool LumeqDSMCC::Object::getLocation(unsigned short* moduleId,
                                     std::vector<unsigned char>* key) const {
    if (state != DSMCCOCDL_OBJECT_ACQUIRED || !located) return false;
    if (moduleId) *moduleId = locationModuleId;
    if (key) *key = locationKey;
    return true;
}

void LumeqDSMCC::Object::handleDoesNotExist() {
    if (failedSent) return;  // told once; a later version may still bring it
    failedSent = true;
    sendObjectEvent(DSMCC_EVENT_OBJECT_FAILED);
}

void LumeqDSMCC::Object::pmtChangedAction() {
    if (LumeqDSMCC* manager = instance()) manager->openObject(this);
}

int LumeqDSMCC::Object::read(void** out, int* outLength) {
    if (state != DSMCCOCDL_OBJECT_ACQUIRED) return 2;
    if (!data) return 1;
    if (handedOut) {
        if (out) *out = nullptr;
        if (outLength) *outLength = 0;
        return 0;
    }
    if (out) *out = data;
    if (outLength) *outLength = length;
    handedOut = true;
    return 0;
}

int LumeqDSMCC::Object::getMimeType(char** mimeType) {
    if (!mimeType) return 0;
    *mimeType = nullptr;
    if (path.empty()) return 0;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return 0;
    const char* extension = path.c_str() + dot + 1;
    if (strcasecmp(extension, "html") == 0 || strcasecmp(extension, "htm") == 0 ||
        strcasecmp(extension, "xhtml") == 0) {
        *mimeType = strdup(kHbbtvMimeType);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// LumeqDSMCC: construction, PMT cache, filters, routing, clearing

LumeqDSMCC::LumeqDSMCC() {
    sem_init(&pmtSemaphore, 0, 0);
    pthread_mutex_init(&requestListMutex, nullptr);
    pthread_mutex_init(&tableMutex, nullptr);
    dvb_init();
}

LumeqDSMCC::~LumeqDSMCC() {
    {
        ScopedLock guard(&tableMutex);
        _clearCache();
        dvb_shutdown();
    }
    sem_destroy(&pmtSemaphore);
    pthread_mutex_destroy(&requestListMutex);
    pthread_mutex_destroy(&tableMutex);
}

void LumeqDSMCC::pmtChanged(unsigned short serviceId, unsigned char* section, int /*length*/) {
    ScopedLock guard(&tableMutex);

    PMT* table = new PMT(section);
    auto entry = pmts.find(serviceId);
    if (entry != pmts.end()) {
        delete entry->second;
        entry->second = table;
    } else {
        pmts[serviceId] = table;
    }

    auto waiting = std::find(pmtWaitList.begin(), pmtWaitList.end(), serviceId);
    if (waiting != pmtWaitList.end()) {
        pmtWaitList.erase(waiting);
        sem_post(&pmtSemaphore);
    }

    // Re-open the pending objects of the service. Each keeps its entry in
    // `objects`; an action may destroy objects (giving one up), so every
    // object is checked to be still held and pending when its turn comes.
    std::vector<Object*> reopen;
    for (const auto& held : objects) {
        Object* object = held.second;
        if (object && object->getServiceId() == serviceId && object->getPending())
            reopen.push_back(object);
    }
    reopeningService = serviceId;
    giveUpDuringReopen = false;
    for (Object* object : reopen) {
        if (!holdsObject(object) || !object->getPending()) continue;
        object->pmtChangedAction();
    }
    reopeningService = -1;

    // An object was given up: its table is dropped and its request stopped,
    // unless objects of the service still wait for a later delivery.
    if (giveUpDuringReopen) {
        giveUpDuringReopen = false;
        bool stillWaiting = false;
        for (const auto& held : objects) {
            if (held.second->getServiceId() == serviceId && held.second->getPending()) {
                stillWaiting = true;
                break;
            }
        }
        if (!stillWaiting) stopPmtRequest(serviceId);
    }
}

void LumeqDSMCC::dropSection(unsigned short pid, unsigned char* section, int length) {
    ScopedLock guard(&tableMutex);
    if (!section || length < kMinSectionLength) return;

    if (section[0] == 0x3D) {
        // DSM-CC section with stream descriptors (ISO/IEC 13818-6 table 9-3):
        // table_id_extension is the event id, its top two bits must be 0.
        if (section[3] & 0xC0) return;
        const unsigned short eventId = static_cast<unsigned short>((section[3] << 8) | section[4]);
        const char version = static_cast<char>(section[5]);
        handleStreamEvent(pid, eventId, version, getDsmccDescData(section, length));
        return;
    }

    // Carousels of different services may share a PID (each takes only its
    // own DSI, DIIs and DDBs from it): every carousel that lists it gets the
    // section. Reports during the call do not add or remove carousels.
    for (size_t i = 0; i < carousels.size(); ++i) {
        if (carousels[i]->hasPid(pid)) carousels[i]->dropSection(section, length);
    }
}

int LumeqDSMCC::clearCache() {
    ScopedLock guard(&tableMutex);
    return _clearCache();
}

int LumeqDSMCC::_clearCache() {
    for (ObjectCarousel* carousel : carousels) {
        carousel->stopDownload();
        for (unsigned short pid : carousel->getPids()) unfilterPid(pid);
        delete carousel;  // closes its objects
    }
    carousels.clear();
    // The filesystem view must not keep a handle that was just released.
    DSMCC_OC_Filesystem_SetCarousel(nullptr);

    // What is left is in no carousel: pending objects are destroyed unclosed
    // (an unread file reports type 6), the others (resolved subscriptions by
    // event id) are closed.
    while (!objects.empty()) {
        Object* object = objects.begin()->second;
        if (!object->getPending()) object->setClosed();
        destroyObject(object);
    }

    for (auto& entry : pmts) {
        delete entry.second;
        entry.second = nullptr;
        dvb_stop_pmt_request(entry.first);
    }
    pmts.clear();

    streamEvents.clear();
    return 0;
}

void LumeqDSMCC::startPmtRequest(unsigned short serviceId) {
    if (pmts.find(serviceId) != pmts.end()) return;
    pmts[serviceId] = nullptr;
    dvb_start_pmt_request(serviceId);
}

void LumeqDSMCC::stopPmtRequest(unsigned short serviceId) {
    auto entry = pmts.find(serviceId);
    if (entry == pmts.end()) return;
    delete entry->second;
    pmts.erase(entry);
    dvb_stop_pmt_request(serviceId);
}

void LumeqDSMCC::filterPid(unsigned short pid) {
    auto entry = pidFilterCounts.find(pid);
    if (entry != pidFilterCounts.end()) {
        ++entry->second;
        return;
    }
    dvb_start_filter_pid(pid);
    pidFilterCounts[pid] = 1;
}

void LumeqDSMCC::unfilterPid(unsigned short pid) {
    auto entry = pidFilterCounts.find(pid);
    if (entry == pidFilterCounts.end()) return;
    if (--entry->second <= 0) {
        dvb_stop_filter_pid(pid);
        pidFilterCounts.erase(entry);
    }
}

LumeqDSMCC::ObjectCarousel* LumeqDSMCC::findObjectCarousel(unsigned short pid) {
    for (ObjectCarousel* carousel : carousels) {
        if (carousel->hasPid(pid)) return carousel;
    }
    return nullptr;
}

LumeqDSMCC::ObjectCarousel* LumeqDSMCC::findObjectCarousel(unsigned long carouselId) {
    for (ObjectCarousel* carousel : carousels) {
        if (carousel->getCarouselId() == carouselId) return carousel;
    }
    return nullptr;
}

LumeqDSMCC::ObjectCarousel* LumeqDSMCC::findObjectCarousel(
    unsigned long carouselId, const std::vector<unsigned short>& pids) {
    for (ObjectCarousel* carousel : carousels) {
        if (carousel->getCarouselId() != carouselId) continue;
        for (unsigned short pid : pids) {
            if (carousel->hasPid(pid)) return carousel;
        }
    }
    return nullptr;
}

void LumeqDSMCC::lockRequestList() { pthread_mutex_lock(&requestListMutex); }

void LumeqDSMCC::unlockRequestList() { pthread_mutex_unlock(&requestListMutex); }

// ---------------------------------------------------------------------------
// The object table

void LumeqDSMCC::enterObject(Object* object) {
    if (!object || holdsObject(object)) return;
    objectEntries.emplace(object, objects.emplace(object->getIdentifier(), object));
}

bool LumeqDSMCC::holdsObject(Object* object) const { return objectEntries.count(object) != 0; }

LumeqDSMCC::Object* LumeqDSMCC::findObject(void* handle) const {
    auto range = objects.equal_range(handle);
    for (auto held = range.first; held != range.second; ++held) {
        if (held->second && !isSubscription(held->second)) return held->second;
    }
    return nullptr;
}

int LumeqDSMCC::close(Object* object) {
    if (!object || !holdsObject(object)) return 1;
    object->setClosed();
    destroyObject(object);
    return 0;
}

void LumeqDSMCC::destroyObject(Object* object) {
    auto entry = objectEntries.find(object);
    if (entry == objectEntries.end()) return;
    objects.erase(entry->second);
    objectEntries.erase(entry);
    streamEvents.remove(object);
    delete object;
}

// ---------------------------------------------------------------------------
// Opening, reading, closing

int LumeqDSMCC::open(const char* url, void* handle) {
    ScopedLock guard(&tableMutex);
    // Handles are unique among open objects: an earlier object under this
    // handle is closed first, as dsmcc_close_file would.
    if (Object* earlier = findObject(handle)) close(earlier);
    Object* object = new Object(url, handle);
    return openObject(object);
}

bool LumeqDSMCC::getCarousel(unsigned short serviceId, unsigned char componentTag,
                             std::vector<unsigned short>& pids, unsigned long& carouselId) {
    auto entry = pmts.find(serviceId);
    if (entry == pmts.end() || !entry->second) return false;
    std::vector<ElementaryStream*> streams;
    if (!entry->second->getElementaryStreams(componentTag, streams)) return false;
    for (ElementaryStream* stream : streams) {
        if (!stream) continue;
        CarouselIdentifierDescriptor* descriptor = stream->getCarouselIdentifierDescriptor();
        if (!stream->getStreamIdentifierDescriptor() || !descriptor) continue;
        pids.push_back(stream->getPid());
        carouselId = descriptor->getCarouselId();
    }
    return !pids.empty();
}

bool LumeqDSMCC::getElementaryPid(unsigned short serviceId, unsigned char componentTag,
                                  unsigned short& pid) {
    auto entry = pmts.find(serviceId);
    if (entry == pmts.end() || !entry->second) return false;
    ElementaryStream* stream = entry->second->getElementaryStream(componentTag);
    if (!stream) return false;
    pid = stream->getPid();
    return true;
}

int LumeqDSMCC::openObject(Object* object) {
    const unsigned short serviceId = object->getServiceId();
    std::vector<unsigned short> pids;
    unsigned long carouselId = 0;

    if (getCarousel(serviceId, object->getComponentTag(), pids, carouselId)) {
        ObjectCarousel* carousel = findObjectCarousel(carouselId, pids);
        if (!carousel) {
            carousel = new ObjectCarousel(carouselId);
            // A PID listed twice is filtered once: the carousel gives back one
            // user per PID it lists.
            for (unsigned short pid : pids) {
                if (carousel->addPid(pid)) filterPid(pid);
            }
            carousels.push_back(carousel);
        }
        carousel->addService(serviceId);
        carousel->addObject(object);
        object->setCarousel(carousel);
        object->setPending(false);
        enterObject(object);
        return object->open();
    }

    auto entry = pmts.find(serviceId);
    if (object->getPending() && entry != pmts.end() && entry->second) {
        giveUp(object);
        return 2;
    }

    startPmtRequest(serviceId);
    object->setPending(true);
    enterObject(object);
    return 2;
}

void LumeqDSMCC::giveUp(Object* object) {
    const unsigned short serviceId = object->getServiceId();
    removeStreamEvent(dynamic_cast<StreamEvent*>(object));
    if (reopeningService == serviceId) {
        giveUpDuringReopen = true;  // pmtChanged stops the request after its walk
    } else {
        stopPmtRequest(serviceId);
    }
    // The other objects of the service keep their entries: attached ones stay
    // in their carousels, pending ones are decided by their own turn (they
    // request the table again).
    if (holdsObject(object)) {
        destroyObject(object);
    } else {
        delete object;
    }
}

int LumeqDSMCC::read(void* handle, void** data, int* length) {
    ScopedLock guard(&tableMutex);
    // Only an attached object reads; a pending one answers 1.
    Object* object = findObject(handle);
    if (!object || !object->getCarousel()) return 1;
    return object->read(data, length);
}

int LumeqDSMCC::getMimeType(void* handle, char** mimeType) {
    ScopedLock guard(&tableMutex);
    Object* object = findObject(handle);
    if (!object) return 1;
    return object->getMimeType(mimeType);
}

int LumeqDSMCC::close(void* handle) {
    ScopedLock guard(&tableMutex);
    Object* object = findObject(handle);
    if (!object) return 1;
    return close(object);
}

int LumeqDSMCC::getObjectKind(void* handle, unsigned long* kind) {
    ScopedLock guard(&tableMutex);
    Object* object = findObject(handle);
    if (!object) return 1;
    if (object->getState() != DSMCCOCDL_OBJECT_ACQUIRED) return 2;
    if (kind) *kind = object->getKind();
    return 0;
}

int LumeqDSMCC::getObjectId(void* handle, unsigned long* carouselId, unsigned long* moduleId,
                            unsigned char* key, unsigned int* keyLength) {
    ScopedLock guard(&tableMutex);
    Object* object = findObject(handle);
    if (!object) return 1;
    if (object->getState() != DSMCCOCDL_OBJECT_ACQUIRED) return 2;
    unsigned short module = 0;
    std::vector<unsigned char> objectKey;
    if (!object->getLocation(&module, &objectKey) || !object->getCarousel()) return 1;
    if (carouselId) *carouselId = object->getCarousel()->getCarouselId();
    if (moduleId) *moduleId = module;
    if (key && !objectKey.empty()) std::memcpy(key, objectKey.data(), objectKey.size());
    if (keyLength) *keyLength = static_cast<unsigned int>(objectKey.size());
    return 0;
}

int LumeqDSMCC::setCachedReads(bool allow) {
    ScopedLock guard(&tableMutex);
    cachedReads = allow;
    return 0;
}

int LumeqDSMCC::setMemoryBudget(unsigned long perCarousel, unsigned long total) {
    ScopedLock guard(&tableMutex);
    // unsigned long and the budget's counters are both of the word size.
    const size_t carousel = perCarousel ? perCarousel : memoryBudget.perCarouselLimit.load();
    const size_t all = total ? total : memoryBudget.totalLimit.load();
    if (carousel > all) return 1;
    // What is held already stays; the limits apply to the next acquisition.
    memoryBudget.perCarouselLimit.store(carousel);
    memoryBudget.totalLimit.store(all);
    return 0;
}

int LumeqDSMCC::getMemoryUse(unsigned long* heldBytes, unsigned long* refusedModules) {
    if (heldBytes) *heldBytes = memoryBudget.held.load();
    if (refusedModules) *refusedModules = memoryBudget.refusedModules.load();
    return 0;
}

VornaDSMCCObject* LumeqDSMCC::createObject(const char* /*url*/, void* /*handle*/) {
    return nullptr;
}

// ---------------------------------------------------------------------------
// Callbacks of the carousel stack

void LumeqDSMCC::state_change_notify(void* context, DSMCCOCDL_STATE state) {
    if (!context || !instance()) return;
    auto* carousel = static_cast<ObjectCarousel*>(context);
    carousel->setState(state);
    EmptyEntry() << describeCarouselState(state);
    if (state == DSMCCOCDL_MOUNTED || state == DSMCCOCDL_MOUNTED_DOWNLOADED)
        carousel->requestOpenObjects();
}

int LumeqDSMCC::stream_request_func(void* context, uint16_t associationTag) {
    LumeqDSMCC* manager = instance();
    if (!context || !manager) return 0;
    auto* carousel = static_cast<ObjectCarousel*>(context);
    const unsigned char componentTag = static_cast<unsigned char>(associationTag & 0xFF);
    // Component tags are chosen per service: the tag is looked up in the
    // tables of the carousel's own services only.
    for (unsigned short serviceId : carousel->getServices()) {
        auto entry = manager->pmts.find(serviceId);
        if (entry == manager->pmts.end() || !entry->second) continue;
        ElementaryStream* stream = entry->second->getElementaryStream(componentTag);
        if (!stream) continue;
        const unsigned short pid = stream->getPid();
        if (carousel->addPid(pid)) manager->filterPid(pid);
        return 1;
    }
    return 0;
}

void LumeqDSMCC::object_state_notify(void* context, void* key, DSMCCOCDL_OBJSTATE state,
                                     const unsigned char* data, unsigned long length,
                                     unsigned long kind) {
    if (!context) return;
    auto* carousel = static_cast<ObjectCarousel*>(context);
    Object* object = carousel->getRequester(key);
    // An object told "acquired" keeps what it was given (the browser may hold
    // its buffer): a later version's report does not reach it.
    if (!object || object->isAcquiredFinal() || object->getState() == state) return;
    object->setState(state);
    EmptyEntry() << describeObjectState(state);
    if (state == DSMCCOCDL_OBJECT_ACQUIRED) {
        const int byteCount =
            length > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(length);
        object->handleAcquired(data, byteCount, kind);
    } else if (state == DSMCCOCDL_OBJECT_DOESNOTEXIST || state == DSMCCOCDL_OBJECT_EXTERNAL) {
        // An object in another carousel will not arrive through this one:
        // told as not existing, so that every open ends with an outcome.
        object->handleDoesNotExist();
    }
}

uint32_t (*LumeqDSMCC::clockSource)() = LumeqDSMCC::monotonicMilliseconds;

uint32_t LumeqDSMCC::monotonicMilliseconds() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

uint32_t LumeqDSMCC::get_clock_tick_function() { return clockSource(); }

}  // namespace VornaHbbTV

// ---------------------------------------------------------------------------
// Request-list hooks of the object-carousel layer

extern "C" {

void DSMCCOC_LockRequestList(void* /*handle*/) {
    if (VornaHbbTV::LumeqDSMCC* manager = VornaHbbTV::LumeqDSMCC::instance())
        manager->lockRequestList();
}

void DSMCCOC_UnlockRequestList(void* /*handle*/) {
    if (VornaHbbTV::LumeqDSMCC* manager = VornaHbbTV::LumeqDSMCC::instance())
        manager->unlockRequestList();
}

}  // extern "C"
