// input_source.cpp - files, standard input, pipes, FIFOs and UDP, read with
// poll(2) so that no wait outlasts its deadline.
#include "host/input_source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace dsmcc_host {

namespace {

constexpr char kUdpScheme[] = "udp://";
// Room for bursts between two reads of the player thread.
constexpr int kUdpReceiveBuffer = 4 << 20;

std::string why(const std::string& name, const char* what = nullptr) {
    return name + ": " + (what ? what : std::strerror(errno));
}

// Milliseconds to wait in one poll: -1 for no deadline, 0 once it passed.
int pollTimeout(Deadline deadline) {
    if (deadline == noDeadline()) return -1;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Where a multicast group is joined: the interface of ?interface=, by its
// IPv4 address or its name; any (the routing table's choice) without it.
struct UdpInterface {
    in_addr address{};
    unsigned index = 0;
};

// "?interface=IFADDR" after the port; false with error set for anything
// else.
bool parseUdpOptions(const std::string& name, const std::string& query, UdpInterface& iface,
                     std::string& error) {
    iface.address.s_addr = htonl(INADDR_ANY);
    if (query.empty()) return true;
    constexpr char kInterface[] = "interface=";
    if (query.rfind(kInterface, 0) != 0 || query.size() == sizeof kInterface - 1) {
        error = why(name,
                    "the only option of a UDP address is ?interface=IFADDR (an IPv4 "
                    "address of the interface or its name)");
        return false;
    }
    const std::string value = query.substr(sizeof kInterface - 1);
    if (inet_pton(AF_INET, value.c_str(), &iface.address) == 1) return true;
    iface.index = if_nametoindex(value.c_str());
    if (iface.index == 0) {
        error = name + ": no interface " + value + " (give its IPv4 address or its name)";
        return false;
    }
    return true;
}

// "udp://[@][ADDRESS]:PORT[?interface=IFADDR]" to an IPv4 socket address.
bool parseUdp(const std::string& name, sockaddr_in& address, UdpInterface& iface,
              std::string& error) {
    std::string rest = name.substr(sizeof kUdpScheme - 1);
    const size_t question = rest.find('?');
    const std::string query = question == std::string::npos ? "" : rest.substr(question + 1);
    if (question != std::string::npos) rest.erase(question);
    if (!rest.empty() && rest[0] == '@') rest.erase(0, 1);
    const size_t colon = rest.rfind(':');
    const std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
    const std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
    unsigned long portNumber = 0;
    bool ok = !port.empty() && port.size() <= 5 &&
              std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) portNumber = std::stoul(port);
    ok = ok && portNumber >= 1 && portNumber <= 65535;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(portNumber));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (ok && !host.empty()) ok = inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
    if (!ok) {
        error =
            why(name, "not a UDP address (udp://ADDRESS:PORT, ADDRESS an IPv4 address or empty)");
        return false;
    }
    return parseUdpOptions(name, query, iface, error);
}

int openUdp(const std::string& name, std::string& error) {
    sockaddr_in address;
    UdpInterface iface;
    if (!parseUdp(name, address, iface, error)) return -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = why(name);
        return -1;
    }
    const int one = 1;
    // Several readers of one group or port, and a quick restart on it.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kUdpReceiveBuffer, sizeof kUdpReceiveBuffer);
    const bool multicast = IN_MULTICAST(ntohl(address.sin_addr.s_addr));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = why(name);
        ::close(fd);
        return -1;
    }
    if (multicast) {
        // ip_mreq names the interface by its address; ip_mreqn (ip(7)) by
        // its index, for a name.
        ip_mreq byAddress;
        std::memset(&byAddress, 0, sizeof byAddress);
        byAddress.imr_multiaddr = address.sin_addr;
        byAddress.imr_interface = iface.address;
        ip_mreqn byIndex;
        std::memset(&byIndex, 0, sizeof byIndex);
        byIndex.imr_multiaddr = address.sin_addr;
        byIndex.imr_ifindex = static_cast<int>(iface.index);
        const int joined =
            iface.index
                ? ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &byIndex, sizeof byIndex)
                : ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &byAddress, sizeof byAddress);
        if (joined != 0) {
            error = why(name);
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// A datagram that starts with an RTP header (RFC 3550 clause 5.1: version
// 2, then CSRCs, a header extension and padding as its bits say) whose
// payload starts with a TS sync byte: the payload moved to the front, its
// length answered. Any other datagram is answered as it is (raw TS).
size_t stripRtp(uint8_t* datagram, size_t length) {
    constexpr uint8_t kSync = 0x47;
    if (length < 12 || datagram[0] == kSync || (datagram[0] >> 6) != 2) return length;
    const bool padding = (datagram[0] & 0x20) != 0, extension = (datagram[0] & 0x10) != 0;
    size_t header = 12 + 4u * (datagram[0] & 0x0F);
    if (extension) {
        if (length < header + 4) return length;
        header += 4 + 4u * ((datagram[header + 2] << 8) | datagram[header + 3]);
    }
    size_t end = length;
    if (padding) {
        const size_t pad = datagram[length - 1];
        if (pad > end - std::min(end, header)) return length;
        end -= pad;
    }
    if (header > end || (header < end && datagram[header] != kSync)) return length;
    std::memmove(datagram, datagram + header, end - header);
    return end - header;
}

}  // namespace

