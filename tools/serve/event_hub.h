// event_hub.h - the pages that listen to stream events: each page holds one
// Server-Sent Events stream (a client); each listener of the page is a
// subscription of the library whose listener value names it, with the
// client as videoId, so that a page that goes away ends all of its
// subscriptions at once (dsmcc_stream_event_unsubscribe_all).
//
// The event thread hands every event 9 to onEvent; requests call the rest.
#ifndef DSMCC_TOOLS_SERVE_EVENT_HUB_H
#define DSMCC_TOOLS_SERVE_EVENT_HUB_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/event_queue.h"
#include "tools/serve/waiter.h"

namespace dsmcc_tool {
namespace serve {

// One page's event stream.
class EventClient {
  public:
    explicit EventClient(uint64_t id) : id_(id) {}
    uint64_t id() const { return id_; }
    // Queues one message (its text, already in event-stream form).
    void push(std::string message);
    // Takes what is queued ("" when nothing is).
    std::string take();
    Signal& signal() { return signal_; }

  private:
    const uint64_t id_;
    std::mutex mutex_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    Signal signal_;
};

class EventHub {
  public:
    // A new stream; its first message says its id.
    std::shared_ptr<EventClient> connect();
    // The stream ended: every subscription of the client ends with it.
    void disconnect(uint64_t clientId);

    // A subscription for listener `listener` of the page `clientId`, whose
    // library listener value is answered (0: no such client, or the page
    // holds 256 subscriptions already).
    uintptr_t add(uint64_t clientId, uint64_t listener, const std::string& name);
    // Ends the page's listener: its library subscription is ended too. False
    // when there is none.
    bool remove(uint64_t clientId, uint64_t listener);
    // Sends the page's listener one event with status "error" (no such
    // object or event) and forgets the subscription.
    void fail(uint64_t clientId, uint64_t listener, const std::string& name);

    // Event thread: an event 9 (others are ignored).
    void onEvent(const dsmcc_host::Event& event);

    size_t clients() const;
    size_t subscriptions() const;

    static void* videoIdOf(uint64_t clientId) { return reinterpret_cast<void*>(clientId); }

  private:
    struct Subscription {
        uint64_t clientId = 0;
        uint64_t listener = 0;  // the page's number for it
        std::string name;
    };
    void post(uint64_t clientId, uint64_t listener, const std::string& name,
              const std::string& data, const std::string& text, const std::string& status);

    mutable std::mutex mutex_;
    std::map<uint64_t, std::weak_ptr<EventClient>> clients_;
    std::map<uintptr_t, Subscription> subscriptions_;  // by library listener value
    uint64_t nextClient_ = 1;
    uintptr_t nextSubscription_ = 1;
};

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_EVENT_HUB_H
