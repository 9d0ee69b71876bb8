// event_queue.cpp - the reference host's event sink and queue.
#include "host/event_queue.h"

#include <cstdlib>

#include "dsmcc/dsmcc.h"

namespace dsmcc_host {

EventQueue& EventQueue::instance() {
    // Never destroyed: detached threads (the tool's signal watcher) may still
    // wake it while the process runs its exit-time destructors.
    static EventQueue* queue = new EventQueue;
    return *queue;
}

void EventQueue::push(Event event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    cv_.notify_all();
}

bool EventQueue::waitForRoom(const std::function<bool()>& giveUp,
                             const std::function<bool()>& holdBack) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const bool full = events_.size() >= limit_;
        const auto ownerIdle = [this] { return events_.empty() && idleOwners_ > 0; };
        if (!full) {
            if (!holdBack || ownerIdle()) return true;
            lock.unlock();
            const bool hold = holdBack();
            lock.lock();
            if (!hold || ownerIdle()) return true;
        }
        lock.unlock();
        if (giveUp && giveUp()) return false;
        lock.lock();
        room_.wait_for(lock, std::chrono::milliseconds(20), [this, full, &ownerIdle] {
            return full ? events_.size() < limit_ : ownerIdle();
        });
    }
}

void EventQueue::setLimit(size_t events) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limit_ = events ? events : 1;
    }
    room_.notify_all();
}

size_t EventQueue::limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

EventQueue::Wait EventQueue::wait(Event& out, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!events_.empty()) {
            out = std::move(events_.front());
            events_.pop_front();
            if (events_.size() + 1 == limit_) room_.notify_all();
            return Wait::Event;
        }
        if (woken_) {
            woken_ = false;
            return Wait::Woken;
        }
        // Nothing to do: a player held back for this owner goes on.
        ++idleOwners_;
        room_.notify_all();
        const std::cv_status status = cv_.wait_until(lock, deadline);
        --idleOwners_;
        if (status == std::cv_status::timeout && events_.empty() && !woken_) return Wait::TimedOut;
    }
}

void EventQueue::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

void EventQueue::clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        woken_ = false;
    }
    room_.notify_all();
}

size_t EventQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

}  // namespace dsmcc_host

namespace {
std::string take(char* s) {
    std::string out = s ? s : "";
    std::free(s);
    return out;
}
}  // namespace

// The browser's event sink: the record and its strings belong to us from the
// call on. Copy what the type carries, free it all, queue, return.
extern "C" int vorna_hbbtv_send_event(int type, void* payload) {
    dsmcc_host::Event e;
    e.type = type;
    auto* record = static_cast<DsmccEventRecord*>(payload);
    if (record) {
        if (type == DSMCC_EVENT_STREAM_EVENT) {
            e.listener = record->listener;
            e.videoId = record->videoId;
            e.name = take(record->name);
            e.data = take(record->data);
            e.text = take(record->text);
            e.status = take(record->status);
        } else {
            e.handle = record->handle;
        }
        std::free(record);
    }
    dsmcc_host::EventQueue::instance().push(std::move(e));
    return 0;
}