InputSource::InputSource(std::string name, Kind kind, int fd, bool ownsFd, int wakeRead,
                         int wakeWrite)
    : name_(std::move(name)),
      kind_(kind),
      fd_(fd),
      ownsFd_(ownsFd),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite) {}

InputSource::~InputSource() {
    if (ownsFd_) ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::shared_ptr<InputSource> openInput(const std::string& name, std::string& error) {
    int fd = -1;
    bool owns = true;
    InputSource::Kind kind = InputSource::Kind::Stream;
    if (name == "-") {
        fd = STDIN_FILENO;
        owns = false;
    } else if (name.compare(0, sizeof kUdpScheme - 1, kUdpScheme) == 0) {
        fd = openUdp(name, error);
        if (fd < 0) return nullptr;
        kind = InputSource::Kind::Udp;
    } else {
        // O_NONBLOCK: a FIFO opens without waiting for its writer.
        fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = why(name);
            return nullptr;
        }
    }
    if (kind != InputSource::Kind::Udp) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            error = why(name);
            if (owns) ::close(fd);
            return nullptr;
        }
        if (S_ISDIR(st.st_mode)) {
            error = why(name, "is a directory");
            if (owns) ::close(fd);
            return nullptr;
        }
        if (S_ISREG(st.st_mode)) kind = InputSource::Kind::File;
    }
    int wake[2];
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = why(name);
        if (owns) ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<InputSource>(new InputSource(name, kind, fd, owns, wake[0], wake[1]));
}

InputSource::Status InputSource::read(uint8_t* buffer, size_t capacity, size_t& got,
                                      Deadline deadline) {
    got = 0;
    if (!buffer || capacity == 0) return Status::Error;
    if (pendingPos_ < pending_.size()) {
        got = std::min(capacity, pending_.size() - pendingPos_);
        std::memcpy(buffer, pending_.data() + pendingPos_, got);
        pendingPos_ += got;
        if (pendingPos_ == pending_.size()) {
            std::vector<uint8_t>().swap(pending_);  // its capacity too: it may be large
            pendingPos_ = 0;
        }
        return Status::Data;
    }
    for (;;) {
        // The deadline before every read, not only when nothing comes: a
        // source that stays readable must not be read past it.
        const int timeout = pollTimeout(deadline);
        if (timeout == 0) return Status::TimedOut;
        // Readiness first, so that a pipe without data never blocks read(2),
        // and the wake pipe is heard in the same wait.
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = why(name_);
            return Status::Error;
        }
        if (fds[1].revents) return Status::Interrupted;
        if (n == 0) continue;  // the deadline, or woke a little early
        if (fds[0].revents & POLLNVAL) {
            error_ = why(name_, "not readable");
            return Status::Error;
        }
        ssize_t r;
        if (kind_ == Kind::Udp)
            r = ::recv(fd_, buffer, capacity, MSG_DONTWAIT);
        else
            r = ::read(fd_, buffer, capacity);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            error_ = why(name_);
            return Status::Error;
        }
        if (r == 0) {
            if (kind_ == Kind::Udp) continue;  // an empty datagram
            return Status::End;
        }
        got = static_cast<size_t>(r);
        if (kind_ == Kind::Udp) {
            got = stripRtp(buffer, got);
            if (got == 0) continue;  // an RTP datagram without payload
        }
        return Status::Data;
    }
}

void InputSource::unread(const uint8_t* data, size_t length) {
    if (!data || length == 0) return;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingPos_));
    pendingPos_ = 0;
    pending_.insert(pending_.begin(), data, data + length);
}

bool InputSource::rewind() {
    if (!seekable()) {
        error_ =
            why(name_, "a live input (standard input, pipe, FIFO, UDP) cannot be played again");
        return false;
    }
    if (::lseek(fd_, 0, SEEK_SET) < 0) {
        error_ = why(name_);
        return false;
    }
    pending_.clear();
    pendingPos_ = 0;
    return true;
}

void InputSource::interrupt() {
    const uint8_t byte = 1;
    // Full pipe: a wake is already pending.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &byte, 1);
}

void InputSource::resume() {
    uint8_t bytes[64];
    while (::read(wakeRead_, bytes, sizeof bytes) > 0) {
    }
}

PumpResult pump(InputSource& source, std::vector<uint8_t>& buffer, Deadline deadline,
                const std::function<bool(const uint8_t*, size_t)>& chunk) {
    if (buffer.empty()) buffer.resize(kInputChunk);
    for (;;) {
        size_t got = 0;
        switch (source.read(buffer.data(), buffer.size(), got, deadline)) {
            case InputSource::Status::Data:
                if (!chunk(buffer.data(), got)) return PumpResult::Stopped;
                break;
            case InputSource::Status::End:
                return PumpResult::End;
            case InputSource::Status::TimedOut:
                return PumpResult::TimedOut;
            case InputSource::Status::Interrupted:
                return PumpResult::Interrupted;
            case InputSource::Status::Error:
                return PumpResult::Error;
        }
    }
}

}  // namespace dsmcc_host
