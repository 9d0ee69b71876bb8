// Tests of the reference host's input sources: files, standard input, FIFOs
// and UDP on the loopback address; names that cannot be opened; deadlines and
// interruption, so that no read outlasts its time limit.
#include "host/input_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/host/loopback.h"
#include "tests/host/ts_fixture.h"

using dsmcc_host::InputSource;
using ts_fixture::Bytes;
using Status = InputSource::Status;
using loopback::datagramsOf;
using loopback::freeUdpPort;
using loopback::sendDatagrams;

namespace {

// Takes the clock when called, so the time limit starts where `in(...)` is written, not where the
// read begins. A negative duration gives a deadline that has already passed, which the FIFO
// deadline test relies on.
dsmcc_host::Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

// Everything the source gives until it ends or `deadline`, read `chunk`
// bytes at a time.
Bytes drain(InputSource& source, size_t chunk, dsmcc_host::Deadline deadline,
            dsmcc_host::PumpResult* how = nullptr) {
    Bytes all;
    std::vector<uint8_t> buffer(chunk);
    // The handler returns true each time, so it never stops the pump itself. `r` then tells why
    // reading stopped, which the bytes alone cannot: a source may have given everything and still
    // not have ended.
    const dsmcc_host::PumpResult r =
        dsmcc_host::pump(source, buffer, deadline, [&](const uint8_t* d, size_t n) {
            // Copied out at once, because `buffer` is reused for the next chunk.
            all.insert(all.end(), d, d + n);
            return true;
        });
    if (how) *how = r;
    return all;
}

// Gives each test a temporary directory of its own. The helpers use two fixed names in it, and
// TearDown removes exactly those; a test that creates another name must remove it too, or rmdir
// fails on a directory that is not empty.
class InputSourceTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/dsmcc-input-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Results are ignored, since a test usually makes just one of the two names, or neither.
        std::remove((dir_ + "/fifo").c_str());
        std::remove((dir_ + "/file.ts").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string writeFile(const Bytes& bytes) {
        const std::string path = dir_ + "/file.ts";
        // The stream's destructor flushes and closes the file on return, before the caller opens
        // the path.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string makeFifo() {
        const std::string path = dir_ + "/fifo";
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
    std::string dir_;
};

TEST_F(InputSourceTest, FileReadsWholeInAnyChunkAndRewinds) {
    const Bytes data = ts_fixture::pattern(100000, 3);
    std::string error;
    auto source = dsmcc_host::openInput(writeFile(data), error);
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->kind(), InputSource::Kind::File);
    EXPECT_TRUE(source->seekable());
    // Sizes that do not divide the 100000 bytes make the last read a short one: with 17 there are
    // 5882 full chunks and 6 bytes over, with 512 there are 195 and 160 over.
    for (size_t chunk : {size_t{1}, size_t{17}, size_t{512}, dsmcc_host::kInputChunk}) {
        SCOPED_TRACE(chunk);
        ASSERT_TRUE(source->rewind());
        dsmcc_host::PumpResult how;
        EXPECT_EQ(drain(*source, chunk, dsmcc_host::noDeadline(), &how), data);
        EXPECT_EQ(how, dsmcc_host::PumpResult::End);
    }
    // Bytes put back come first, then the rest.
    ASSERT_TRUE(source->rewind());
    uint8_t head[10];
    size_t got = 0;
    ASSERT_EQ(source->read(head, sizeof head, got, dsmcc_host::noDeadline()), Status::Data);
    // Puts back `got` bytes rather than ten, as a read may give fewer than asked. The drain below
    // equals `data` only if they come back once, in order and ahead of the rest.
    source->unread(head, got);
    EXPECT_EQ(drain(*source, 4096, dsmcc_host::noDeadline()), data);
}

TEST_F(InputSourceTest, NamesThatCannotBeOpened) {
    const std::string dir = dir_;
    // Covers a missing path, a directory (which a plain read-only open accepts on Linux), absent
    // or malformed ports, and both sides of the port range: 0, and 65536, one above the 16-bit
    // maximum. A host name is refused as well as the bad query parts.
    for (const std::string& name :
         {std::string("/nonexistent/stream.ts"), dir, std::string("udp://"),
          std::string("udp://127.0.0.1"), std::string("udp://127.0.0.1:"),
          std::string("udp://127.0.0.1:0"), std::string("udp://127.0.0.1:65536"),
          std::string("udp://localhost:1234"), std::string("udp://127.0.0.1:12x4"),
          std::string("udp://192.0.2.1:1234"),  // not an address of this machine
          std::string("udp://239.255.42.42:1234?interface="),
          std::string("udp://239.255.42.42:1234?interface=nosuchif9"),
          std::string("udp://239.255.42.42:1234?ttl=3"),
          std::string("udp://239.255.42.42:1234?interface=192.0.2.1")}) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_EQ(dsmcc_host::openInput(name, error), nullptr);
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the name as it was given.
        EXPECT_EQ(error.rfind(name + ": ", 0), 0u) << error;
    }
}

