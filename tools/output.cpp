// output.cpp - numbers and names as the tool shows them.
#include "tools/output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tools/session.h"

namespace dsmcc_tool {

// The width counts the digits after 0x and is a minimum: hex(0x1f, 4) gives "0x001f", while a
// value that needs more digits is printed in full rather than cut.
std::string hex(unsigned long v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*lx", width, v);
    return b;
}

std::string printable(const std::string& name) {
    std::string out;
    // The byte is taken as unsigned so that UTF-8 bytes from 0x80 up pass through; as a signed
    // char they would be negative, fall below 0x20 and be escaped.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool safeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool hasControlByte(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool writeStdout(const std::string& text, std::chrono::steady_clock::time_point deadline) {
    // Text still held by stdio goes out first, because the writes below bypass its buffer and
    // would otherwise overtake it.
    std::fflush(stdout);
    size_t done = 0;
    while (done < text.size()) {
        // Once the deadline passed, a look without waiting.
        const auto now = std::chrono::steady_clock::now();
        // Rounded up, so that with 0.4 ms left the poll waits 1 ms instead of spinning with a
        // timeout of zero.
        const long long ms =
            now >= deadline ? 0
                            : std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd out = {STDOUT_FILENO, POLLOUT, 0};
        const int n = ::poll(&out, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
        if (n < 0 && errno != EINTR)
            throw Failure(std::string("standard output: ") + std::strerror(errno));
        // The wait is capped at INT_MAX milliseconds, so a poll that returns 0 has not necessarily
        // reached the deadline; the clock decides.
        if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
        if (n <= 0) continue;
        // Room for PIPE_BUF bytes once a pipe polls writable: a write of at
        // most that much does not wait.
        const ssize_t w = ::write(STDOUT_FILENO, text.data() + done,
                                  std::min<size_t>(text.size() - done, PIPE_BUF));
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
        }
        // A write may take less than it was offered, and the next turn goes on from the first byte
        // not yet taken.
        done += static_cast<size_t>(w);
    }
    return true;
}

void flushStdout() {
    // Cleared first because ferror can report an earlier failure while this fflush succeeds; the
    // message then gives no reason instead of a stale one.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int err = errno;
        throw Failure(std::string("cannot write to standard output") +
                      (err ? std::string(": ") + std::strerror(err) : std::string()));
    }
}

}  // namespace dsmcc_tool
