// lumeq_stream_events.cpp - the manager's stream-event subscriptions: the
// subscription objects (through a stream-event object of a carousel, or by
// event id on the stream of a component tag), their resolution to an event id
// and a PID, and the intake of stream descriptor sections (table_id 0x3D,
// ISO/IEC 13818-6 clause 9.2.7; stream event descriptor, clause 8.3).
//
// Lifetime: every subscription, resolved or not, has an entry in the
// manager's objects table (under the null key) from its creation to its
// destruction, so unsubscription, clearing, dsmcc_stop and giving up all
// destroy it exactly once through the manager (close or destroyObject), which
// also takes it off streamEvents. Destroying it sends its "error" event and
// gives back every PID filter user taken for it.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "carousel/oc/DSMCC_OC_Filesystem.h"
#include "common/ByteReader.h"
#include "common/biop_kinds.h"
#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

namespace {

// A STREAMEVENTINFO for a name given by the browser: cut to the 19
// characters that the record holds.
STREAMEVENTINFO makeEventInfo(const std::string& name, unsigned short eventId) {
    STREAMEVENTINFO record;
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.eventName, name.c_str(), sizeof record.eventName - 1);
    record.eventId = eventId;
    return record;
}

// The two presets of the event tag that tell a stream-event message without
// a STR_EVENT_USE tap (both stay) from a tap of any association tag.
constexpr uint16_t kFirstTagProbe = 0x0000;
constexpr uint16_t kSecondTagProbe = 0xFFFF;

constexpr uint8_t kStreamDescriptorsTableId = 0x3D;
constexpr uint8_t kStreamEventDescriptorTag = 0x1A;
// eventId (16 bits), reserved (31 bits) and eventNPT (33 bits) come before the
// private data bytes of a stream event descriptor.
constexpr size_t kStreamEventDescriptorFixedBytes = 10;

}  // namespace

// ---------------------------------------------------------------------------
// Subscription objects
// ---------------------------------------------------------------------------

LumeqDSMCC::StreamEvent::StreamEvent(LumeqDSMCC* manager, const char* url, const char* eventName,
                                     void* value1, void* value2, void* value3)
    : Object(manager, url, nullptr), VornaStreamEvent(eventName, value1, value2, value3) {}

LumeqDSMCC::StreamEvent::~StreamEvent() {
    dispatchErrorEvent();
    // One user per filterPid made for this subscription: a name resolved
    // twice (two objects naming it, or a second arrival) took two.
    std::vector<unsigned short> filters = takePidFilters();
    if (manager)
        for (unsigned short pid : filters) manager->unfilterPid(pid);
}

void LumeqDSMCC::StreamEvent::handleAcquired(const unsigned char* /*data*/, int /*length*/,
                                             unsigned long objectKind) {
    LumeqDSMCC* owner = manager;
    if (!owner) return;
    // Whatever cannot fire ends the subscription with its one "error"
    // event: an object that is no stream-event object, a message that does
    // not read, no event stream named, or no event of the subscribed name.
    if (objectKind != BIOP_KIND_STE) {
        owner->endSubscription(this);
        return;
    }
    ObjectCarousel* carousel = getCarousel();
    DSMCC_OC_Filesystem_SetCarousel(carousel ? carousel->getOCHandle() : nullptr);

    const std::string name = "DSM://" + getPath();
    std::vector<STREAMEVENTINFO> events(256);
    uint16_t programTag = 0;
    // ProcessStreamEventMsg writes the event tag only when the message has a
    // STR_EVENT_USE tap. Probe with two presets so that a message without one
    // is told apart from a tap whose association tag is 0 or 0xFFFF.
    uint16_t eventTag = kFirstTagProbe;
    uint32_t capacity = static_cast<uint32_t>(events.size());
    if (!DSMCC_OC_Filesystem_ProcessStreamEventMsg(name.c_str(), &programTag, &eventTag,
                                                   events.data(), &capacity)) {
        owner->endSubscription(this);
        return;
    }
    if (eventTag == kFirstTagProbe) {
        uint16_t probe = kSecondTagProbe;
        uint32_t probeCapacity = static_cast<uint32_t>(events.size());
        std::vector<STREAMEVENTINFO> scratch(events.size());
        DSMCC_OC_Filesystem_ProcessStreamEventMsg(name.c_str(), &programTag, &probe, scratch.data(),
                                                  &probeCapacity);
        if (probe == kSecondTagProbe) {  // no event stream named
            owner->endSubscription(this);
            return;
        }
    }

    if (capacity > events.size()) capacity = static_cast<uint32_t>(events.size());
    for (uint32_t i = 0; i < capacity; ++i) {
        // The record's name holds at most 19 characters and its zero.
        STREAMEVENTINFO& event = events[i];
        if (getName() !=
            std::string(event.eventName, strnlen(event.eventName, sizeof event.eventName)))
            continue;
        // Every arrival (a new version of the object's module too) resolves
        // the name again: its id or its stream may have changed.
        owner->addStreamEvent(&event, getServiceId(), eventTag, this);
        return;
    }
    owner->endSubscription(this);
}

