// session.h - one run of the library over a transport-stream file, as a
// browser drives it: the reference host's player and event queue around
// dsmcc_start / dsmcc_stop.
#ifndef DSMCC_TOOLS_SESSION_H
#define DSMCC_TOOLS_SESSION_H

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/dvb_host.h"
#include "host/event_queue.h"

namespace dsmcc_tool {

// A failure that ends the command: one line on stderr, exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CommonOptions {
    std::string file;
    double timeout = 60;
    bool loop = false;
    uint64_t rate = 0;
    std::vector<std::string> pids;  // --pid PID or PID:TAG
    int tag = -1;                   // --tag
    int64_t carouselId = -1;        // --carousel-id
    bool verbose = false;
};

// Reads 0x1F, 31 or 0o37 style numbers; throws Failure naming `what`.
unsigned long parseNumber(const std::string& text, const char* what, unsigned long max);

class Session {
  public:
    // syntheticServiceId: the made-up service of --pid (ignored without it).
    explicit Session(const CommonOptions& options, uint16_t syntheticServiceId = 1);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    enum class Next { Event, Ended, TimedOut };
    // The next event; Ended once the file was played to its end (without
    // --loop) and every event of it has been taken; TimedOut at the deadline.
    Next next(dsmcc_host::Event& event);

    bool synthetic() const { return !options_.pids.empty(); }
    // --pid: waits for the first DSI and answers the made-up service's root URL.
    std::string syntheticRootUrl();
    double elapsed() const;
    dsmcc_host::Player& player() { return *player_; }

  private:
    CommonOptions options_;
    uint16_t syntheticServiceId_;
    std::unique_ptr<dsmcc_host::Player> player_;
    std::chrono::steady_clock::time_point start_, deadline_;
    bool started_ = false;
};

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SESSION_H
