// same_carousel.cpp - whether two dvb:// URLs lie in the same object carousel,
// decided from the program map tables of their services (carousel identifier
// descriptors, ISO/IEC 13818-6 / EN 301 192 clause 7.2.1; ETSI TS 102 809).
//
// A call whose tables are not cached requests them and waits for them with
// tableMutex given up, on a condition variable of its own (so no call takes
// another's wake-up and none clears another's wait) against a deadline on
// CLOCK_MONOTONIC (a box sets its wall clock from the broadcast's time table
// just while applications start). The requests a call started are stopped
// when it ends, unless an object, a carousel or another call still needs
// the service.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <list>
#include <new>

#include "dsmcc/host_pmt.h"
#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

namespace {

// How long the test waits for program map tables that are not cached.
constexpr long kPmtWaitSeconds = 10;

}  // namespace

bool LumeqDSMCC::sameCarousel(const char* url1, const char* url2) {
    int result = 0;
    return sameCarouselResult(url1, url2, &result) == 0 && result == 1;
}

bool LumeqDSMCC::pmtMissing(unsigned short serviceId) const {
    auto entry = pmts.find(serviceId);
    return entry == pmts.end() || entry->second == nullptr;
}

bool LumeqDSMCC::serviceInUse(unsigned short serviceId) const {
    for (const auto& held : objects) {
        if (held.second && held.second->getServiceId() == serviceId) return true;
    }
    for (const ObjectCarousel* carousel : carousels) {
        const std::vector<unsigned short>& services = carousel->getServices();
        if (std::find(services.begin(), services.end(), serviceId) != services.end()) return true;
    }
    return waiterFor(serviceId) != nullptr;
}

LumeqDSMCC::PmtWaiter* LumeqDSMCC::waiterFor(unsigned short serviceId) const {
    for (PmtWaiter* waiter : pmtWaiters) {
        if (std::find(waiter->services.begin(), waiter->services.end(), serviceId) !=
            waiter->services.end())
            return waiter;
    }
    return nullptr;
}

void LumeqDSMCC::wakePmtWaiters(unsigned short serviceId) {
    for (PmtWaiter* waiter : pmtWaiters) {
        if (std::find(waiter->services.begin(), waiter->services.end(), serviceId) !=
            waiter->services.end())
            pthread_cond_signal(&waiter->arrived);
    }
}

void LumeqDSMCC::cancelPmtWaiters() {
    for (PmtWaiter* waiter : pmtWaiters) {
        waiter->cleared = true;
        waiter->started.clear();  // clearing stopped every request already
        pthread_cond_signal(&waiter->arrived);
    }
}

int LumeqDSMCC::sameCarouselResult(const char* url1, const char* url2, int* result) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;

    DvbUrl first(url1);
    DvbUrl second(url2);
    // Nothing to look up: answered now, no table requested.
    if (!first.isValid() || !second.isValid()) return 1;
    const unsigned short firstService = first.getServiceId();
    const unsigned short secondService = second.getServiceId();

    if (pmtMissing(firstService) || pmtMissing(secondService)) {
        PmtWaiter waiter;
        pthread_condattr_t attributes;
        if (pthread_condattr_init(&attributes) != 0) return 1;
        const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                          pthread_cond_init(&waiter.arrived, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
        if (!made) return 1;
        // The waiter is listed from here to the end of the wait, and its
        // condition variable lives as long, whatever ends the call (running
        // out of memory below included).
        struct Listing {
            std::list<PmtWaiter*>& waiters;
            PmtWaiter& waiter;
            bool listed = false;
            void unlist() {
                if (listed) waiters.remove(&waiter);
                listed = false;
            }
            ~Listing() {
                unlist();
                pthread_cond_destroy(&waiter.arrived);
            }
        } listing{pmtWaiters, waiter};
        timespec deadline;
        if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return 1;
        deadline.tv_sec += kPmtWaitSeconds;

        waiter.services = {firstService, secondService};
        waiter.started.reserve(waiter.services.size());
        pmtWaiters.push_back(&waiter);
        listing.listed = true;
        for (unsigned short serviceId : waiter.services) {
            if (pmts.find(serviceId) != pmts.end()) continue;  // cached or asked for already
            startPmtRequest(serviceId);
            waiter.started.push_back(serviceId);  // room reserved
        }
        // A signal or a spurious wake-up ends no wait early: the cache decides.
        bool timedOut = false;
        while (!waiter.cleared && (pmtMissing(firstService) || pmtMissing(secondService))) {
            const int waited = pthread_cond_timedwait(&waiter.arrived, &tableMutex, &deadline);
            if (waited == ETIMEDOUT) {
                timedOut =
                    !waiter.cleared && (pmtMissing(firstService) || pmtMissing(secondService));
                break;
            }
            if (waited != 0 && waited != EINTR) {
                timedOut = true;
                break;
            }
        }
        listing.unlist();

        const bool answered = !waiter.cleared && !timedOut;
        bool same = false;
        if (answered) same = carouselsMatch(first, second);
        // Requests of this call that nothing else needs now are stopped
        // (their tables go with them).
        for (unsigned short serviceId : waiter.started) {
            if (PmtWaiter* other = waiterFor(serviceId)) {
                // Stopped when that call ends. Without memory to hand it
                // over, the request is left running (its table cached).
                try {
                    other->started.push_back(serviceId);
                } catch (const std::bad_alloc&) {
                }
            } else if (!serviceInUse(serviceId)) {
                stopPmtRequest(serviceId);
            }
        }
        // The tables never came, or the cache was cleared under the call:
        // no answer, told as a failure.
        if (!answered) return 1;
        if (result) *result = same ? 1 : 0;
        return 0;
    }

    if (result) *result = carouselsMatch(first, second) ? 1 : 0;
    return 0;
}

bool LumeqDSMCC::carouselsMatch(const DvbUrl& first, const DvbUrl& second) {
    const unsigned short firstService = first.getServiceId();
    const unsigned short secondService = second.getServiceId();
    if (pmtMissing(firstService) || pmtMissing(secondService)) return false;
    ElementaryStream* firstStream =
        pmts[firstService]->getElementaryStream(first.getComponentTag());
    ElementaryStream* secondStream =
        pmts[secondService]->getElementaryStream(second.getComponentTag());
    if (!firstStream || !secondStream) return false;

    CarouselIdentifierDescriptor* firstCarousel = firstStream->getCarouselIdentifierDescriptor();
    CarouselIdentifierDescriptor* secondCarousel = secondStream->getCarouselIdentifierDescriptor();
    if (!firstCarousel || !secondCarousel) return false;

    if (first.getTransportStreamId() != second.getTransportStreamId()) {
        // Across transport streams only a carousel_id of 0x100 and above is
        // meant to identify a carousel beyond its own stream.
        if (firstCarousel->getCarouselId() < 0x100 || secondCarousel->getCarouselId() < 0x100)
            return false;
        return firstCarousel->equals(secondCarousel);
    }
    if (firstStream->getPid() != secondStream->getPid()) return false;
    return firstCarousel->equals(secondCarousel);
}

}  // namespace VornaHbbTV
