// event_queue.h - the reference host's event sink: vorna_hbbtv_send_event
// queues the event and returns (it runs with the library's mutex held); the
// tool takes events off the queue on its own thread, with a time limit.
#ifndef DSMCC_HOST_EVENT_QUEUE_H
#define DSMCC_HOST_EVENT_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace dsmcc_host {

// One event, copied out of the library's record (which the sink frees at once).
struct Event {
    int type = 0;
    void* handle = nullptr;                // types 5 and 6
    void* listener = nullptr;              // type 9
    void* videoId = nullptr;               // type 9
    std::string name, data, text, status;  // type 9
};

class EventQueue {
  public:
    enum class Wait { Event, Woken, TimedOut };

    // The queue that vorna_hbbtv_send_event fills (one per process).
    static EventQueue& instance();

    void push(Event event);
    // Takes the next event, waiting until the deadline. Woken: wake() was
    // called since the last wait (the player has news: end of file, made-up PMT).
    Wait wait(Event& out, std::chrono::steady_clock::time_point deadline);
    void wake();
    void clear();
    size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    bool woken_ = false;
};

}  // namespace dsmcc_host

#endif  // DSMCC_HOST_EVENT_QUEUE_H