// A FIFO that nobody writes: reads end at their deadline, and an interrupt
// ends a wait that has none.
TEST_F(InputSourceTest, SilentFifoTimesOutAndCanBeInterrupted) {
    const std::string fifo = makeFifo();
    std::string error;
    auto source = dsmcc_host::openInput(fifo, error);  // does not wait for a writer
    ASSERT_TRUE(source) << error;
    EXPECT_EQ(source->kind(), InputSource::Kind::Stream);
    EXPECT_FALSE(source->seekable());
    EXPECT_FALSE(source->rewind());
    EXPECT_NE(source->error().find("cannot be played again"), std::string::npos);
    uint8_t b[188];
    size_t got = 0;
    EXPECT_EQ(source->read(b, sizeof b, got, in(std::chrono::milliseconds(50))), Status::TimedOut);
    EXPECT_EQ(got, 0u);
    // The pause makes it likely that the read below is already waiting. The result does not depend
    // on it: an interrupt that came first would still end that read, as the one after the join
    // shows.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source->interrupt();
    });
    EXPECT_EQ(source->read(b, sizeof b, got, dsmcc_host::noDeadline()), Status::Interrupted);
    stopper.join();
    // No second interrupt is sent: the first one stays in force until resume(), so even a new read
    // without a deadline returns at once.
    EXPECT_EQ(source->read(b, sizeof b, got, dsmcc_host::noDeadline()), Status::Interrupted);
    source->resume();  // waits again
    EXPECT_EQ(source->read(b, sizeof b, got, in(std::chrono::milliseconds(20))), Status::TimedOut);
}

// A FIFO whose writer comes late, writes in small pieces and goes: every byte
// arrives in order, then the source ends.
TEST_F(InputSourceTest, FifoDeliversWhatItsWriterWritesThenEnds) {
    const std::string fifo = makeFifo();
    std::string error;
    auto source = dsmcc_host::openInput(fifo, error);
    ASSERT_TRUE(source) << error;
    // More than a Linux pipe holds by default (65536 bytes), so the writer blocks until the source
    // is read. Writing therefore needs its own thread, and the join has to come after the drain.
    const Bytes data = ts_fixture::pattern(200000, 9);
    std::thread writer([&] {
        // Lets reading start while there is no writer. A non-blocking read of such a FIFO returns
        // 0, just as at end of file, and the source must not take that for its end.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < data.size(); i += 1000) {
            const size_t n = std::min<size_t>(1000, data.size() - i);
            ASSERT_EQ(::write(fd, data.data() + i, n), static_cast<ssize_t>(n));
        }
        ::close(fd);
    });
    dsmcc_host::PumpResult how;
    // Generous: a hang guard, not a time limit.
    EXPECT_EQ(drain(*source, 17, in(std::chrono::seconds(30)), &how), data);
    EXPECT_EQ(how, dsmcc_host::PumpResult::End);
    writer.join();
}

