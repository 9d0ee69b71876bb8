// input_source.h - where the reference host's transport-stream bytes come
// from: a file, standard input, a pipe or FIFO, or UDP datagrams.
//
// Open a source by name with openInput:
//
//     "-"                     standard input (a pipe, a terminal or a file)
//     "udp://ADDRESS:PORT"    TS in UDP datagrams (several packets in each,
//                             as common TS tools send them), raw or behind an
//                             RTP header (RFC 3550; taken off when a datagram
//                             starts with one and its payload with a sync
//                             byte); ADDRESS is an IPv4
//                             address: a multicast group (224.0.0.0/4) is joined
//                             with IP_ADD_MEMBERSHIP, any other is bound as a
//                             unicast address; "udp://:PORT" and "udp://@:PORT"
//                             take any address, "udp://@ADDRESS:PORT" is read
//                             as "udp://ADDRESS:PORT"; "?interface=IFADDR" after
//                             the port joins the group on that interface (its
//                             IPv4 address or its name, "eth1"), not on the one
//                             the routing table picks (of no use to a unicast
//                             address, which the bound address decides)
//     anything else           a path: a regular file, a FIFO, a character device
//
// Only a regular file is seekable: rewind() plays it again from its start.
// Standard input, pipes, FIFOs and UDP are live: what was read is gone, so
// they cannot be replayed (a player's loop playback needs a seekable source).
//
// No read blocks past its deadline: every wait is a poll(2) with a time
// limit, and interrupt() ends a wait at once from any thread. A FIFO is
// opened without waiting for a writer; until one comes and goes, reads time
// out; once every writer has gone, the source ends. A UDP source never ends
// by itself. One thread reads a source; interrupt() may come from another.
#ifndef DSMCC_HOST_INPUT_SOURCE_H
#define DSMCC_HOST_INPUT_SOURCE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dsmcc_host {

using Deadline = std::chrono::steady_clock::time_point;
// No time limit.
inline Deadline noDeadline() { return Deadline::max(); }

class InputSource {
  public:
    enum class Kind { File, Stream, Udp };  // Stream: stdin, a pipe, a FIFO, a device
    enum class Status {
        Data,         // `got` bytes were read (at least one)
        End,          // the end of a file, or every writer of a pipe has gone
        TimedOut,     // the deadline has passed
        Interrupted,  // interrupt() was called
        Error,        // error() says why
    };

    ~InputSource();
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;

    // Reads up to `capacity` bytes into `buffer`, waiting until `deadline` at
    // most. Once the deadline has passed the source is not read any more,
    // however much it holds (TimedOut); bytes put back by unread() are
    // answered still. A UDP read takes one datagram (a datagram larger than capacity
    // is cut; 64 KiB holds any).
    Status read(uint8_t* buffer, size_t capacity, size_t& got, Deadline deadline);

    // Puts bytes back in front of what is still to come: the next reads
    // answer them first. For a reader that looks into the start of a live
    // source (the PAT and PMTs) before a player takes it over.
    void unread(const uint8_t* data, size_t length);

    // Back to the start of a file (and forgets unread bytes). False, with
    // error() set, for a live source.
    bool rewind();

    // From any thread: the waiting read, and every later one, answers
    // Interrupted, until resume().
    void interrupt();
    // Reads wait for input again (for a later reader of the same source, once
    // the interrupted one has finished).
    void resume();

    Kind kind() const { return kind_; }
    bool seekable() const { return kind_ == Kind::File; }
    const std::string& name() const { return name_; }
    const std::string& error() const { return error_; }

  private:
    friend std::shared_ptr<InputSource> openInput(const std::string&, std::string&);
    InputSource(std::string name, Kind kind, int fd, bool ownsFd, int wakeRead, int wakeWrite);

    std::string name_;
    Kind kind_;
    int fd_;
    bool ownsFd_;
    int wakeRead_, wakeWrite_;      // a pipe: interrupt() writes, poll sees
    std::vector<uint8_t> pending_;  // unread bytes, served first
    size_t pendingPos_ = 0;
    std::string error_;
};

// Opens a source by name (see above). Null, with `error` set ("NAME: why"),
// when it cannot be opened: no such file, a malformed UDP address, a port
// that cannot be bound, a group that cannot be joined.
std::shared_ptr<InputSource> openInput(const std::string& name, std::string& error);

// The one reading loop of the host: reads the source in chunks of up to
// buffer.size() bytes (64 KiB is a good size) and hands each to `chunk`,
// until the source ends, `chunk` answers false (Stopped), the deadline passes
// or the source is interrupted. Error leaves the reason in source.error().
enum class PumpResult { End, Stopped, TimedOut, Interrupted, Error };
PumpResult pump(InputSource& source, std::vector<uint8_t>& buffer, Deadline deadline,
                const std::function<bool(const uint8_t*, size_t)>& chunk);

// The read size the host uses for files and pipes.
constexpr size_t kInputChunk = 64 * 1024;

}  // namespace dsmcc_host

#endif  // DSMCC_HOST_INPUT_SOURCE_H
