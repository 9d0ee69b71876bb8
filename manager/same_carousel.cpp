// same_carousel.cpp - whether two dvb:// URLs lie in the same object carousel,
// decided from the program map tables of their services (carousel identifier
// descriptors, ISO/IEC 13818-6 / EN 301 192 clause 7.2.1; ETSI TS 102 809).
#include <errno.h>
#include <semaphore.h>
#include <sys/time.h>
#include <time.h>

#include "dsmcc/host_pmt.h"
#include "manager/lumeq_dsmcc.h"

namespace VornaHbbTV {

namespace {

// How long the test waits for program map tables that are not cached.
constexpr long kPmtWaitMicroseconds = 10000000L;

bool deadlinePassed(const timespec& deadline) {
    timeval now;
    gettimeofday(&now, nullptr);
    if (now.tv_sec != deadline.tv_sec) return now.tv_sec > deadline.tv_sec;
    return static_cast<long>(now.tv_usec) * 1000L >= deadline.tv_nsec;
}

}  // namespace

bool LumeqDSMCC::sameCarousel(const char* url1, const char* url2) {
    ScopedLock guard(&tableMutex);

    pmtWaitList.clear();
    DvbUrl first(url1);
    DvbUrl second(url2);
    const unsigned short firstService = first.getServiceId();
    const unsigned short secondService = second.getServiceId();

    auto tableMissing = [this](unsigned short serviceId) {
        auto entry = pmts.find(serviceId);
        return entry == pmts.end() || entry->second == nullptr;
    };

    for (unsigned short serviceId : {firstService, secondService}) {
        if (tableMissing(serviceId)) {
            pmtWaitList.push_back(serviceId);
            startPmtRequest(serviceId);
        }
    }

    if (!pmtWaitList.empty()) {
        // The deadline is on the wall clock, the clock sem_timedwait uses.
        timeval start;
        gettimeofday(&start, nullptr);
        const long microseconds = static_cast<long>(start.tv_usec) + kPmtWaitMicroseconds;
        timespec deadline;
        deadline.tv_sec = start.tv_sec + microseconds / 1000000L;
        deadline.tv_nsec = (microseconds % 1000000L) * 1000L;

        // pmtChanged posts the semaphore once per awaited table, with
        // tableMutex held, so the mutex is given up while waiting. A post can
        // be stale (a table that arrived after an earlier test gave up) or
        // belong to an overlapping test, and a signal can cut a wait short:
        // so after each wake the cache decides, and the test waits on until
        // both tables are there or the deadline has passed.
        while (tableMissing(firstService) || tableMissing(secondService)) {
            guard.release();
            int waited;
            do {
                waited = sem_timedwait(&pmtSemaphore, &deadline);
            } while (waited != 0 && errno == EINTR);
            guard.acquire();
            if (waited != 0 || deadlinePassed(deadline)) break;
        }

        if (tableMissing(firstService)) return false;
        if (tableMissing(secondService)) return false;
    }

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
