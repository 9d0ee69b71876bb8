// open_table.h - the carousel objects that requests have open: each request
// opens its object under a handle of its own (dsmcc_get_file), waits for the
// library's event 5 or 6, takes the bytes, kind and MIME type, and closes the
// handle (dsmcc_close_file) whatever the outcome: answered, timed out, or
// abandoned by the browser. At most a bounded number are open at once.
//
// The event thread hands every event 5 and 6 to onEvent; requests call open
// from their own threads.
#ifndef DSMCC_TOOLS_SERVE_OPEN_TABLE_H
#define DSMCC_TOOLS_SERVE_OPEN_TABLE_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/event_queue.h"
#include "tools/serve/waiter.h"

namespace dsmcc_tool {
namespace serve {

struct OpenResult {
    enum class Outcome {
        Acquired,   // event 5: kind, data and mimeType are set
        Failed,     // event 6: no such object in the carousel
        TimedOut,   // neither before the deadline
        Abandoned,  // the browser closed the connection first
        Stopped,    // the server is stopping
        Busy,       // too many opens pending
        Refused,    // the library did not take the request (not started)
    };
    Outcome outcome = Outcome::Refused;
    unsigned long kind = 0;  // DSMCC_KIND_*
    std::string data;
    std::string mimeType;  // "" when the library knows none
};

class OpenTable {
  public:
    // `stop` (outliving the table) ends every wait once raised.
    OpenTable(size_t maxPending, const Signal* stop) : maxPending_(maxPending), stop_(stop) {}

    // Opens url and waits for its outcome until `deadline`, watching the
    // browser's connection `peerFd` (-1: none). The handle is closed before
    // this returns.
    OpenResult open(const std::string& url, Clock::time_point deadline, int peerFd);

    // Event thread: an event 5 or 6 (others are ignored).
    void onEvent(const dsmcc_host::Event& event);

    // Handles given to the library and not yet closed.
    size_t openHandles() const;
    // Requests whose browser went away while they waited.
    uint64_t abandoned() const;

  private:
    struct Pending {
        Signal signal;
        int type = 0;  // the event that came, 0: none yet
    };

    const size_t maxPending_;
    const Signal* stop_;
    mutable std::mutex mutex_;
    std::map<uintptr_t, std::shared_ptr<Pending>> pending_;
    uintptr_t nextHandle_ = 1;
    uint64_t abandoned_ = 0;
};

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_OPEN_TABLE_H
