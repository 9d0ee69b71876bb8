// The dsmcc tool on live input and live output: FIFOs held open, loopback
// UDP, pipes nobody reads, a full or closed standard output. Each run is
// asserted to END, within a guard far beyond its own --timeout, with the
// status that says what happened.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "dsmcc/dsmcc.h"
#include "host/event_queue.h"
#include "tests/host/loopback.h"
#include "tests/tools/cli_support.h"
#include "tools/session.h"

namespace {

using namespace dsmcc_cli_test;
using Clock = std::chrono::steady_clock;

std::string bytesOf(const w::Bytes& b) { return std::string(b.begin(), b.end()); }

// Bytes that hold no transport-stream packet (a fixed pseudo-random run).
std::string garbage(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 0x12345678;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24 == 0x47 ? 0 : x >> 24);
    }
    return out;
}

// Service 1 (PMT PID 0x100) with stream events only: PID 0x300, tag 3, eight
// sections of event id 1, each of its own version, and an SDT.
std::string eventStream() {
    w::Program p;
    p.program_number = 1;
    p.pmt_pid = 0x100;
    w::EsInfo es;
    es.stream_type = 0x0C;
    es.elementary_PID = 0x300;
    es.component_tag = 3;
    p.streams = {es};
    std::vector<w::Bytes> cycle;
    for (uint8_t v = 0; v < 8; ++v)
        cycle.push_back(w::streamDescriptorSection(
            1, v, w::streamEventDescriptor(1, 0, w::Bytes{static_cast<uint8_t>('a' + v)})));
    w::TsOptions to;
    to.programs = {p};
    to.original_network_id = 1;
    to.repetitions = 2;
    return bytesOf(w::makeTransportStream(to, {w::TsStream{0x300, cycle}}));
}

// The PSI alone of a carousel stream (PAT, PMT, SDT): what a FIFO delivers
// before it stalls.
std::string psiOnly() {
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
    to.original_network_id = 1;
    return bytesOf(w::makeTransportStream(to, {}));
}