// The object is not in the carousel (or not any more, in a new version).
void LumeqDSMCC::StreamEvent::handleDoesNotExist() {
    if (manager) manager->endSubscription(this);
}

LumeqDSMCC::XMLStreamEvent::XMLStreamEvent(LumeqDSMCC* manager, const char* eventName,
                                           unsigned short eventId, unsigned short serviceId,
                                           unsigned char componentTag, void* value1, void* value2,
                                           void* value3)
    : StreamEvent(manager, nullptr, eventName, value1, value2, value3), subscribedEventId(eventId) {
    urlValid = true;  // named by service and tag, not by URL
    this->serviceId = serviceId;
    this->componentTag = componentTag;
}

LumeqDSMCC::XMLStreamEvent::~XMLStreamEvent() = default;

void LumeqDSMCC::XMLStreamEvent::handleAcquired(const unsigned char*, int, unsigned long) {}

void LumeqDSMCC::XMLStreamEvent::handleDoesNotExist() {}

void LumeqDSMCC::XMLStreamEvent::pmtChangedAction() {
    if (!manager) return;
    STREAMEVENTINFO record = makeEventInfo(getName(), subscribedEventId);
    if (manager->addStreamEvent(&record, getServiceId(), getComponentTag(), this))
        setPending(false);
}

// ---------------------------------------------------------------------------
// Manager operations
// ---------------------------------------------------------------------------

int LumeqDSMCC::subscribeStreamEvent(const char* url, const char* eventName, void* value1,
                                     void* value2, void* value3) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    checkDeadlines();
    StreamEvent* subscription = new StreamEvent(this, url, eventName, value1, value2, value3);
    if (!subscription->hasValidUrl()) {
        // No subscription comes into being: answered 1 at once, no event
        // and no table requested.
        subscription->setClosed();
        subscription->discardErrorEvent();
        delete subscription;
        return 1;
    }
    try {
        listSubscription(subscription);
        return openObject(subscription);
    } catch (const std::bad_alloc&) {
        abandonOpen(subscription);  // its one "error" event
        return 2;
    }
}

int LumeqDSMCC::subscribeXMLStreamEvent(const char* eventName, unsigned short eventId,
                                        unsigned short serviceId, unsigned char componentTag,
                                        void* value1, void* value2, void* value3) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    checkDeadlines();
    XMLStreamEvent* subscription = new XMLStreamEvent(this, eventName, eventId, serviceId,
                                                      componentTag, value1, value2, value3);
    try {
        listSubscription(subscription);
        // Held by the objects table whether it resolves now or waits: that
        // is where unsubscription and clearing find and destroy it.
        enterObject(subscription);

        unsigned short pid = 0;
        if (!getElementaryPid(serviceId, componentTag, pid)) {
            // Waits for the table (or for a table that has the tag);
            // pmtChanged re-runs pmtChangedAction at each delivery while it
            // is pending.
            startPmtRequest(serviceId);
            subscription->setPending(true);
        } else {
            STREAMEVENTINFO record = makeEventInfo(subscription->getName(), eventId);
            if (addStreamEvent(&record, serviceId, componentTag, subscription))
                subscription->setPending(false);
        }
    } catch (const std::bad_alloc&) {
        // Not subscribed: 1, and no event.
        subscription->discardErrorEvent();
        abandonOpen(subscription);
        return 1;
    }
    return 0;
}

