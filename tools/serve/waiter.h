// waiter.h - how a request's thread waits for the library: until it is woken
// (its answer came), the browser went away (the peer shut its side of the
// connection), the server stops, or a deadline passes; one poll(2) over an
// eventfd, the connection's socket and the server's stop eventfd.
#ifndef DSMCC_TOOLS_SERVE_WAITER_H
#define DSMCC_TOOLS_SERVE_WAITER_H

#include <chrono>

namespace dsmcc_tool {
namespace serve {

using Clock = std::chrono::steady_clock;

// An eventfd that several threads may signal; one waits on it.
class Signal {
  public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void raise();
    void clear();
    int fd() const { return fd_; }

  private:
    int fd_;
};

enum class WaitResult { Signalled, PeerClosed, Stopped, TimedOut };

// Waits on `signal`; `peerFd` (the connection's socket, -1 for none) counts
// as closed once the browser shut its side (POLLRDHUP, POLLHUP, POLLERR);
// `stop` (null for none) once raised stays raised. Answers Signalled before
// the others when several hold, and clears `signal`.
WaitResult waitFor(Signal& signal, int peerFd, const Signal* stop, Clock::time_point deadline);

// True when the browser has shut its side of the connection.
bool peerClosed(int peerFd);

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_WAITER_H