class Live : public Cli {
  protected:
    // Starts the tool with its standard output on fd (closed when fd < 0).
    pid_t startTo(const std::vector<std::string>& args, int fd) {
        const fs::path err = tmp_ / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (fd < 0)
                ::close(STDOUT_FILENO);
            else
                ::dup2(fd, STDOUT_FILENO);
            std::freopen(err.c_str(), "w", stderr);
            execTool(args);
        }
        return pid;
    }
    // Waits for the tool, killing it after the guard (status 124); `ended`
    // is asked while it runs, as often as every few milliseconds.
    Result finishWithin(pid_t pid, std::chrono::seconds guard) {
        Result r;
        int raw = 0;
        bool ended = false;
        for (const auto until = Clock::now() + guard; !ended && Clock::now() < until;) {
            ended = ::waitpid(pid, &raw, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
            r.status = 124;
        } else {
            r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        }
        r.out = readFile(tmp_ / "stdout");
        r.err = readFile(tmp_ / "stderr");
        return r;
    }

    // A FIFO whose writer waits `before`, writes `bytes` and keeps it open
    // until the tool has ended or `hold` (from the start) has passed.
    // `heldToTheEnd` says whether the tool ended while it was still open.
    struct FifoRun {
        Result result;
        bool heldToTheEnd = false;
    };
    FifoRun runOnFifo(const std::vector<std::string>& argsBeforeFifo,
                      const std::vector<std::string>& argsAfter, const std::string& bytes,
                      std::chrono::milliseconds before, std::chrono::seconds hold) {
        const fs::path fifo = tmp_ / "in.fifo";
        fs::remove(fifo);
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = argsBeforeFifo;
        args.push_back(fifo.string());
        args.insert(args.end(), argsAfter.begin(), argsAfter.end());
        const int out = ::open((tmp_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto t0 = Clock::now();
        const pid_t pid = startTo(args, out);
        ::close(out);
        std::atomic<bool> ended{false}, closedFirst{false};
        std::thread writer([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY);  // once the tool has opened it
            std::this_thread::sleep_for(before);
            for (size_t at = 0; at < bytes.size();) {
                const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            while (!ended && Clock::now() < t0 + hold)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            closedFirst = !ended;
            ::close(fd);
        });
        FifoRun r;
        r.result = finishWithin(pid, std::chrono::seconds(120));
        ended = true;
        writer.join();
        r.heldToTheEnd = !closedFirst;
        return r;
    }
};

// One deadline a run: the look into the input's start and the play after it
// share --timeout, a looped file or a full queue does not hold the run past
// it, and a stream that never becomes readable ends incomplete (4).
TEST_F(Live, EveryRunEndsByItsOneDeadline) {
    const fs::path events = tmp_ / "events.ts", carousel = tmp_ / "carousel.ts";
    writeFile(events, eventStream());
    writeFile(carousel, carouselStream(w::directory("", {w::file("a.txt", "a\n")})));
    const std::string e = events.string();

    // A file played in a loop keeps the queue full: the deadline still ends it.
    Result looped = run(
        {"events", e, "--pid", "0x300", "--id", "1", "3", "1", "ev", "--loop", "--timeout", "2"});
    EXPECT_EQ(looped.status, 0) << looped.err;
    EXPECT_NE(looped.out.find("\"name\":\"ev\""), std::string::npos);

    // Into a pipe that nobody reads: the run ends at its time limit.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t blocked = startTo(
        {"events", e, "--pid", "0x300", "--id", "1", "3", "1", "ev", "--loop", "--timeout", "2"},
        fds[1]);
    ::close(fds[1]);
    Result stuck = finishWithin(blocked, std::chrono::seconds(60));
    ::close(fds[0]);
    EXPECT_EQ(stuck.status, 4) << stuck.err;
    EXPECT_NE(stuck.err.find("standard output took no more before the time limit"),
              std::string::npos)
        << stuck.err;

    // PSI after 4 s, then nothing: the run ends at its 6 s, not 6 s after
    // the PSI; the FIFO is held open for 8.5 s.
    FifoRun late = runOnFifo({"extract"}, {"-o", (tmp_ / "late").string(), "--timeout", "6"},
                             psiOnly(), std::chrono::milliseconds(4000), std::chrono::seconds(8));
    EXPECT_EQ(late.result.status, 4) << late.result.err;
    EXPECT_NE(late.result.err.find("at the time limit"), std::string::npos) << late.result.err;
    EXPECT_TRUE(late.heldToTheEnd) << "ended only once the FIFO closed";
    // Its summary counts the run from its start, the wait for the PSI too.
    const size_t in = late.result.out.find(" bytes in ");
    ASSERT_NE(in, std::string::npos) << late.result.out;
    EXPECT_GE(std::stod(late.result.out.substr(in + 10)), 6.0) << late.result.out;

    // Garbage until the time limit is incomplete (no PAT yet), not "no carousel".
    FifoRun noise = runOnFifo({"ls"}, {"--timeout", "2"}, garbage(65536),
                              std::chrono::milliseconds(0), std::chrono::seconds(60));
    EXPECT_EQ(noise.result.status, 4) << noise.result.err;
    EXPECT_NE(noise.result.err.find("no PAT"), std::string::npos) << noise.result.err;
    const uint16_t port = loopback::freeUdpPort();
    const int udpOut = ::open((tmp_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t udp =
        startTo({"ls", "udp://127.0.0.1:" + std::to_string(port), "--timeout", "2"}, udpOut);
    ::close(udpOut);
    std::atomic<bool> udpEnded{false};
    std::thread sender([&] {
        const std::vector<loopback::Bytes> noiseDatagrams =
            loopback::datagramsOf(loopback::Bytes(65536, 0x5A));
        while (!udpEnded)
            loopback::sendDatagrams("127.0.0.1", port, noiseDatagrams,
                                    std::chrono::microseconds(500));
    });
    Result udpNoise = finishWithin(udp, std::chrono::seconds(60));
    udpEnded = true;
    sender.join();
    EXPECT_EQ(udpNoise.status, 4) << udpNoise.err;

    // same: tables that do not come in time are no answer; a service the
    // PAT does not list is none either.
    FifoRun silent =
        runOnFifo({"same"}, {"dvb://1.1.1.1/", "dvb://1.1.1.1/a.txt", "--timeout", "2"}, "",
                  std::chrono::milliseconds(0), std::chrono::seconds(60));
    EXPECT_EQ(silent.result.status, 4) << silent.result.err;
    EXPECT_EQ(silent.result.out, "");
    Result noService = run({"same", carousel.string(), "dvb://1.1.7.1/", "dvb://1.1.1.1/"});
    EXPECT_EQ(noService.status, 3) << noService.err;
    EXPECT_NE(noService.err.find("service 0x0007 is not in the PAT (it lists 0x0001)"),
              std::string::npos)
        << noService.err;
    EXPECT_EQ(noService.out, "");
}

// A live input without an SDT: ls, cat and extract start once the PAT and
// the PMT are in, while the FIFO is still open (not after 2 MiB or the time
// limit).
TEST_F(Live, LiveInputWithoutAnSdtStartsAtOnce) {
    const std::string ts = carouselStream(w::directory("", {w::file("a.txt", "a\n")}));
    struct Case {
        std::vector<std::string> before, after;
        const char* out;
    };
    const Case cases[] = {
        {{"ls"}, {"--timeout", "100"}, "a.txt\n"},
        {{"cat"}, {"dvb://1.1.1.1/a.txt", "--timeout", "100"}, "a\n"},
        {{"extract"}, {"-o", (tmp_ / "x").string(), "--timeout", "100"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before[0]);
        FifoRun r = runOnFifo(c.before, c.after, ts, std::chrono::milliseconds(0),
                              std::chrono::seconds(30));
        EXPECT_EQ(r.result.status, 0) << r.result.err;
        EXPECT_TRUE(r.heldToTheEnd) << "answered only once the FIFO closed";
        if (c.out) {
            EXPECT_EQ(r.result.out, c.out);
        }
    }
    EXPECT_EQ(readFile(tmp_ / "x" / "a.txt"), "a\n");
}

// The output folder: made with its parents; one that holds something is
// refused without --force; a full disk still leaves the manifest of what
// was written.
TEST_F(Live, TheOutputFolder) {
    const fs::path ts = tmp_ / "c.ts", deep = tmp_ / "a" / "b" / "c";
    writeFile(ts, carouselStream(w::directory("", {w::file("a.txt", "a\n")})));
    Result made = run({"extract", ts.string(), "-o", deep.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(readFile(deep / "a.txt"), "a\n");
    writeFile(deep / "old.txt", "from before\n");
    Result refused = run({"extract", ts.string(), "-o", deep.string()});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("the folder is not empty (--force writes into it"),
              std::string::npos)
        << refused.err;
    Result forced = run({"extract", ts.string(), "-o", deep.string(), "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(readFile(deep / "old.txt"), "from before\n");

    // A 64 KiB file system in a namespace of its own, for ten 20 KB files.
    std::vector<w::Node> files;
    for (int i = 0; i < 10; ++i)
        files.push_back(w::file("f" + std::to_string(i) + ".bin", std::string(20000, 'a' + i)));
    const fs::path big = tmp_ / "big.ts", small = tmp_ / "small", manifest = tmp_ / "list.txt";
    writeFile(big, carouselStream(w::directory("", files)));
    fs::create_directories(small);
    const std::string script =
        "mount -t tmpfs -o size=64k none " + quote(small.string()) +
        " || exit 0; " DSMCC_TOOL_EMULATOR + quote(DSMCC_TOOL) + " extract " + quote(big.string()) +
        " -o " + quote((small / "out").string()) + " --manifest " + quote(manifest.string()) +
        "; echo status $?; cd " + quote((small / "out").string()) +
        " && find . -type f -printf '%P\\t%s\\n' | sort";
    const std::string shell = "timeout -k 5 120 unshare -rm sh -c " + quote(script) + " >" +
                              quote((tmp_ / "stdout").string()) + " 2>" +
                              quote((tmp_ / "stderr").string());
    const int raw = std::system(shell.c_str());
    const std::string out = readFile(tmp_ / "stdout"), err = readFile(tmp_ / "stderr");
    if (raw != 0 || out.find("status ") == std::string::npos)
        GTEST_SKIP() << "no small file system to fill here (unshare -rm, mount -t tmpfs): " << err;
    EXPECT_NE(out.find("status 1\n"), std::string::npos) << out << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    // The manifest lists exactly the files that are there, with their sizes.
    std::string listed;
    std::istringstream lines(readFile(manifest));
    for (std::string line; std::getline(lines, line);) {
        const size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
        if (line[tab - 1] != '/') listed += line.substr(0, tab2) + "\n";
    }
    EXPECT_FALSE(listed.empty()) << err;
    EXPECT_EQ(out.substr(out.find('\n', out.find("status ")) + 1), listed);
}

// Summaries say what was played: bytes of a run that ended inside the first
// read, part of a file as part of a pass, ls -v too.
TEST_F(Live, SummariesSayWhatWasPlayed) {
    const w::Node tree = w::directory("", {w::file("a.txt", "a\n")});
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 1;
    const w::ObjectCarousel oc = w::buildObjectCarousel(tree, co);
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
    to.repetitions = 400;  // about 1 s at the rate below; done within the first cycles
    const fs::path ts = tmp_ / "c.ts";
    writeFile(ts, bytesOf(w::makeTransportStream(to, {w::TsStream{0x200, oc.cycle()}})));
    const std::string rate = "2000000";
    Result x = run({"extract", ts.string(), "-o", (tmp_ / "x").string(), "-v", "--rate", rate});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err.find("played 0 bytes"), std::string::npos) << x.err;
    EXPECT_GT(passesOf(x.err), 0.0) << x.err;
    EXPECT_LT(passesOf(x.err), 1.0) << x.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ls", ts.string(), "-v", "--rate", rate},
          std::vector<std::string>{"ls", ts.string(), "-v", "-l", "--rate", rate},
          std::vector<std::string>{"cat", ts.string(), "dvb://1.1.1.1/a.txt", "-v", "--rate",
                                   rate}}) {
        SCOPED_TRACE(args[0] + " " + args[2]);
        Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("played 0."), std::string::npos) << r.err;  // of a pass
    }
}

// Sends the stream to 127.0.0.1:port, again and again, each datagram made
// by `wrap`, until `stop`.
void sendUntil(uint16_t port, const std::string& ts, const std::atomic<bool>& stop,
               const std::function<loopback::Bytes(const loopback::Bytes&, uint16_t)>& wrap) {
    const std::vector<loopback::Bytes> datagrams =
        loopback::datagramsOf(loopback::Bytes(ts.begin(), ts.end()));
    for (uint16_t sequence = 0; !stop;) {
        std::vector<loopback::Bytes> wrapped;
        for (const loopback::Bytes& d : datagrams) wrapped.push_back(wrap(d, sequence++));
        loopback::sendDatagrams("127.0.0.1", port, wrapped, std::chrono::microseconds(300));
    }
}

// An RTP header (RFC 3550: version 2, payload type 33 MP2T, one CSRC, a
// header extension) before the TS packets of a datagram.
loopback::Bytes rtpOf(const loopback::Bytes& ts, uint16_t sequence) {
    loopback::Bytes d = {0x91,
                         33,
                         static_cast<uint8_t>(sequence >> 8),
                         static_cast<uint8_t>(sequence),
                         0,
                         0,
                         0,
                         0,
                         0,
                         0,
                         0,
                         1};
    d.insert(d.end(), {0, 0, 0, 2});                    // the CSRC
    d.insert(d.end(), {0xAB, 0xCD, 0, 1, 1, 2, 3, 4});  // the extension, one word
    d.insert(d.end(), ts.begin(), ts.end());
    return d;
}

// Messages that point where the fault is: a service the PAT does not list, a
// tag the service lacks, a module refused over the memory budget, UDP that
// delivers nothing, an --id that matches no stream; and RTP-wrapped UDP is
// read as the TS it carries.
TEST_F(Live, MessagesPointWhereTheFaultIs) {
    const fs::path ts = tmp_ / "c.ts", big = tmp_ / "big.ts", events = tmp_ / "events.ts";
    writeFile(ts, carouselStream(w::directory("", {w::file("a.txt", "a\n")})));
    writeFile(events, eventStream());
    {
        std::string large(150000, '\0');
        for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 >> 3);
        w::CarouselOptions co;
        co.carouselId = 1;
        co.associationTag = 1;
        co.moduleSizeLimit = 60000;
        const w::ObjectCarousel oc = w::buildObjectCarousel(
            w::directory("", {w::file("small.txt", "s\n"), w::file("large.bin", large)}), co);
        w::TsOptions to;
        to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
        to.repetitions = 2;
        writeFile(big, bytesOf(w::makeTransportStream(to, {w::TsStream{0x200, oc.cycle()}})));
    }
    const std::string silent = "udp://127.0.0.1:" + std::to_string(loopback::freeUdpPort());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"ls", ts.string(), "dvb://1.1.7.1/"},
         3,
         "service 0x0007 is not in the PAT (it lists 0x0001)"},
        {{"cat", ts.string(), "dvb://1.1.7.1/a.txt", "--loop", "--timeout", "30"},
         3,
         "service 0x0007 is not in the PAT"},
        {{"ls", ts.string(), "dvb://1.1.1.5/"},
         3,
         "dvb://1.1.1.5/: service 0x0001 has no component tag 0x05 (its tags: 0x01)"},
        {{"extract", big.string(), "-o", (tmp_ / "x").string(), "--memory-budget", "100000"},
         1,
         "large.bin: refused: its module is over --memory-budget"},
        {{"ls", silent, "--timeout", "1"}, 4, "nothing received from udp://"},
        {{"ls", silent, "dvb://1.1.1.1/", "--timeout", "1"}, 4, "nothing received from udp://"},
        {{"events", events.string(), "--id", "1", "7", "1", "ev"},
         3,
         "service 0x0001 has no component tag 0x07 (its tags: 0x03)"},
        {{"events", events.string(), "--id", "9", "3", "1", "ev"},
         3,
         "service 0x0009 is not in the PAT"},
        {{"events", events.string(), "--id", "1", "3", "2", "ev"},
         0,
         "warning: no stream event of service 0x0001, tag 0x03, event id 2 went by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no DSI went by"), std::string::npos) << r.err;
    }

    const uint16_t port = loopback::freeUdpPort();
    const int out = ::open((tmp_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid =
        startTo({"ls", "udp://127.0.0.1:" + std::to_string(port), "--timeout", "30"}, out);
    ::close(out);
    std::atomic<bool> stop{false};
    std::thread sender([&] { sendUntil(port, readFile(ts), stop, rtpOf); });
    Result rtp = finishWithin(pid, std::chrono::seconds(60));
    stop = true;
    sender.join();
    EXPECT_EQ(rtp.status, 0) << rtp.err;
    EXPECT_EQ(rtp.out, "a.txt\n");
}

// 100 modules that never complete (a block of each is never broadcast)
// listed before 100 that do: in a loop, and from UDP, where no pass ends,
// the requests waiting on the first hundred make room in turn, and every
// good file is written.
TEST_F(Live, ObjectsThatCanArriveDoWhateverWaits) {
    std::vector<w::Node> files;
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.bin", i);
        files.push_back(w::file(name, std::string(2500, static_cast<char>('A' + i % 26))));
    }
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 1;
    co.moduleSizeLimit = 2600;  // one file a module
    co.blockSize = 1024;
    const w::ObjectCarousel oc = w::buildObjectCarousel(w::directory("", files), co);
    std::set<uint16_t> bad;
    for (int i = 0; i < 100; ++i) {
        char path[16];
        std::snprintf(path, sizeof path, "f%03d.bin", i);
        bad.insert(oc.objects.at(path).moduleId);
    }
    ASSERT_EQ(bad.size(), 100u);
    std::vector<w::Bytes> cycle;
    for (const w::Bytes& section : oc.cycle()) {
        const bool ddb = section[0] == 0x3C;
        const uint16_t module = ddb ? static_cast<uint16_t>((section[20] << 8) | section[21]) : 0;
        const uint16_t block = ddb ? static_cast<uint16_t>((section[24] << 8) | section[25]) : 0;
        if (!(ddb && bad.count(module) && block == 1)) cycle.push_back(section);
    }
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
    to.repetitions = 1;
    const std::string ts = bytesOf(w::makeTransportStream(to, {w::TsStream{0x200, cycle}}));
    writeFile(tmp_ / "c.ts", ts);
    auto goodFilesIn = [](const fs::path& out) {
        size_t n = 0;
        for (int i = 100; i < 200; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%03d.bin", i);
            n += fs::exists(out / name) ? 1 : 0;
        }
        return n;
    };

    const fs::path looped = tmp_ / "looped";
    Result loop = run(
        {"extract", (tmp_ / "c.ts").string(), "-o", looped.string(), "--loop", "--timeout", "20"});
    EXPECT_EQ(loop.status, 4) << loop.err;
    EXPECT_EQ(goodFilesIn(looped), 100u) << loop.err;

    const uint16_t port = loopback::freeUdpPort();
    const fs::path live = tmp_ / "live";
    const int out = ::open((tmp_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = startTo({"extract", "udp://127.0.0.1:" + std::to_string(port), "-o",
                               live.string(), "--timeout", "20"},
                              out);
    ::close(out);
    std::atomic<bool> stop{false};
    std::thread sender(
        [&] { sendUntil(port, ts, stop, [](const loopback::Bytes& d, uint16_t) { return d; }); });
    Result udp = finishWithin(pid, std::chrono::seconds(60));
    stop = true;
    sender.join();
    EXPECT_EQ(udp.status, 4) << udp.err;
    EXPECT_EQ(goodFilesIn(live), 100u) << udp.err;
}

// By URL on a file, the events that go by before the stream-event object
// resolves are not missed: what is printed is what the --id form prints.
TEST_F(Live, EventsByUrlFromTheStartOfAFile) {
    std::string pad(60000, '\0');
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<char>(i * 131 >> 4);
    w::Node ste = w::streamEvent("ev", {w::Event{"tick", 1}}, 2);
    ste.ownModule = true;  // last in the cycle, after the padding
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 1;
    const w::ObjectCarousel oc =
        w::buildObjectCarousel(w::directory("", {w::file("pad.bin", pad), ste}), co);
    std::vector<w::Bytes> events;
    for (uint8_t v = 0; v < 8; ++v)
        events.push_back(w::streamDescriptorSection(
            1, v, w::streamEventDescriptor(1, 0, w::Bytes{static_cast<uint8_t>('a' + v)})));
    w::EsInfo es;
    es.stream_type = 0x0C;
    es.elementary_PID = 0x201;
    es.component_tag = 2;
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1, {es})};
    to.repetitions = 2;
    const fs::path ts = tmp_ / "ev.ts";
    writeFile(ts, bytesOf(w::makeTransportStream(
                      to, {w::TsStream{0x200, oc.cycle()}, w::TsStream{0x201, events}})));
    Result byId = run({"events", ts.string(), "--id", "1", "2", "1", "tick"});
    ASSERT_EQ(byId.status, 0) << byId.err;
    EXPECT_EQ(std::count(byId.out.begin(), byId.out.end(), '\n'), 16) << byId.out;
    Result byUrl = run({"events", ts.string(), "dvb://1.1.1.1/ev", "tick"});
    ASSERT_EQ(byUrl.status, 0) << byUrl.err;
    EXPECT_EQ(byUrl.out, byId.out);
    Result counted = run({"events", ts.string(), "dvb://1.1.1.1/ev", "tick", "--count", "3"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(counted.out, byId.out.substr(0, counted.out.size()));
    EXPECT_EQ(std::count(counted.out.begin(), counted.out.end(), '\n'), 3);
}

// extract names the version it wrote, and flags a module whose bytes
// change under one version.
TEST_F(Live, VersionsAreNamedAndUnversionedChangesFlagged) {
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 1;
    const w::ObjectCarousel one = w::buildObjectCarousel(
        w::directory("",
                     {w::file("a.txt", "one\n"), w::directory("old", {w::file("b.txt", "b\n")})}),
        co);
    const w::ObjectCarousel two =
        w::buildObjectCarousel(w::directory("", {w::file("a.txt", "two\n")}), co, &one);
    auto streamOf = [](const std::vector<w::Bytes>& cycle) {
        w::TsOptions to;
        to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
        to.repetitions = 2;
        return bytesOf(w::makeTransportStream(to, {w::TsStream{0x200, cycle}}));
    };
    char v1[16], v2[16];
    std::snprintf(v1, sizeof v1, "DII 0x%08x", one.diiTransactionIds.at(0));
    std::snprintf(v2, sizeof v2, "DII 0x%08x", two.diiTransactionIds.at(0));

    writeFile(tmp_ / "update.ts", streamOf(one.cycle()) + streamOf(two.cycle()));
    Result update = run({"extract", (tmp_ / "update.ts").string(), "-o", (tmp_ / "u").string()});
    ASSERT_EQ(update.status, 0) << update.err;
    const std::string written = readFile(tmp_ / "u" / "a.txt");
    const size_t named = update.out.find("; carousel version DSI ");
    ASSERT_NE(named, std::string::npos) << update.out;
    EXPECT_NE(update.out.find(written == "one\n" ? v1 : v2, named), std::string::npos)
        << written << update.out;
    EXPECT_EQ(update.err.find("content changed without a new version"), std::string::npos);
    // --version last: the input played once to its end, its last version.
    Result last = run({"extract", (tmp_ / "update.ts").string(), "-o", (tmp_ / "l").string(),
                       "--version", "last"});
    ASSERT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(readFile(tmp_ / "l" / "a.txt"), "two\n");
    EXPECT_NE(last.out.find(v2), std::string::npos) << last.out;
    EXPECT_EQ(listTree(tmp_ / "l").size(), 1u);  // nothing of version 1 is left

    // a.txt's module again with other bytes under the same version, before
    // z.txt's module (which the walk waits for) comes last.
    w::CarouselOptions apart = co;
    apart.moduleSizeLimit = 1;  // every object a module of its own
    const w::ObjectCarousel first = w::buildObjectCarousel(
        w::directory("", {w::file("a.txt", "one\n"), w::file("z.txt", "last\n")}), apart);
    const w::ObjectCarousel other = w::buildObjectCarousel(
        w::directory("", {w::file("a.txt", "ONE\n"), w::file("z.txt", "last\n")}), apart);
    ASSERT_EQ(other.diiTransactionIds, first.diiTransactionIds);
    const uint16_t a = first.objects.at("a.txt").moduleId, z = first.objects.at("z.txt").moduleId;
    auto ddbOf = [](const w::Bytes& s) {
        return s[0] == 0x3C ? static_cast<int>((s[20] << 8) | s[21]) : -1;
    };
    std::vector<w::Bytes> cycle;
    for (const w::Bytes& s : first.cycle())
        if (ddbOf(s) != z) cycle.push_back(s);
    for (const w::Bytes& s : other.cycle())
        if (ddbOf(s) == a) cycle.push_back(s);
    for (const w::Bytes& s : first.cycle())
        if (ddbOf(s) == z) cycle.push_back(s);
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
    to.repetitions = 1;
    writeFile(tmp_ / "silent.ts", bytesOf(w::makeTransportStream(to, {w::TsStream{0x200, cycle}})));
    Result silent = run({"extract", (tmp_ / "silent.ts").string(), "-o", (tmp_ / "s").string()});
    EXPECT_EQ(silent.status, 0) << silent.err;
    char module[8];
    std::snprintf(module, sizeof module, "0x%04x", a);
    EXPECT_NE(silent.err.find("warning: content changed without a new version: module " +
                              std::string(module) + " version 0"),
              std::string::npos)
        << silent.err;
}

// In-process: a consumer that takes no event holds the player back once the
// queue holds its limit; the queue does not grow past it.
TEST(LiveSession, TheEventQueueHoldsThePlayerBack) {
    char tmpl[] = "/tmp/dsmcc-queue-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path file = fs::path(tmpl) / "events.ts";
    writeFile(file, eventStream());
    {
        dsmcc_tool::CommonOptions o;
        o.file = file.string();
        o.pids = {"0x300"};
        o.tag = 3;
        o.carouselId = 0;
        o.loop = true;
        dsmcc_tool::Session session(o, 1);
        void* const h = reinterpret_cast<void*>(1);
        dsmcc_xml_stream_event_subscribe("ev", 1, 1, 3, nullptr, h, h);
        session.play();
        dsmcc_host::EventQueue& queue = dsmcc_host::EventQueue::instance();
        const size_t limit = queue.limit();
        for (const auto until = Clock::now() + std::chrono::seconds(60);
             queue.size() < limit && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(queue.size(), limit);
        // Time for thousands of sections more, were the player not held.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(queue.size(), limit + 1);  // one section's event past the limit at most
    }
    fs::remove_all(tmpl);
}

// What cannot be written is a failure, for every command that prints.
TEST_F(Live, WritesThatFailAreFailures) {
    const fs::path ts = tmp_ / "c.ts";
    writeFile(ts, carouselStream(w::directory("", {w::file("a.txt", "a\n")})));
    writeFile(tmp_ / "events.ts", eventStream());
    const std::string t = ts.string();
    const std::vector<std::vector<std::string>> commands = {
        {"ls", t},
        {"info", t},
        {"same", t, "dvb://1.1.1.1/", "dvb://1.1.1.1/a.txt"},
        {"events", (tmp_ / "events.ts").string(), "--id", "1", "3", "1", "ev"},
        {"cat", t, "dvb://1.1.1.1/a.txt"},
    };
    for (const auto& args : commands) {
        for (const char* where : {"/dev/full", "closed"}) {
            SCOPED_TRACE(args[0] + " > " + where);
            const int fd = std::string(where) == "closed" ? -1 : ::open(where, O_WRONLY);
            const pid_t pid = startTo(args, fd);
            if (fd >= 0) ::close(fd);
            Result r = finishWithin(pid, std::chrono::seconds(60));
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
        }
    }
}

// info on bytes that are not a transport stream fails and says why.
TEST_F(Live, InfoOnWhatIsNoTransportStreamFails) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const Case cases[] = {
        {"random.bin", garbage(100000), "not a transport stream: no packet in 100000 bytes"},
        {"empty.ts", "", "empty: not a transport stream"},
        {"README", readFile(fs::path(DSMCC_SOURCE_DIR) / "README.md"),
         "not a transport stream: no packet in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(tmp_ / c.name, c.bytes);
        Result r = run({"info", (tmp_ / c.name).string()});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("dropped: nothing"), std::string::npos) << r.out;
    }
}

// The common options are common: info takes --pid and -v, same takes
// --pid, --loop of a live input is a usage error, numbers show as numbers
// in --help, and each command's help speaks of itself.
TEST_F(Live, TheCommonOptionsAreCommon) {
    const fs::path ts = tmp_ / "c.ts";
    writeFile(ts, carouselStream(w::directory("", {w::file("a.txt", "a\n")})));
    const std::string t = ts.string();
    Result info = run({"info", t, "--pid", "0x200", "-v"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("carousel on PID 0x0200"), std::string::npos) << info.out;
    EXPECT_NE(info.err.find(" packets in "), std::string::npos) << info.err;
    Result same = run({"same", t, "--pid", "0x200", "dvb://1.1.1.1/", "dvb://1.1.1.1/a.txt"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "true\n");

    const fs::path fifo = tmp_ / "never.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& live :
         {fifo.string(), "udp://127.0.0.1:" + std::to_string(loopback::freeUdpPort())}) {
        SCOPED_TRACE(live);
        Result r = run({"ls", live, "dvb://1.1.1.1/", "--loop", "--timeout", "30"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("--loop plays a file again"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }

    for (const char* command : {"info", "ls", "cat", "extract", "events", "same", "make"}) {
        SCOPED_TRACE(command);
        Result help = run({command, "--help"});
        ASSERT_EQ(help.status, 0);
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            // A path may be TEXT; every number is a NUMBER, SECONDS, BYTES...
            if (line.find("  --") != 0 || line.find("TEXT") == std::string::npos) continue;
            EXPECT_TRUE(line.find("--output") != std::string::npos ||
                        line.find("--manifest") != std::string::npos)
                << line;
        }
        if (std::string(command) == "events" || std::string(command) == "same") {
            EXPECT_EQ(help.out.find("ls, cat and extract"), std::string::npos) << help.out;
        }
    }
}

}  // namespace
