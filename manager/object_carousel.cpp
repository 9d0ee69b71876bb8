// object_carousel.cpp - one object carousel of the manager: its download on a
// carousel handle of the stack, its PIDs and services, and the objects
// attached to it with the requester of each request key.
#include <algorithm>
#include <cstdlib>
#include <list>
#include <new>
#include <vector>

#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

LumeqDSMCC::ObjectCarousel::ObjectCarousel(LumeqDSMCC* manager, unsigned long carouselId)
    : manager(manager), state(DSMCCOCDL_NODATA), carouselId(carouselId), downloadHandle(nullptr) {
    // 1: acquire every module a DII announces and report MOUNTED_DOWNLOADED.
    downloadHandle = DSMCCOC_StartDownload(static_cast<uint32_t>(carouselId), 1, malloc, free);
    if (downloadHandle) {
        DSMCCOC_SetCallbacks(downloadHandle, this, state_change_notify, stream_request_func,
                             object_state_notify, get_clock_tick_function);
        if (manager) {
            DSMCCDC_SetBudget(DSMCCOC_GetDataCarouselHandle(downloadHandle),
                              &manager->memoryBudget);
            DSMCCOC_SetRequestListLock(downloadHandle, manager, lockRequestListHook,
                                       unlockRequestListHook);
        }
    }
}

LumeqDSMCC::ObjectCarousel::~ObjectCarousel() {
    if (manager) {
        // Detach first, so the object's destructor does not touch the list
        // being walked.
        // Swapped, not copied: a destructor must not allocate.
        std::list<Object*> detached;
        detached.swap(objects);
        attached.clear();
        requesters.clear();
        // An open not answered yet ends with event 6 (destroyed unclosed);
        // a subscription ends with its "error" event alone.
        for (Object* object : detached) {
            object->setCarousel(nullptr);
            if (dynamic_cast<StreamEvent*>(object)) {
                manager->close(object);
            } else {
                manager->destroyObject(object);
            }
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

void LumeqDSMCC::ObjectCarousel::removeService(unsigned short serviceId) {
    services.erase(std::remove(services.begin(), services.end(), serviceId), services.end());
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
    if (!object || attached.count(object)) return;  // attached once
    // All three entries or none (removeObject finds the object by
    // `attached`).
    auto place = objects.insert(objects.end(), object);
    try {
        auto entry = attached.emplace(object, place).first;
        try {
            requesters[object->requestKey()].push_back(object);  // the first keeps its place
        } catch (...) {
            attached.erase(entry);
            auto requester = requesters.find(object->requestKey());
            if (requester != requesters.end() && requester->second.empty())
                requesters.erase(requester);
            throw;
        }
    } catch (...) {
        objects.erase(place);
        throw;
    }
}

void LumeqDSMCC::ObjectCarousel::removeObject(Object* object) {
    auto entry = attached.find(object);
    if (entry == attached.end()) return;
    objects.erase(entry->second);
    attached.erase(entry);
    // The next object with the same key (none in practice) takes over.
    auto requester = requesters.find(object->requestKey());
    if (requester != requesters.end()) {
        std::vector<Object*>& same = requester->second;
        same.erase(std::find(same.begin(), same.end(), object));
        if (same.empty()) requesters.erase(requester);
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
    return requester == requesters.end() ? nullptr : requester->second.front();
}

void LumeqDSMCC::ObjectCarousel::dropSection(unsigned char* section, int length) {
    if (!downloadHandle || !section || length < 0 || length > kMaxSectionLength) return;
    // What completes stays held under cached reads, so every DII of the
    // carousel is taken as it goes by: one cycle brings every module. (Read
    // here, under the lock that guards the setting.)
    DSMCCDC_SetTakeEveryDii(DSMCCOC_GetDataCarouselHandle(downloadHandle),
                            manager && manager->cachedReadsAllowed() ? 1 : 0);
    DSMCCOC_SetReleaseReadFiles(downloadHandle, manager && manager->releaseReadFilesAllowed());
    DSMCCDC_DropSection(DSMCCOC_GetDataCarouselHandle(downloadHandle), section,
                        static_cast<uint16_t>(length));
}

void LumeqDSMCC::ObjectCarousel::requestOpenObjects() {
    if (!manager) return;
    // A request can be answered during the call; walk a copy and skip any
    // object that left the carousel meanwhile. An object that runs out of
    // memory on the way ends with its event.
    std::vector<Object*> snapshot;
    try {
        snapshot.assign(objects.begin(), objects.end());
    } catch (const std::bad_alloc&) {
        // No copy to walk: every object not asked for yet ends (each leaves
        // the list as it ends, so the walk starts again from the top).
        for (;;) {
            auto waiting = std::find_if(objects.begin(), objects.end(),
                                        [](const Object* o) { return !o->getRequested(); });
            if (waiting == objects.end()) return;
            manager->abandonOpen(*waiting);
        }
    }
    for (Object* object : snapshot) {
        if (attached.count(object) == 0) continue;
        try {
            object->requestDownload();
        } catch (const std::bad_alloc&) {
            if (attached.count(object) != 0) manager->abandonOpen(object);
        }
    }
}

void LumeqDSMCC::ObjectCarousel::removePid(unsigned short pid) {
    auto entry = std::find(pids.begin(), pids.end(), pid);
    if (entry != pids.end()) pids.erase(entry);
}

void LumeqDSMCC::ObjectCarousel::endUnansweredObjects() {
    if (!manager) return;
    // Walked without a copy (a stack report must not run out of memory):
    // ending an object takes at most its own entry off the list, and the
    // walk has moved past it by then.
    for (auto next = objects.begin(); next != objects.end();) {
        Object* object = *next++;
        if (object->isAnswered()) continue;
        if (dynamic_cast<StreamEvent*>(object)) {
            manager->retireSubscription(object);  // its one "error" event
            manager->destroyObject(object);
        } else {
            object->endWithFailure();
        }
    }
}

}  // namespace VornaHbbTV
