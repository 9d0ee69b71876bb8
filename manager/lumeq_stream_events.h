// lumeq_stream_events.h - the manager's stream-event subscriptions: through a
// stream-event object of a carousel, or by event id on the stream of a
// component tag.
#ifndef DSMCC_MANAGER_LUMEQ_STREAM_EVENTS_H
#define DSMCC_MANAGER_LUMEQ_STREAM_EVENTS_H

#include "manager/lumeq_dsmcc.h"
#include "manager/object.h"
#include "stream_event/stream_event.h"

namespace VornaHbbTV {

// A subscription through a stream-event object of a carousel (identifier
// null). Implemented in lumeq_stream_events.cpp.
class LumeqDSMCC::StreamEvent : public Object, public VornaStreamEvent {
  public:
    StreamEvent(LumeqDSMCC* manager, const char* url, const char* eventName, void* value1,
                void* value2, void* value3);
    ~StreamEvent() override;
    void handleAcquired(const unsigned char* data, int length, unsigned long kind) override;
    void handleDoesNotExist() override;
    // The stream tag of a subscription not resolved yet.
    static constexpr int kNoStreamTag = -1;
    // The component tag of the stream the subscription was resolved to
    // (kNoStreamTag before), followed when the service's PMT moves that
    // stream.
    int getStreamTag() const { return streamTag; }
    void setStreamTag(int tag) { streamTag = tag; }

  private:
    int streamTag = kNoStreamTag;
};

// A subscription by event id on the stream of a component tag; never
// attached to a carousel. Implemented in lumeq_stream_events.cpp.
class LumeqDSMCC::XMLStreamEvent : public StreamEvent {
  public:
    XMLStreamEvent(LumeqDSMCC* manager, const char* eventName, unsigned short eventId,
                   unsigned short serviceId, unsigned char componentTag, void* value1, void* value2,
                   void* value3);
    ~XMLStreamEvent() override;
    void handleAcquired(const unsigned char* data, int length, unsigned long kind) override;
    void handleDoesNotExist() override;
    void pmtChangedAction() override;

  private:
    unsigned short subscribedEventId;
};

}  // namespace VornaHbbTV

#endif  // DSMCC_MANAGER_LUMEQ_STREAM_EVENTS_H
