// lumeq_dsmcc.cpp - the carousel manager core: construction and destruction,
// the PMT cache and its requests, the PID filter counts, the routing of
// incoming sections, clearing the cache, the carousel lookups and the
// settings (cached reads, memory budget), and the request-list lock.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "common/crc32_mpeg2.h"
#include "dsmcc/dsmcc.h"
#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

LumeqDSMCC::LumeqDSMCC() {
    // Without both mutexes the manager is not used (dsmcc_start gives it up
    // and the library stays stopped); nothing was registered with the host.
    if (pthread_mutex_init(&requestListMutex, nullptr) != 0) return;
    if (pthread_mutex_init(&tableMutex, nullptr) != 0) {
        pthread_mutex_destroy(&requestListMutex);
        return;
    }
    ready = true;
    dvb_init();
}

LumeqDSMCC::~LumeqDSMCC() {
    if (!ready) return;
    {
        ScopedLock guard(&tableMutex);
        _clearCache();
        dvb_shutdown();
    }
    pthread_mutex_destroy(&requestListMutex);
    pthread_mutex_destroy(&tableMutex);
}

void LumeqDSMCC::pmtChanged(unsigned short serviceId, unsigned char* section, int length) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return;

    if (!sectionCrcMatches(section, length)) {
        ++otherCrcErrors;
        DSMCCDC_Log(DSMCCDC_LOG_INFO, "PMT of service 0x%04X with a bad CRC_32 dropped", serviceId);
        return;
    }
    // Made and entered before anything changes: without memory for it the
    // delivery is dropped whole (the next repetition brings it again).
    std::unique_ptr<PMT> made(new PMT(section));
    auto entry = pmts.find(serviceId);
    if (entry == pmts.end()) entry = pmts.emplace(serviceId, nullptr).first;
    delete entry->second;
    entry->second = made.release();

    followPmtChange(serviceId);

    wakePmtWaiters(serviceId);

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
        try {
            object->pmtChangedAction();
        } catch (const std::bad_alloc&) {
            abandonOpen(object);
        }
    }
    reopeningService = kNoService;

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
        if (!stillWaiting && !followsTable(serviceId)) stopPmtRequest(serviceId);
    }
    // After the table's own work: what it answered does not time out.
    checkDeadlines();
}

bool LumeqDSMCC::followsTable(unsigned short serviceId) const {
    for (const ObjectCarousel* carousel : carousels) {
        const std::vector<unsigned short>& services = carousel->getServices();
        if (std::find(services.begin(), services.end(), serviceId) != services.end()) return true;
    }
    for (const Object* entry : streamEvents) {
        const auto* subscription = static_cast<const StreamEvent*>(entry);
        if (subscription->getServiceId() == serviceId && subscription->isResolved()) return true;
    }
    return false;
}

bool LumeqDSMCC::namesCarousel(unsigned short serviceId, const ObjectCarousel* carousel) {
    auto entry = pmts.find(serviceId);
    if (entry == pmts.end() || !entry->second) return true;  // not known: kept
    for (ElementaryStream* stream : entry->second->getAllElementaryStreams()) {
        if (!stream || !stream->getStreamIdentifierDescriptor()) continue;
        CarouselIdentifierDescriptor* descriptor = stream->getCarouselIdentifierDescriptor();
        if (descriptor && descriptor->getCarouselId() == carousel->getCarouselId() &&
            carousel->hasPid(stream->getPid()))
            return true;
    }
    return false;
}

