// open_table.cpp - one handle per request, always closed.
#include "tools/serve/open_table.h"

#include <cstdlib>

#include "dsmcc/dsmcc.h"

namespace dsmcc_tool {
namespace serve {

// Registers a Pending under a fresh handle, asks the library for the object, then sleeps on the
// Pending's signal until onEvent fills in its type. The mutex is held only around the map, the
// type and the counters, not while waiting or calling the library, so onEvent and other requests
// can get in.
OpenResult OpenTable::open(const std::string& url, Clock::time_point deadline, int peerFd) {
    OpenResult result;
    uintptr_t handle = 0;
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.size() >= maxPending_) {
            result.outcome = OpenResult::Outcome::Busy;
            return result;
        }
        handle = nextHandle_++;
        // Registered before dsmcc_get_file, because the event may arrive before that call returns
        // and onEvent drops a handle it does not find.
        pending_[handle] = pending;
    }
    void* const h = reinterpret_cast<void*>(handle);
    if (dsmcc_get_file(url.c_str(), h) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(handle);
        result.outcome = OpenResult::Outcome::Refused;
        return result;
    }
    int type = 0;
    // The type is read before each wait, so an event that has already come is taken without
    // sleeping; after a wake-up the loop comes round to read it under the lock.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            type = pending->type;
        }
        if (type != 0) break;
        const WaitResult w = waitFor(pending->signal, peerFd, stop_, deadline);
        if (w == WaitResult::Signalled) continue;
        // Here type is still 0, so neither branch below runs and the handle is just closed.
        result.outcome = w == WaitResult::PeerClosed ? OpenResult::Outcome::Abandoned
                         : w == WaitResult::Stopped  ? OpenResult::Outcome::Stopped
                                                     : OpenResult::Outcome::TimedOut;
        break;
    }
    if (type == DSMCC_EVENT_OBJECT_ACQUIRED) {
        result.outcome = OpenResult::Outcome::Acquired;
        unsigned long kind = 0;
        if (dsmcc_get_object_kind(h, &kind) == 0) result.kind = kind;
        void* data = nullptr;
        int length = 0;
        if (dsmcc_read(h, &data, &length) == 0 && data && length > 0)
            result.data.assign(static_cast<const char*>(data), static_cast<size_t>(length));
        char* mime = nullptr;
        if (dsmcc_get_mime_type(h, &mime) == 0 && mime) {
            result.mimeType = mime;
            // The string from dsmcc_get_mime_type belongs to the caller.
            std::free(mime);
        }
    } else if (type == DSMCC_EVENT_OBJECT_FAILED) {
        result.outcome = OpenResult::Outcome::Failed;
    }
    // Closed before the entry is erased: until then the handle counts towards maxPending_ and
    // openHandles(), and a late event still finds its entry.
    dsmcc_close_file(h);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(handle);
    if (result.outcome == OpenResult::Outcome::Abandoned) ++abandoned_;
    return result;
}

void OpenTable::onEvent(const dsmcc_host::Event& event) {
    if (event.type != DSMCC_EVENT_OBJECT_ACQUIRED && event.type != DSMCC_EVENT_OBJECT_FAILED)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(reinterpret_cast<uintptr_t>(event.handle));
    if (it == pending_.end()) return;  // closed already
    // Event 5 is final; an event 6 may still be followed by 5 (a later
    // version), but a request takes the first answer.
    if (it->second->type == 0) {
        // Set before the signal is raised, so a request that wakes finds a type other than 0.
        it->second->type = event.type;
        it->second->signal.raise();
    }
}

size_t OpenTable::openHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

uint64_t OpenTable::abandoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned_;
}

}  // namespace serve
}  // namespace dsmcc_tool
