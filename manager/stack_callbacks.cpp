// stack_callbacks.cpp - the callbacks the carousel stack calls on an object
// carousel: download state changes, association tags to PIDs, object reports,
// and the millisecond clock.
#include <time.h>

#include <climits>
#include <new>

#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

void LumeqDSMCC::state_change_notify(void* context, DSMCCOCDL_STATE state) {
    if (!context) return;
    auto* carousel = static_cast<ObjectCarousel*>(context);
    if (!carousel->getManager()) return;
    carousel->setState(state);
    EmptyEntry() << describeCarouselState(state);
    if (state == DSMCCOCDL_MOUNTED || state == DSMCCOCDL_MOUNTED_DOWNLOADED)
        carousel->requestOpenObjects();
    if (state == DSMCCOCDL_SRGFAILED) carousel->endUnansweredObjects();
}

int LumeqDSMCC::stream_request_func(void* context, uint16_t associationTag) {
    if (!context) return 0;
    auto* carousel = static_cast<ObjectCarousel*>(context);
    LumeqDSMCC* manager = carousel->getManager();
    if (!manager) return 0;
    const unsigned char componentTag = static_cast<unsigned char>(associationTag & 0xFF);
    // Component tags are chosen per service: the tag is looked up in the
    // tables of the carousel's own services only.
    for (unsigned short serviceId : carousel->getServices()) {
        auto entry = manager->pmts.find(serviceId);
        if (entry == manager->pmts.end() || !entry->second) continue;
        ElementaryStream* stream = entry->second->getElementaryStream(componentTag);
        if (!stream) continue;
        const unsigned short pid = stream->getPid();
        // Without memory to list or filter the PID the stream is not given
        // (0): listed and filtered, or neither.
        try {
            if (carousel->addPid(pid)) {
                try {
                    manager->filterPid(pid);
                } catch (...) {
                    carousel->removePid(pid);
                    throw;
                }
            }
        } catch (const std::bad_alloc&) {
            return 0;
        }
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
    // A subscription hears every report of its object: each arrival, a new
    // version's too, resolves its name again.
    if (!object || object->isAnswered()) return;
    if (object->getState() == state &&
        (state != DSMCCOCDL_OBJECT_ACQUIRED || !dynamic_cast<StreamEvent*>(object)))
        return;
    object->setState(state);
    EmptyEntry() << describeObjectState(state);
    // No exception goes back into the stack (it would leave its request
    // list half walked): an object that runs out of memory here ends with
    // its event. Every allocation of the reports comes before anything that
    // could destroy the object.
    try {
        if (state == DSMCCOCDL_OBJECT_ACQUIRED) {
            const int byteCount =
                length > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(length);
            object->handleAcquired(data, byteCount, kind);
        } else if (state == DSMCCOCDL_OBJECT_TIMEOUT) {
            // Its module passed the moduleTimeOut of its DII: the open ends
            // (the module stays wanted, and a later open asks for it again).
            // A subscription ends with its "error" event.
            LumeqDSMCC* manager = carousel->getManager();
            if (manager && dynamic_cast<StreamEvent*>(object)) {
                manager->endSubscription(object);
            } else {
                object->endWithFailure();
            }
        } else if (state == DSMCCOCDL_OBJECT_DOESNOTEXIST || state == DSMCCOCDL_OBJECT_EXTERNAL) {
            // An object in another carousel will not arrive through this one:
            // told as not existing, so that every open ends with an outcome.
            object->handleDoesNotExist();
        }
    } catch (const std::bad_alloc&) {
        if (LumeqDSMCC* manager = carousel->getManager()) manager->abandonOpen(object);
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
