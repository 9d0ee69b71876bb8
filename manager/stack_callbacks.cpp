// stack_callbacks.cpp - the callbacks the carousel stack calls on an object
// carousel: download state changes, association tags to PIDs, object reports,
// and the millisecond clock.
#include <time.h>

#include <climits>

#include "manager/lumeq_dsmcc.h"

namespace VornaHbbTV {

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
    if (!object || object->isAnswered() || object->getState() == state) return;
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