// A FIFO that its writer keeps full: once the deadline has passed, pump
// answers TimedOut although the source is still readable. The chunk handler
// waits out the deadline after its first chunk and would stop the pump at the
// next one.
TEST_F(InputSourceTest, ReadableFifoIsNotReadPastTheDeadline) {
    const std::string fifo = makeFifo();
    std::string error;
    auto source = dsmcc_host::openInput(fifo, error);
    ASSERT_TRUE(source) << error;
    std::atomic<bool> written{false}, stop{false};
    std::thread writer([&] {
        // Opening for writing with O_NONBLOCK fails with ENXIO when nobody has the FIFO open for
        // reading, so the source must be opened first. The flag also makes a write to a full FIFO
        // fail instead of block, so the loop gets to see `stop`.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        const Bytes data = ts_fixture::pattern(4096, 5);
        while (!stop) {
            if (::write(fd, data.data(), data.size()) > 0)
                written = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
    });
    while (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    struct Case {
        const char* name;
        std::chrono::milliseconds fromNow;
        int chunks;  // handed over before TimedOut
    };
    // In the first case no chunk may be handed over, though data is ready. In the second, one
    // chunk arrives and the handler sleeps until 5 ms past the deadline, so the pump must look at
    // the clock again before the next read.
    for (const Case& c :
         {Case{"deadline already passed", std::chrono::milliseconds(-1), 0},
          Case{"deadline passes while reading", std::chrono::milliseconds(30), 1}}) {
        SCOPED_TRACE(c.name);
        const dsmcc_host::Deadline deadline = in(c.fromNow);
        int chunks = 0;
        std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
        const dsmcc_host::PumpResult r =
            dsmcc_host::pump(*source, buffer, deadline, [&](const uint8_t*, size_t) {
                // A pump that checked the time only while waiting for data would get here with
                // `chunks` at 2; returning false keeps that failure from running on endlessly.
                if (++chunks > 1) return false;
                std::this_thread::sleep_until(deadline + std::chrono::milliseconds(5));
                return true;
            });
        EXPECT_EQ(r, dsmcc_host::PumpResult::TimedOut);
        EXPECT_EQ(chunks, c.chunks);
    }
    // Set before the join, or the writer would loop for ever. The source is still open here, so a
    // last write does not raise SIGPIPE for want of a reader.
    stop = true;
    writer.join();
}

TEST_F(InputSourceTest, StandardInputIsALiveStream) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // Keeps the real standard input, since dup2 below replaces it for the whole process and later
    // tests share it.
    const int savedStdin = ::dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(::dup2(pipeFds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(pipeFds[0]);
    const Bytes data = ts_fixture::pattern(5000, 1);
    {
        std::string error;
        auto source = dsmcc_host::openInput("-", error);
        ASSERT_TRUE(source) << error;
        EXPECT_FALSE(source->seekable());
        // 5000 bytes fit in the pipe's buffer, so this thread can write them all before reading.
        // Closing the write end afterwards is what lets the drain end before its deadline.
        ASSERT_EQ(::write(pipeFds[1], data.data(), data.size()), 5000);
        ::close(pipeFds[1]);
        EXPECT_EQ(drain(*source, 512, in(std::chrono::seconds(30))), data);
    }
    // The source does not close standard input; put the old one back.
    ASSERT_EQ(::dup2(savedStdin, STDIN_FILENO), STDIN_FILENO);
    ::close(savedStdin);
}

TEST(UdpInput, UnicastLoopbackOneDatagramPerRead) {
    const uint16_t port = freeUdpPort();
    for (const std::string& form : {std::string("udp://127.0.0.1:"),
                                    std::string("udp://@127.0.0.1:"), std::string("udp://:")}) {
        const std::string name = form + std::to_string(port);
        SCOPED_TRACE(name);
        std::string error;
        auto source = dsmcc_host::openInput(name, error);
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(source->kind(), InputSource::Kind::Udp);
        EXPECT_FALSE(source->seekable());
        const Bytes stream = ts_fixture::pattern(188 * 30, 5);
        // 5640 bytes make five datagrams: four of 1316 bytes (7 * 188) and a last one of 376.
        const std::vector<Bytes> datagrams = datagramsOf(stream);
        // Sent only after the source is open, as a datagram for a port nobody has bound is lost.
        // They wait in the socket's receive buffer until read.
        sendDatagrams("127.0.0.1", port, datagrams);
        std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
        for (const Bytes& d : datagrams) {
            size_t got = 0;
            // The buffer could take more than one datagram, yet each read must return exactly one,
            // so `got` is 1316 four times and then 376.
            ASSERT_EQ(source->read(buffer.data(), buffer.size(), got, in(std::chrono::seconds(30))),
                      Status::Data);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), d);
        }
        // Nothing more: the wait ends at its deadline; UDP never ends by itself.
        size_t got = 0;
        EXPECT_EQ(
            source->read(buffer.data(), buffer.size(), got, in(std::chrono::milliseconds(20))),
            Status::TimedOut);
    }
}

TEST(UdpInput, MulticastGroupOnTheLoopback) {
    const uint16_t port = freeUdpPort();
    const std::string name = "udp://239.255.42.42:" + std::to_string(port);
    std::string error;
    auto source = dsmcc_host::openInput(name, error);
    if (!source) GTEST_SKIP() << "no multicast here: " << error;
    const Bytes stream = ts_fixture::pattern(188 * 7, 8);
    sendDatagrams("239.255.42.42", port, {stream});
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    size_t got = 0;
    // A short limit, because running out of time is an accepted outcome here and leads to a skip.
    const Status s =
        source->read(buffer.data(), buffer.size(), got, in(std::chrono::milliseconds(500)));
    if (s == Status::TimedOut) GTEST_SKIP() << "the group joined, but nothing loops back here";
    ASSERT_EQ(s, Status::Data);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), stream);
}

// ?interface= joins the group on the loopback, by its address and by its
// name, where a sender on the loopback reaches it.
TEST(UdpInput, MulticastGroupOnTheInterfaceNamed) {
    for (const char* iface : {"127.0.0.1", "lo"}) {
        SCOPED_TRACE(iface);
        const uint16_t port = freeUdpPort();
        const std::string name =
            "udp://239.255.42.43:" + std::to_string(port) + "?interface=" + iface;
        std::string error;
        auto source = dsmcc_host::openInput(name, error);
        // Only this error skips the test; any other failure to open reaches the assertion below. A
        // skip leaves the whole test, so the remaining interface is not tried either.
        if (!source && error.find("No such device") != std::string::npos)
            GTEST_SKIP() << "no multicast on the loopback here: " << error;
        ASSERT_NE(source, nullptr) << error;
        const Bytes stream = ts_fixture::pattern(188 * 7, 9);
        // The last argument sends the datagram out by the loopback. Left to the routing table, it
        // could leave by another interface, where this membership does not receive it.
        sendDatagrams("239.255.42.43", port, {stream}, std::chrono::microseconds(0), "127.0.0.1");
        std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
        size_t got = 0;
        const Status s =
            source->read(buffer.data(), buffer.size(), got, in(std::chrono::milliseconds(2000)));
        // As in MulticastGroupOnTheLoopback: some hosts (an emulator of
        // another architecture) join, but loop nothing back.
        if (s == Status::TimedOut) GTEST_SKIP() << "joined on " << iface << ", nothing came back";
        ASSERT_EQ(s, Status::Data);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), stream);
    }
}

}  // namespace
