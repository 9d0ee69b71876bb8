// loopback.h - UDP on the loopback address for the input-source and player
// tests: a free port, and a sender of TS-over-UDP datagrams.
#ifndef DSMCC_TESTS_HOST_LOOPBACK_H
#define DSMCC_TESTS_HOST_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace loopback {

using Bytes = std::vector<uint8_t>;

// A UDP port free on 127.0.0.1 a moment ago.
inline uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Seven packets to a datagram, as TS-over-UDP senders do; the last shorter.
inline std::vector<Bytes> datagramsOf(const Bytes& stream) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < stream.size(); i += 7 * 188)
        out.emplace_back(
            stream.begin() + static_cast<std::ptrdiff_t>(i),
            stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), i + 7 * 188)));
    return out;
}

// Sends the datagrams to address:port (multicast looped back to this host)
// from a socket of its own, `gap` apart: a sender at a broadcast rate, whose
// datagrams the loopback does not drop for want of room at the reader.
// outInterface: the IPv4 address of the interface that multicast leaves by
// (IP_MULTICAST_IF), or null for the routing table's choice.
inline void sendDatagrams(const char* address, uint16_t port, const std::vector<Bytes>& datagrams,
                          std::chrono::microseconds gap = std::chrono::microseconds(0),
                          const char* outInterface = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const unsigned char loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    if (outInterface) {
        in_addr out{};
        inet_pton(AF_INET, outInterface, &out);
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
        // Bound to the interface's address as well: Linux then sends
        // multicast out by the interface that owns the source address, which
        // also holds where IP_MULTICAST_IF is not available (a user-mode
        // emulator of another architecture answers it with ENOPROTOOPT).
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = out;
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    for (const Bytes& d : datagrams) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (gap.count()) std::this_thread::sleep_for(gap);
    }
    ::close(fd);
}

}  // namespace loopback

#endif  // DSMCC_TESTS_HOST_LOOPBACK_H