int LumeqDSMCC::unsubscribeStreamEvent(const char* eventName, void* value2) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    if (!eventName) return 1;
    // The first subscription in order with this listener and name.
    auto match = subscriptionsByMatch.find({value2, std::string(eventName)});
    if (match == subscriptionsByMatch.end() || match->second.empty()) return 1;
    Object* subscription = match->second.front();
    // close(Object*) destroys it and takes it off every list.
    if (close(subscription) != 0) unlistSubscription(subscription);
    return 0;
}

int LumeqDSMCC::unsubscribeAllStreamEvents(void* value3) {
    ScopedLock guard(&tableMutex);
    if (!guard.isLocked()) return 1;
    // Closing takes each subscription off the lists: walk a copy.
    std::list<Object*> subscriptions;
    if (value3 == nullptr) {
        subscriptions = streamEvents;
    } else {
        auto video = subscriptionsByVideo.find(value3);
        if (video == subscriptionsByVideo.end()) return 0;
        subscriptions = video->second;
    }
    for (Object* subscription : subscriptions) {
        if (close(subscription) != 0) unlistSubscription(subscription);
    }
    return 0;
}

bool LumeqDSMCC::addStreamEvent(STREAMEVENTINFO* event, unsigned short serviceId,
                                unsigned short tag, StreamEvent* subscription) {
    if (!event || !subscription) return false;
    unsigned short pid = 0;
    if (!getElementaryPid(serviceId, static_cast<unsigned char>(tag & 0xFF), pid)) return false;

    // The record's name holds at most 19 characters and its zero; read no
    // further than the record even when the zero is missing.
    const std::string name(event->eventName, strnlen(event->eventName, sizeof event->eventName));
    VornaStreamEventInfo info{name.c_str(), event->eventId};
    // Only the subscription that found the event takes it: one of another
    // service (or another carousel) with the same name has ids and streams
    // of its own.
    if (subscription->getName() != name) return true;
    // A name resolved again to the PID it has keeps its one filter user; one
    // resolved to another PID gives its old users back. The new user is
    // noted and counted before anything is given back, so running out of
    // memory leaves the subscription as it was.
    if (subscription->getPid() != pid) {
        std::vector<unsigned short> previous = subscription->takePidFilters();
        try {
            subscription->notePidFilter(pid);
            try {
                filterPid(pid);
            } catch (...) {
                subscription->takePidFilters();
                throw;
            }
        } catch (...) {
            subscription->givePidFilters(std::move(previous));
            throw;
        }
        for (unsigned short filtered : previous) unfilterPid(filtered);
    }
    subscription->setInfo(&info, pid);
    subscription->setStreamTag(tag & 0xFF);
    return true;
}

void LumeqDSMCC::endSubscription(Object* subscription) {
    // Its "error" event, then it is destroyed (with its filters). Called from
    // inside a report of the stack: the destructor's cancel of the request
    // is marked and done when the report returns.
    retireSubscription(subscription);
    subscription->setClosed();  // a subscription has no object event
    if (holdsObject(subscription)) destroyObject(subscription);
}

void LumeqDSMCC::listSubscription(Object* subscription) {
    if (streamEventEntries.count(subscription)) return;
    auto* listed = static_cast<StreamEvent*>(subscription);
    // Entered in all four or in none (a lookup left with an empty list is
    // harmless).
    std::list<Object*>& video = subscriptionsByVideo[listed->getVideoId()];
    auto match = subscriptionsByMatch.try_emplace({listed->getListener(), listed->getName()}).first;
    SubscriptionEntry entry;
    entry.matchList = match;
    entry.inOrder = streamEvents.insert(streamEvents.end(), subscription);
    try {
        entry.inVideo = video.insert(video.end(), subscription);
        try {
            entry.inMatch = match->second.insert(match->second.end(), subscription);
            try {
                streamEventEntries.emplace(subscription, entry);
            } catch (...) {
                match->second.erase(entry.inMatch);
                throw;
            }
        } catch (...) {
            video.erase(entry.inVideo);
            throw;
        }
    } catch (...) {
        streamEvents.erase(entry.inOrder);
        throw;
    }
}