void LumeqDSMCC::followPmtChange(unsigned short serviceId) {
    // A section whose loops do not fit tells nothing about the streams.
    auto table = pmts.find(serviceId);
    if (table == pmts.end() || !table->second || !table->second->isValid()) return;
    // Opens of the service not answered yet whose tag no longer leads to
    // their carousel: attached where it leads now, or ended.
    std::vector<Object*> moved;
    for (ObjectCarousel* carousel : carousels) {
        for (Object* object : carousel->getObjects()) {
            if (object->getServiceId() != serviceId || object->isAnswered()) continue;
            auto* subscription = dynamic_cast<StreamEvent*>(object);
            if (subscription && subscription->isResolved()) continue;
            std::vector<unsigned short> pids;
            unsigned long carouselId = 0;
            if (getCarousel(serviceId, object->getComponentTag(), pids, carouselId) &&
                findObjectCarousel(carouselId, pids) == carousel)
                continue;
            moved.push_back(object);
        }
    }
    for (Object* object : moved) {
        object->detachUnanswered();
        std::vector<unsigned short> pids;
        unsigned long carouselId = 0;
        if (getCarousel(serviceId, object->getComponentTag(), pids, carouselId)) {
            attachObject(object, pids, carouselId);
        } else if (dynamic_cast<StreamEvent*>(object)) {
            retireSubscription(object);
            destroyObject(object);
        } else {
            object->endWithFailure();
        }
    }

    // Carousels that none of their services names any more.
    std::vector<ObjectCarousel*> unnamed;
    for (ObjectCarousel* carousel : carousels) {
        const std::vector<unsigned short>& services = carousel->getServices();
        if (std::find(services.begin(), services.end(), serviceId) == services.end()) continue;
        if (namesCarousel(serviceId, carousel)) continue;
        carousel->removeService(serviceId);
        if (carousel->getServices().empty()) unnamed.push_back(carousel);
    }
    for (ObjectCarousel* carousel : unnamed) retireCarousel(carousel);

    // Resolved subscriptions whose stream the table moved to another PID.
    const std::list<Object*> subscriptions = streamEvents;
    for (Object* entry : subscriptions) {
        auto* subscription = static_cast<StreamEvent*>(entry);
        if (subscription->getServiceId() != serviceId || !subscription->isResolved() ||
            subscription->getStreamTag() == StreamEvent::kNoStreamTag)
            continue;
        unsigned short pid = 0;
        if (!getElementaryPid(serviceId, static_cast<unsigned char>(subscription->getStreamTag()),
                              pid) ||
            pid == subscription->getPid())
            continue;
        filterPid(pid);
        for (unsigned short filtered : subscription->takePidFilters()) unfilterPid(filtered);
        const std::string name = subscription->getName();
        VornaStreamEventInfo info{name.c_str(), subscription->getEventId()};
        subscription->setInfo(&info, pid);
        subscription->notePidFilter(pid);
    }
}

void LumeqDSMCC::retireCarousel(ObjectCarousel* carousel) {
    carousel->stopDownload();
    DSMCC_OC_Filesystem_SetCarousel(nullptr);
    // Nothing here allocates: a carousel is retired whole.
    for (unsigned short pid : carousel->pidList()) unfilterPid(pid);
    while (!carousel->getObjects().empty()) {
        Object* object = carousel->getObjects().front();
        carousel->removeObject(object);
        object->setCarousel(nullptr);
    }
    carousels.erase(std::find(carousels.begin(), carousels.end(), carousel));
    delete carousel;
}

void LumeqDSMCC::dropSection(unsigned short pid, unsigned char* section, int length) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return;
    checkDeadlines();
    if (!section || length < kMinSectionLength) return;
    if (!sectionCrcMatches(section, length)) {
        bool counted = false;
        for (ObjectCarousel* carousel : carousels) {
            if (!carousel->hasPid(pid)) continue;
            carousel->noteSectionCrcError();
            counted = true;
        }
        if (!counted) ++otherCrcErrors;
        DSMCCDC_Log(DSMCCDC_LOG_INFO, "PID 0x%04X: section with a bad CRC_32 dropped", pid);
        return;
    }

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

bool LumeqDSMCC::sectionCrcMatches(const unsigned char* section, int length) const {
    // Only with the check on, and only for sections that end with a CRC_32
    // (section_syntax_indicator 1; a DSM-CC section with 0 carries a
    // checksum, ISO/IEC 13818-6 clause 9.2.2). Over the section's own
    // extent, CRC_32 included, the CRC is 0 (ISO/IEC 13818-1 Annex A).
    if (!checkSectionCrc || length < 3 || (section[1] & 0x80) == 0) return true;
    const size_t extent = 3 + (static_cast<size_t>(section[1] & 0x0F) << 8 | section[2]);
    if (extent > static_cast<size_t>(length) || extent < 3 + 4) return false;
    return dsmcc_common::crc32Mpeg2(section, extent) == 0;
}

int LumeqDSMCC::clearCache() {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    return _clearCache();
}

int LumeqDSMCC::_clearCache() {
    cancelPmtWaiters();
    for (ObjectCarousel* carousel : carousels) {
        carousel->stopDownload();
        for (unsigned short pid : carousel->pidList()) unfilterPid(pid);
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
    pmtRequestTicks.clear();

    streamEvents.clear();
    streamEventEntries.clear();
    subscriptionsByVideo.clear();
    subscriptionsByMatch.clear();
    return 0;
}

void LumeqDSMCC::startPmtRequest(unsigned short serviceId) {
    if (pmts.find(serviceId) != pmts.end()) return;
    pmts[serviceId] = nullptr;
    pmtRequestTicks[serviceId] = clockSource();
    dvb_start_pmt_request(serviceId);
}

void LumeqDSMCC::stopPmtRequest(unsigned short serviceId) {
    pmtRequestTicks.erase(serviceId);
    auto entry = pmts.find(serviceId);
    if (entry == pmts.end()) return;
    delete entry->second;
    pmts.erase(entry);
    dvb_stop_pmt_request(serviceId);
}

int LumeqDSMCC::tick() {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    deadlinesChecked = false;  // asked for by the host: checked now
    checkDeadlines();
    return 0;
}

int LumeqDSMCC::setPmtTimeout(unsigned long milliseconds) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    // Ticks are 32-bit: a longer wait than half their circle cannot be told.
    pmtTimeoutMs = milliseconds > 0x7FFFFFFFul ? 0x7FFFFFFFu : static_cast<uint32_t>(milliseconds);
    return 0;
}

