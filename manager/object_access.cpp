// object_access.cpp - opening, reading and closing objects: finding the
// carousel of a URL through the cached PMT, attaching the object or keeping it
// pending for the table, giving up, and the operations by browser handle.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

int LumeqDSMCC::open(const char* url, void* handle) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    checkDeadlines();
    // Handles are unique among open objects: an earlier object under this
    // handle is closed first, as dsmcc_close_file would.
    if (Object* earlier = findObject(handle)) close(earlier);
    // Without memory for the object there is no open: 1 (the C interface
    // turns the exception into it). From here on an open that runs out of
    // memory ends with its one event 6.
    Object* object = new Object(this, url, handle);
    try {
        if (!object->hasValidUrl()) {
            // Held like any other failed object (closed by dsmcc_close_file),
            // but never looked up: event 6 now, no table requested.
            enterObject(object);
            object->refuseUrl();
            return 2;
        }
        return openObject(object);
    } catch (const std::bad_alloc&) {
        abandonOpen(object);
        return 2;
    }
}

void LumeqDSMCC::abandonOpen(Object* object) noexcept {
    if (dynamic_cast<StreamEvent*>(object)) {
        // Its one "error" event; a subscription has no object event.
        retireSubscription(object);
        unlistSubscription(object);
        object->setClosed();
        if (holdsObject(object)) {
            destroyObject(object);
        } else {
            delete object;
        }
        return;
    }
    object->detachUnanswered();
    if (holdsObject(object)) {
        // Kept (dsmcc_close_file finds it), answered for good.
        object->setPending(false);
        object->endWithFailure();
        return;
    }
    delete object;  // sends its event 6 unless it had one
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

    if (getCarousel(serviceId, object->getComponentTag(), pids, carouselId))
        return attachObject(object, pids, carouselId);

    auto entry = pmts.find(serviceId);
    if (entry != pmts.end() && entry->second) {
        if (object->getPending()) {
            // The table arrived and names no carousel for the tag.
            giveUp(object);
            return 2;
        }
        // The cached table names no carousel for the tag: the answer is
        // known now (waiting for a change of the table could last for
        // ever). The table stays cached for the service's other users.
        if (dynamic_cast<StreamEvent*>(object)) {
            retireSubscription(object);  // its one "error" event
            if (holdsObject(object)) {
                destroyObject(object);
            } else {
                delete object;
            }
            return 2;
        }
        object->setPending(false);
        enterObject(object);
        object->endWithFailure();
        return 2;
    }

    startPmtRequest(serviceId);
    object->setPending(true);
    enterObject(object);
    return 2;
}

int LumeqDSMCC::attachObject(Object* object, const std::vector<unsigned short>& pids,
                             unsigned long carouselId) {
    ObjectCarousel* carousel = findObjectCarousel(carouselId, pids);
    if (!carousel) {
        // Everything that can run out of memory comes before the carousel
        // is entered and its PIDs filtered, so a failure leaves nothing.
        carousels.reserve(carousels.size() + 1);
        std::unique_ptr<ObjectCarousel> made(new ObjectCarousel(this, carouselId));
        size_t filtered = 0;
        try {
            // A PID listed twice is filtered once: the carousel gives back
            // one user per PID it lists.
            for (unsigned short pid : pids) made->addPid(pid);
            made->addService(object->getServiceId());
            for (unsigned short pid : made->pidList()) {
                filterPid(pid);
                ++filtered;
            }
        } catch (const std::bad_alloc&) {
            for (unsigned short pid : made->pidList()) {
                if (filtered-- == 0) break;
                unfilterPid(pid);
            }
            made->stopDownload();
            throw;
        }
        carousel = made.release();
        carousels.push_back(carousel);  // room reserved
    }
    carousel->addService(object->getServiceId());
    // The object knows its carousel before it is listed there, so that its
    // destructor takes it off whatever part of the listing was made.
    object->setCarousel(carousel);
    carousel->addObject(object);
    object->setPending(false);
    enterObject(object);
    return object->open();
}

void LumeqDSMCC::giveUp(Object* object) {
    const unsigned short serviceId = object->getServiceId();
    retireSubscription(object);
    if (reopeningService == serviceId) {
        giveUpDuringReopen = true;  // pmtChanged stops the request after its walk
    } else {
        if (!followsTable(serviceId)) stopPmtRequest(serviceId);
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
    if (!guard.isLocked()) return 1;
    // A pending object answers 1. One whose carousel went away (its PMT
    // dropped it) still reads what it was given.
    Object* object = findObject(handle);
    if (!object || object->getPending()) return 1;
    return object->read(data, length);
}

int LumeqDSMCC::getMimeType(void* handle, char** mimeType) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    Object* object = findObject(handle);
    if (!object) return 1;
    return object->getMimeType(mimeType);
}

int LumeqDSMCC::close(void* handle) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    Object* object = findObject(handle);
    if (!object) return 1;
    return close(object);
}

int LumeqDSMCC::getObjectKind(void* handle, unsigned long* kind) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    Object* object = findObject(handle);
    if (!object) return 1;
    if (object->getState() != DSMCCOCDL_OBJECT_ACQUIRED) return 2;
    if (kind) *kind = object->getKind();
    return 0;
}

int LumeqDSMCC::getObjectId(void* handle, unsigned long* carouselId, unsigned long* moduleId,
                            unsigned char* key, unsigned int* keyLength) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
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

int LumeqDSMCC::getDirectoryNames(void* handle, char** names, unsigned long* length) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    Object* object = findObject(handle);
    if (!object) return 1;
    return object->getDirectoryNames(names, length);
}

}  // namespace VornaHbbTV