void LumeqDSMCC::unlistSubscription(Object* subscription) {
    auto entry = streamEventEntries.find(subscription);
    if (entry == streamEventEntries.end()) return;
    auto* listed = static_cast<StreamEvent*>(subscription);
    streamEvents.erase(entry->second.inOrder);
    auto video = subscriptionsByVideo.find(listed->getVideoId());
    video->second.erase(entry->second.inVideo);
    if (video->second.empty()) subscriptionsByVideo.erase(video);
    auto match = entry->second.matchList;
    match->second.erase(entry->second.inMatch);
    if (match->second.empty()) subscriptionsByMatch.erase(match);
    streamEventEntries.erase(entry);
}

void LumeqDSMCC::removeStreamEvent(VornaStreamEvent* subscription) {
    if (!subscription) return;
    for (auto entry = streamEvents.begin(); entry != streamEvents.end(); ++entry) {
        if (static_cast<VornaStreamEvent*>(static_cast<StreamEvent*>(*entry)) != subscription)
            continue;
        retireSubscription(*entry);
        return;
    }
}

void LumeqDSMCC::retireSubscription(Object* object) {
    // Only subscriptions are listed, so a listed object is a StreamEvent.
    if (!object || streamEventEntries.count(object) == 0) return;
    static_cast<StreamEvent*>(object)->dispatchErrorEvent();
    unlistSubscription(object);
}

// ---------------------------------------------------------------------------
// Stream descriptor sections
// ---------------------------------------------------------------------------

std::string LumeqDSMCC::getDsmccDescData(unsigned char* section, int length) {
    std::string data;
    if (!section || length <= 0) return data;
    ByteReader in(section, static_cast<size_t>(length));
    const uint8_t table_id = in.u8();
    const uint16_t section_length = in.u16() & 0x0FFF;
    const uint16_t table_id_extension = in.u16();
    in.skip(3);  // version byte, section_number, last_section_number
    if (!in.ok() || table_id != kStreamDescriptorsTableId || (table_id_extension & 0xC000) != 0)
        return data;

    // The descriptor area runs from offset 8 up to the CRC_32, that is
    // section_length - 9 bytes, and never past the bytes delivered.
    if (section_length < 9) return data;
    size_t areaLength = static_cast<size_t>(section_length) - 9;
    if (areaLength > in.remaining()) areaLength = in.remaining();
    ByteReader area = in.sub(areaLength);

    while (area.ok() && !area.atEnd()) {
        const uint8_t descriptor_tag = area.u8();
        const uint8_t descriptor_length = area.u8();
        ByteReader descriptor = area.sub(descriptor_length);
        if (!area.ok()) break;  // runs past the area: contributes nothing
        if (descriptor_tag != kStreamEventDescriptorTag) continue;
        // A stream event descriptor too short for its fixed fields carries
        // no private data. One whose eventId is not the section's is another
        // event's (a scheduled one sent ahead, 13818-6 clause 8.3).
        const uint16_t eventId = descriptor.u16();
        if (!descriptor.skip(kStreamEventDescriptorFixedBytes - 2)) continue;
        if (eventId != table_id_extension) continue;
        const size_t privateLength = descriptor.remaining();
        const uint8_t* privateData = descriptor.bytes(privateLength);
        if (privateData) data.append(reinterpret_cast<const char*>(privateData), privateLength);
    }
    return data;
}

void LumeqDSMCC::handleStreamEvent(unsigned short pid, unsigned short eventId, char version,
                                   std::string data) {
    // Event ids are chosen per service and stream: a section counts for the
    // subscriptions resolved to its event id on the PID it came on. An
    // unresolved subscription (PID 0, which carries the PAT) matches nothing.
    for (Object* entry : streamEvents) {
        StreamEvent* subscription = static_cast<StreamEvent*>(entry);
        if (!subscription->isResolved() || subscription->getPid() != pid) continue;
        if (subscription->getEventId() == eventId) subscription->dispatchEvent(version, data);
    }
}

}  // namespace VornaHbbTV
