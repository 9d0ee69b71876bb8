// stream_event.h - one stream-event subscription of the browser: the event name
// it waits for, the caller values that travel with its events, the event id and
// PID it is resolved to, and its dispatch of DSM-CC stream events (ISO/IEC
// 13818-6 clause 8.3, stream event descriptor; ETSI TS 102 809 clause 8.2) as
// type-9 events to the browser's event sink.
//
// No locking here: every operation runs inside a manager operation that holds
// the manager's table mutex.
#ifndef DSMCC_STREAM_EVENT_H
#define DSMCC_STREAM_EVENT_H

#include <string>
#include <vector>

namespace VornaHbbTV {

// What resolution hands to a subscription: the name of one event of a
// stream-event object (pointing at a STREAMEVENTINFO's eventName) and its id.
struct VornaStreamEventInfo {
    const char* name;
    unsigned short eventId;
};

// The data of one subscription. No virtual operations: the manager's
// subscription classes derive from it as their second base and are always
// destroyed through their first base (the object part).
class VornaStreamEvent {
  public:
    // value1 is accepted and not used; value2 is the listener, value3 the videoId.
    // A null eventName is taken as "".
    VornaStreamEvent(const char* eventName, void* value1, void* value2, void* value3);
    ~VornaStreamEvent();
    VornaStreamEvent(const VornaStreamEvent&) = delete;
    VornaStreamEvent& operator=(const VornaStreamEvent&) = delete;

    // True when listener is this subscription's listener (pointer equality) and
    // eventName equals its name exactly. A null eventName matches nothing.
    bool match(const char* eventName, void* listener) const;

    // Resolution: false for a null info or a name that is not this
    // subscription's (exact comparison); otherwise stores the info's event id
    // and pid and answers true.
    bool setInfo(VornaStreamEventInfo* info, unsigned short pid);

    // The PID of a subscription not resolved yet (PID 0 carries the PAT,
    // never a stream event).
    static constexpr unsigned short kUnresolvedPid = 0;

    unsigned short getEventId() const { return eventId; }
    // kUnresolvedPid while unresolved.
    unsigned short getPid() const { return pid; }
    bool isResolved() const { return pid != kUnresolvedPid; }
    void* getVideoId() const { return videoId; }
    void* getListener() const { return listener; }
    const std::string& getName() const { return name; }

    // PID filter users taken on behalf of this subscription, one entry per
    // filterPid the manager made for it (a name resolved twice holds two). The
    // owner gives each of them back when the subscription is destroyed.
    void notePidFilter(unsigned short filteredPid) { pidFilters.push_back(filteredPid); }
    // Hands the list over and empties it, so the users are given back once.
    std::vector<unsigned short> takePidFilters();
    // Puts a list taken by takePidFilters back (in place of what is held).
    void givePidFilters(std::vector<unsigned short> filters) { pidFilters.swap(filters); }

    // A stream event with this subscription's event id arrived: version is the
    // section's version byte (byte 5 whole), data the private data of its
    // stream event descriptors. Sends a "trigger" event (data: every byte as
    // hex; text: the data up to its first zero byte) unless the listener is
    // null or the SHA-256 fingerprint of the version byte and every byte of
    // the data equals that of the last event dispatched.
    void dispatchEvent(char version, std::string data);
    // Sends an "error" event (empty data and text) unless the listener is
    // null, once in the subscription's life: a subscription given up and
    // then destroyed ends with one.
    void dispatchErrorEvent();
    // No "error" event is to be sent any more (a subscription that never
    // came into being, answered by the call's result).
    void discardErrorEvent() { errorSent = true; }

  private:
    std::string name;
    void* listener;
    void* videoId;
    unsigned short eventId;
    unsigned short pid;
    std::string lastFingerprint;
    std::vector<unsigned short> pidFilters;
    bool errorSent = false;
};

}  // namespace VornaHbbTV

#endif  // DSMCC_STREAM_EVENT_H