void LumeqDSMCC::checkDeadlines() {
    const uint32_t now = clockSource();
    // Unsigned differences of ticks stay right across their wrap.
    if (deadlinesChecked && now - lastDeadlineCheck < kDeadlineCheckPeriodMs) return;
    deadlinesChecked = true;
    lastDeadlineCheck = now;

    // Reports during the checks end objects, never carousels.
    for (size_t i = 0; i < carousels.size(); ++i) {
        if (DSMCCOC_CAROUSEL* handle = carousels[i]->getOCHandle())
            DSMCCDC_CheckTimeouts(DSMCCOC_GetDataCarouselHandle(handle));
    }

    if (pmtTimeoutMs == 0) return;
    std::vector<unsigned short> expired;
    for (const auto& request : pmtRequestTicks) {
        auto table = pmts.find(request.first);
        if (table != pmts.end() && table->second) continue;  // arrived
        if (now - request.second >= pmtTimeoutMs) expired.push_back(request.first);
    }
    for (unsigned short serviceId : expired) {
        endPendingOf(serviceId);
        // The same-carousel test may still wait for the table.
        if (!waiterFor(serviceId)) stopPmtRequest(serviceId);
    }
}

void LumeqDSMCC::endPendingOf(unsigned short serviceId) {
    std::vector<Object*> waiting;
    for (const auto& held : objects) {
        if (held.second->getServiceId() == serviceId && held.second->getPending())
            waiting.push_back(held.second);
    }
    for (Object* object : waiting) {
        if (!holdsObject(object)) continue;
        object->setPending(false);
        if (dynamic_cast<StreamEvent*>(object)) {
            retireSubscription(object);  // its one "error" event
            destroyObject(object);
        } else {
            object->endWithFailure();
        }
    }
}

void LumeqDSMCC::filterPid(unsigned short pid) {
    auto entry = pidFilterCounts.find(pid);
    if (entry != pidFilterCounts.end()) {
        ++entry->second;
        return;
    }
    // Counted first: without memory for the count no filter is started.
    pidFilterCounts.emplace(pid, 1);
    dvb_start_filter_pid(pid);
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

int LumeqDSMCC::getCarouselStatus(DsmccCarouselStatus* records, unsigned int capacity,
                                  unsigned int* count) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    if (count) *count = static_cast<unsigned int>(carousels.size());
    for (size_t i = 0; i < carousels.size() && i < capacity && records; ++i) {
        const ObjectCarousel* carousel = carousels[i];
        DsmccCarouselStatus& r = records[i];
        r = DsmccCarouselStatus();
        r.carouselId = carousel->getCarouselId();
        r.serviceId = carousel->getServices().empty() ? 0 : carousel->getServices().front();
        r.pid = carousel->firstPid();
        r.state = static_cast<int>(carousel->getState());
        r.sectionCrcErrors = carousel->getSectionCrcErrors();
        DSMCCOC_CAROUSEL* handle = carousel->getOCHandle();
        if (!handle) continue;
        const DSMCCDC_HANDLE* dc = DSMCCOC_GetDataCarouselHandle(handle);
        r.modulesAnnounced = dc->moduleCount;
        r.modulesComplete = dc->completeCount;
        r.ddbSections = dc->ddbSectionCount;
        r.duplicateBlocks = dc->duplicateBlockCount;
        r.blockSequenceErrors = dc->blockSequenceErrorCount;
        r.moduleCrcErrors = dc->moduleCrcErrorCount;
        r.inflationErrors = dc->inflationErrorCount;
        r.malformedDiis = dc->malformedDiiCount;
        r.refusedModules = dc->refusedModuleCount;
    }
    return 0;
}

int LumeqDSMCC::setSectionCrcCheck(bool check) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    checkSectionCrc = check;
    return 0;
}

int LumeqDSMCC::setCachedReads(bool allow) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    cachedReads = allow;
    return 0;
}

int LumeqDSMCC::setReleaseReadFiles(bool release) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    releaseReadFiles = release;
    return 0;
}

int LumeqDSMCC::setMemoryBudget(unsigned long perCarousel, unsigned long total) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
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

void LumeqDSMCC::lockRequestList() { pthread_mutex_lock(&requestListMutex); }

void LumeqDSMCC::unlockRequestList() { pthread_mutex_unlock(&requestListMutex); }

void LumeqDSMCC::lockRequestListHook(void* context) {
    static_cast<LumeqDSMCC*>(context)->lockRequestList();
}

void LumeqDSMCC::unlockRequestListHook(void* context) {
    static_cast<LumeqDSMCC*>(context)->unlockRequestList();
}

}  // namespace VornaHbbTV
