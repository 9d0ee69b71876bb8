// event_queue.h - the reference host's event sink: vorna_hbbtv_send_event
// queues the event and returns (it runs with the library's mutex held); the
// tool takes events off the queue on its own thread, with a time limit.
#ifndef DSMCC_HOST_EVENT_QUEUE_H
#define DSMCC_HOST_EVENT_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

    // Queues without waiting (it runs inside the library, its mutex held).
    void push(Event event);
    // The bound: the player waits here, before it hands the library a
    // section, while the queue holds `limit()` events or more, so that a
    // reader slower than the stream (a pipe nobody drains) holds the stream
    // back instead of the queue growing. True once there is room; false when
    // `giveUp` answers true (it is asked every few milliseconds).
    //
    // With `holdBack`, the player also waits while holdBack answers true
    // until the owner waits in wait() with nothing queued: an owner whose
    // events free what the library holds (it reads files and closes them) is
    // let catch up before more of the stream comes in. Once it waits for
    // more, it has nothing to do until more comes, so the player goes on
    // whatever holdBack says. Both functions are called without the queue's
    // lock.
    bool waitForRoom(const std::function<bool()>& giveUp,
                     const std::function<bool()>& holdBack = {});
    void setLimit(size_t events);
    size_t limit() const;
    // Takes the next event, waiting until the deadline. Woken: wake() was
    // called since the last wait (the player has news: end of file, made-up PMT).
    Wait wait(Event& out, std::chrono::steady_clock::time_point deadline);
    void wake();
    void clear();
    size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable room_;  // the player, waiting for the queue to shrink
    std::deque<Event> events_;
    size_t idleOwners_ = 0;  // threads inside wait() with nothing queued
    // Events of a few hundred sections: many more than a consumer that keeps
    // up ever sees waiting, little memory.
    size_t limit_ = 4096;
    bool woken_ = false;
};

}  // namespace dsmcc_host

#endif  // DSMCC_HOST_EVENT_QUEUE_H
