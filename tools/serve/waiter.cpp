// waiter.cpp - poll(2) over an eventfd, a socket and the stop eventfd.
#include "tools/serve/waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace dsmcc_tool {
namespace serve {

namespace {

// A timeout of 0 makes poll look without waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// poll reports POLLHUP, POLLERR and POLLNVAL without being asked; POLLRDHUP must be requested.
constexpr short kPeerGone = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

}  // namespace

// Non-blocking, so that clear() on a signal that was not raised returns at once.
Signal::Signal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
}

Signal::~Signal() { ::close(fd_); }

// The fd stays readable until clear(), so a raise that comes before the wait is not lost.
void Signal::raise() {
    const uint64_t one = 1;
    // A full counter (never, at 2^64 - 2) leaves the fd readable anyway.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// One read sets the counter back to 0, so several raises make a single wake-up.
void Signal::clear() {
    uint64_t value = 0;
    while (::read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

bool peerClosed(int peerFd) {
    if (peerFd < 0) return false;
    pollfd p{peerFd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & kPeerGone);
}

// When several things are ready at once, the signal wins over stop and stop over the peer. Only
// `signal` is cleared: `stop` stays raised, so it ends the waits of all threads.
WaitResult waitFor(Signal& signal, int peerFd, const Signal* stop, Clock::time_point deadline) {
    for (;;) {
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {signal.fd(), POLLIN, 0};
        // Index 3 lies past the array and marks an fd that is not watched.
        const nfds_t stopAt = stop ? n : 3;
        if (stop) fds[n++] = {stop->fd(), POLLIN, 0};
        const nfds_t peerAt = peerFd >= 0 ? n : 3;
        if (peerFd >= 0) fds[n++] = {peerFd, POLLRDHUP, 0};
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            // One last look, so a signal already raised counts even when the deadline has passed
            // on entry.
            if (readable(signal.fd())) {
                signal.clear();
                return WaitResult::Signalled;
            }
            return WaitResult::TimedOut;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Whole milliseconds, rounded up, at most a minute per poll.
        const int timeout = static_cast<int>(std::min<long long>(left.count() + 1, 60000));
        const int r = ::poll(fds, n, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A poll that fails for another reason ends the wait as a stop would, instead of
            // looping on the error.
            return WaitResult::Stopped;
        }
        if (fds[0].revents & POLLIN) {
            signal.clear();
            return WaitResult::Signalled;
        }
        if (stopAt < 3 && (fds[stopAt].revents & POLLIN)) return WaitResult::Stopped;
        if (peerAt < 3 && (fds[peerAt].revents & kPeerGone)) return WaitResult::PeerClosed;
    }
}

}  // namespace serve
}  // namespace dsmcc_tool
