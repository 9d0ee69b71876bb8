// The dsmcc tool on writer-made carousels shaped to try what a capture can
// do to it: one cycle or less, a module missing, a version change half-way,
// a directory bound twice, thousands of directories, signals, resource
// limits and a directory moved away while it is written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tests/support/handmade.h"
#include "tests/tools/cli_support.h"
#include "tools/carousel_watch.h"

namespace {

using namespace dsmcc_cli_test;

using Files = std::map<std::string, std::string>;  // path -> content

// The directory tree of files (paths with "/").
w::Node treeOf(const Files& files) {
    w::Node root = w::directory("", {});
    for (const auto& kv : files) {
        w::Node* dir = &root;
        size_t start = 0;
        for (size_t slash; (slash = kv.first.find('/', start)) != std::string::npos;
             start = slash + 1) {
            const std::string name = kv.first.substr(start, slash - start);
            auto it = std::find_if(dir->children.begin(), dir->children.end(),
                                   [&](const w::Node& n) { return n.name == name; });
            if (it == dir->children.end()) {
                dir->children.push_back(w::directory(name, {}));
                it = dir->children.end() - 1;
            }
            dir = &*it;
        }
        dir->children.push_back(w::file(kv.first.substr(start), kv.second));
    }
    return root;
}

// What listTree gives for files written out: the files and their directories.
Files withDirectories(const Files& files) {
    Files out = files;
    for (const auto& kv : files)
        for (size_t slash = kv.first.find('/'); slash != std::string::npos;
             slash = kv.first.find('/', slash + 1))
            out[kv.first.substr(0, slash + 1)] = "";
    return out;
}

// count files of `size` bytes in folders of 30, each file's bytes its own.
Files manyFiles(size_t count, size_t size, const std::string& salt = "") {
    Files files;
    for (size_t i = 0; i < count; ++i) {
        std::string content(size, '\0');
        for (size_t j = 0; j < size; ++j)
            content[j] = static_cast<char>((i * 7 + j * 13 + salt.size()) & 0xFF);
        char path[64];
        std::snprintf(path, sizeof path, "d%02zu/f%04zu.bin", i / 30, i);
        files[path] = salt + content;
    }
    return files;
}

std::string bytesOf(const w::Bytes& b) { return std::string(b.begin(), b.end()); }

// A transport stream of service 1 (PID 0x200, tag 1: dvb://1.1.1.1/)
// carrying `cycle` `repetitions` times.
std::string streamOf(const std::vector<w::Bytes>& cycle, unsigned repetitions) {
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
    to.repetitions = repetitions;
    return bytesOf(w::makeTransportStream(to, {w::TsStream{0x200, cycle}}));
}

w::ObjectCarousel build(const w::Node& root, uint32_t moduleSize,
                        const w::ObjectCarousel* previous = nullptr) {
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 1;
    co.moduleSizeLimit = moduleSize;
    co.blockSize = 1024;
    return w::buildObjectCarousel(root, co, previous);
}

// Packets [from, to) of a stream, as a capture cut there would hold them.
std::string packets(const std::string& ts, size_t from, size_t to) {
    return ts.substr(from * 188, (to - from) * 188);
}

// DDB sections (table 0x3C) carry moduleId at byte 20 and blockNumber at 24.
uint16_t ddbModule(const w::Bytes& s) { return static_cast<uint16_t>((s[20] << 8) | s[21]); }
uint16_t ddbBlock(const w::Bytes& s) { return static_cast<uint16_t>((s[24] << 8) | s[25]); }

// A capture with the whole cycle needs no flag and one pass; one that starts
// in the middle of the cycle is played again only as often as it needs.
TEST_F(Cli, OneCycleNeedsNoFlagAndOnePass) {
    const Files files = manyFiles(300, 1000);
    const w::ObjectCarousel oc = build(treeOf(files), 4096);
    const std::string once = streamOf(oc.cycle(), 1), twice = streamOf(oc.cycle(), 2);
    const size_t n = once.size() / 188;
    // A capture that begins part-way through a cycle holds every section
    // whole once when it runs a little past the same point of the next cycle.
    struct Case {
        const char* name;
        std::string ts;
        double maxPasses;
    } cases[] = {
        {"the cycle from its DSI", once, 1},
        {"the cycle from its middle", packets(twice, n / 2, n + n / 2 + 8), 2},
        {"the cycle from its last quarter", packets(twice, n * 3 / 4, n + n * 3 / 4 + 8), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ts = tmp_ / "one.ts", out = tmp_ / "out";
        fs::remove_all(out);
        writeFile(ts, c.ts);
        Result x = run({"extract", ts.string(), "-o", out.string(), "-v"});
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(listTree(out), withDirectories(files));
        EXPECT_GT(passesOf(x.err), 0.0) << x.err;
        EXPECT_LE(passesOf(x.err), c.maxPasses) << x.err;
        Result ls = run({"ls", ts.string(), "-R"});
        ASSERT_EQ(ls.status, 0) << ls.err;
        EXPECT_EQ(std::count(ls.out.begin(), ls.out.end(), '\n'),
                  static_cast<long>(withDirectories(files).size()));
    }
    // Answered only from data that arrives after each request, the same
    // capture takes as many passes as the requests made late need (more
    // objects than the request pool holds wait at the end of a pass), and
    // still completes well before the limit.
    const fs::path ts = tmp_ / "one.ts", out = tmp_ / "fresh";
    writeFile(ts, once);
    Result fresh = run(
        {"extract", ts.string(), "-o", out.string(), "-v", "--no-cached-reads", "--timeout", "50"});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(listTree(out), withDirectories(files));
    EXPECT_GT(passesOf(fresh.err), 0.0) << fresh.err;
}

// With blocks that never go by the run ends after the first pass that
// brought nothing new, naming each module and how much of it was seen.
TEST_F(Cli, AnIncompleteRunNamesTheModulesAndTheBlocksSeen) {
    const Files files = manyFiles(60, 1500);
    const w::ObjectCarousel oc = build(treeOf(files), 8192);
    ASSERT_GE(oc.modules.size(), 4u);
    const uint16_t gone = oc.modules[2].moduleId, holed = oc.modules[3].moduleId;
    std::vector<w::Bytes> cycle;
    size_t holedBlocks = 0;
    for (const w::Bytes& s : oc.cycle()) {
        if (s[0] == 0x3C && ddbModule(s) == gone) continue;
        if (s[0] == 0x3C && ddbModule(s) == holed && ++holedBlocks && ddbBlock(s) == 1) continue;
        cycle.push_back(s);
    }
    const fs::path ts = tmp_ / "holes.ts";
    writeFile(ts, streamOf(cycle, 1));
    char goneText[64], holedText[80];
    std::snprintf(goneText, sizeof goneText, "module 0x%04x version 0", gone);
    std::snprintf(holedText, sizeof holedText, "%zu of %zu blocks seen", holedBlocks - 1,
                  holedBlocks);
    for (const char* command : {"extract", "cat"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, ts.string()};
        if (std::string(command) == "extract")
            args.insert(args.end(), {"-o", (tmp_ / "o").string()});
        if (std::string(command) == "cat")
            args.push_back("dvb://1.1.1.1/" + oc.modules[2].objects[0]);
        Result x = run(args);
        EXPECT_EQ(x.status, 4) << x.err;
        EXPECT_EQ(x.err.rfind("dsmcc: incomplete: ", 0), 0u) << x.err;
        EXPECT_NE(x.err.find(goneText), std::string::npos) << x.err;
        EXPECT_NE(x.err.find(holedText), std::string::npos) << x.err;
        EXPECT_NE(x.err.find("after 2 passes"), std::string::npos) << x.err;
    }
}

// Version 1 then version 2 of a carousel in one stream, cut at several
// points: whatever extract writes is one whole version, never the root of
// one with a file of the other.
TEST_F(Cli, AnUpdateExtractsOneWholeVersion) {
    Files v1 = manyFiles(40, 900, "v1");
    v1["index.html"] = "<p>version 1</p>";
    v1["old.txt"] = "only in version 1";
    Files v2 = manyFiles(40, 900, "v2");
    v2["index.html"] = "<p>version 2</p>";
    v2["new.txt"] = "only in version 2";
    const w::ObjectCarousel one = build(treeOf(v1), 4096);
    const w::ObjectCarousel two = build(treeOf(v2), 4096, &one);
    const std::string a = streamOf(one.cycle(), 2), b = streamOf(two.cycle(), 2);
    const std::string both = a + b;
    const size_t na = a.size() / 188, n = both.size() / 188;
    struct Cut {
        size_t from, to;
        bool mustComplete;
    } cuts[] = {
        {0, n, true},
        {na, n, true},
        {0, na + na / 4, true},
        {na / 4, n, true},
        {na * 3 / 4, n, true},
        {na / 2, na + na / 2, false},
        {na - 3, na + 40, false},
        {na * 7 / 8, n - na / 8, true},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " of " +
                     std::to_string(n));
        const fs::path ts = tmp_ / "update.ts", out = tmp_ / "out";
        fs::remove_all(out);
        writeFile(ts, packets(both, c.from, c.to));
        Result x = run({"extract", ts.string(), "-o", out.string(), "-v"});
        if (c.mustComplete) {
            EXPECT_EQ(x.status, 0) << x.err;
        }
        if (x.status != 0) {
            EXPECT_EQ(x.status, 4) << x.err;
            continue;
        }
        Files got = listTree(out);
        EXPECT_TRUE(got == withDirectories(v1) || got == withDirectories(v2))
            << "index.html: " << got["index.html"];
        EXPECT_NE(x.err.find("carousel version: "), std::string::npos) << x.err;
    }
}

// One directory object bound as "a" and "b" in the service gateway and as
// "self" inside itself: written once, each further binding reported, and
// the run ends with a failing status.
TEST_F(Cli, ADirectoryBoundTwiceOrInsideItselfIsWrittenOnce) {
    const uint8_t tag = 1;
    auto bind = [&](const std::string& name, uint32_t kind, uint16_t module, uint32_t k) {
        return dsmcc_test::bindObject(name, kind, module, k, tag);
    };
    using dsmcc_test::objectKey;
    w::Bytes one, two;
    w::putBytes(one,
                w::directoryMessage(objectKey(1),
                                    {bind("a", w::kKindDir, 2, 10), bind("b", w::kKindDir, 2, 10),
                                     bind("f", w::kKindFil, 1, 2)},
                                    true));
    w::putBytes(one, w::fileMessage(objectKey(2), w::Bytes{'f'}));
    w::putBytes(two, w::directoryMessage(objectKey(10), {bind("self", w::kKindDir, 2, 10),
                                                         bind("x.txt", w::kKindFil, 2, 11)}));
    w::putBytes(two, w::fileMessage(objectKey(11), w::Bytes{'x'}));
    const std::vector<w::Bytes> cycle =
        dsmcc_test::handmadeSections({{1, one}, {2, two}}, 1, 1, tag).cycle();
    const fs::path ts = tmp_ / "bound-twice.ts", out = tmp_ / "out";
    writeFile(ts, streamOf(cycle, 2));
    Result x = run({"extract", ts.string(), "-o", out.string(), "--timeout", "20"});
    EXPECT_EQ(x.status, 1) << x.err;
    // Which of "a" and "b" comes first is the listing's order.
    const Files got = listTree(out);
    const std::string first = got.count("a/") ? "a" : "b", second = first == "a" ? "b" : "a";
    EXPECT_EQ(got, (Files{{first + "/", ""}, {first + "/x.txt", "x"}, {"f", "f"}}));
    EXPECT_NE(x.err.find(second + ": the same directory as " + first), std::string::npos) << x.err;
    EXPECT_NE(x.err.find(first + "/self: the same directory as " + first), std::string::npos)
        << x.err;
}

// 3,000 sibling directories under a limit of 1,024 descriptors: the walk
// holds none of them open while their files wait.
TEST_F(Cli, ThreeThousandSiblingDirectoriesUnderADescriptorLimit) {
    Files files;
    for (int i = 0; i < 3000; ++i) files["dir" + std::to_string(i) + "/f.txt"] = std::to_string(i);
    const fs::path ts = tmp_ / "wide.ts", out = tmp_ / "out";
    writeFile(ts, streamOf(build(treeOf(files), 65536).cycle(), 1));
    pid_t pid = start({"extract", ts.string(), "-o", out.string(), "--timeout", "100"}, [] {
        rlimit lim{1024, 1024};
        ::setrlimit(RLIMIT_NOFILE, &lim);
    });
    Result x = finish(pid);
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(listTree(out), withDirectories(files));
}

// SIGINT or SIGTERM at any moment of an extraction: no temporary file is
// left, the summary so far is printed and the status says which signal.
TEST_F(Cli, ASignalLeavesNoTemporaryFile) {
    const Files files = manyFiles(24, 120000);
    const fs::path ts = tmp_ / "paced.ts";
    writeFile(ts, streamOf(build(treeOf(files), 65536).cycle(), 1));
    for (int attempt = 0; attempt < 12; ++attempt) {
        const int sig = attempt % 2 ? SIGTERM : SIGINT;
        SCOPED_TRACE(std::to_string(attempt) + (sig == SIGINT ? " SIGINT" : " SIGTERM"));
        const fs::path out = tmp_ / "out";
        fs::remove_all(out);
        // About 1.6 s for the stream: signals from 0 to 1,000 ms after DIR
        // is made (the tool takes signals in order from before that).
        pid_t pid = start({"extract", ts.string(), "-o", out.string(), "--rate", "15000000"});
        for (int i = 0; i < 5000 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(90 * attempt));
        ::kill(pid, sig);
        if (attempt % 3 == 0) ::kill(pid, sig);  // twice: still one orderly end
        Result x = finish(pid);
        if (x.status == 0) continue;  // done before the signal
        EXPECT_EQ(x.status, 128 + sig) << x.err;
        EXPECT_NE(x.out.find(" files, "), std::string::npos) << x.out;
        EXPECT_NE(x.err.find(sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"),
                  std::string::npos)
            << x.err;
        if (!fs::exists(out)) continue;
        for (const auto& e : fs::recursive_directory_iterator(out))
            EXPECT_EQ(e.path().filename().string().rfind(".dsmcc-", 0), std::string::npos)
                << e.path();
    }
}

// A signal while the tool still reads the start of a silent FIFO (the PSI
// scan, or with --pid the search for the first DSI) ends the run at once with
// the signal's status, not at the time limit with "incomplete". The test
// holds the FIFO open and never writes; its open returns once the tool has
// opened the FIFO, which it does after it takes signals in order.
TEST_F(Cli, ASignalEndsTheReadOfTheInputsStart) {
    const fs::path fifo = tmp_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> extra;
        int sig;
    };
    const Case cases[] = {
        {{}, SIGINT}, {{}, SIGTERM}, {{"--pid", "0x100"}, SIGINT}, {{"--pid", "0x100"}, SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE((c.extra.empty() ? "PSI scan, " : "DSI search, ") +
                     std::string(c.sig == SIGINT ? "SIGINT" : "SIGTERM"));
        std::vector<std::string> args = {"extract",   fifo.string(), "-o", (tmp_ / "out").string(),
                                         "--timeout", "100"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const pid_t pid = start(args);
        const int writer = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        ::kill(pid, c.sig);
        Result r = finish(pid);
        ::close(writer);
        EXPECT_EQ(r.status, 128 + c.sig) << r.err;
        EXPECT_NE(r.err.find(c.sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"),
                  std::string::npos)
            << r.err;
    }
}

// A file over RLIMIT_FSIZE fails alone: the tool is not killed by SIGXFSZ,
// the other files are written and no temporary file stays.
TEST_F(Cli, AFileOverTheSizeLimitFailsAlone) {
    const Files files = {
        {"small.txt", "small"}, {"big.bin", std::string(300000, 'b')}, {"z/after.txt", "after"}};
    const fs::path ts = tmp_ / "sizes.ts", out = tmp_ / "out";
    writeFile(ts, streamOf(build(treeOf(files), 65536).cycle(), 1));
    pid_t pid = start({"extract", ts.string(), "-o", out.string()}, [] {
        rlimit lim{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    });
    Result x = finish(pid);
    EXPECT_EQ(x.status, 1) << x.err;
    EXPECT_NE(x.err.find("big.bin: larger than this process may write"), std::string::npos)
        << x.err;
    EXPECT_EQ(listTree(out), (Files{{"small.txt", "small"}, {"z/", ""}, {"z/after.txt", "after"}}));
}

// A directory moved out of the output folder while its files wait is not
// written into: its files fail, and nothing appears where it went.
TEST_F(Cli, ADirectoryMovedAwayIsNotWrittenInto) {
    std::string pad(400000, '\0');
    for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<char>(i * 2654435761u >> 24);
    // Breadth first: "sub" in the first module, the padding next, late.txt
    // (too large to share a module) last.
    const Files files = {{"sub/late.txt", pad.substr(0, 5000)}, {"zpad.bin", pad}};
    const fs::path ts = tmp_ / "moved.ts", out = tmp_ / "out", away = tmp_ / "away";
    const w::ObjectCarousel oc = build(treeOf(files), 4096);
    ASSERT_EQ(oc.modules.back().objects, std::vector<std::string>{"sub/late.txt"});
    writeFile(ts, streamOf(oc.cycle(), 1));
    pid_t pid = start({"extract", ts.string(), "-o", out.string(), "--rate", "2000000"});
    for (int i = 0; i < 2000 && !fs::exists(out / "sub"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(out / "sub"));
    fs::rename(out / "sub", away);
    Result x = finish(pid);
    EXPECT_EQ(x.status, 1) << x.err;
    // Two orders, each with its own one warning: the rename lands after the
    // tool made and opened "sub" (late.txt then finds its folder gone), or
    // between making "sub" and opening it (its contents are skipped).
    const std::string movedLater =
        "warning: " + (out / "sub/late.txt").string() +
        ": sub is no longer a directory in the output folder (No such file or directory); not "
        "written\n";
    const std::string movedAtOnce = "warning: " + (out / "sub").string() +
                                    ": No such file or directory; its contents are skipped\n";
    EXPECT_TRUE(x.err.find(movedLater) != std::string::npos ||
                x.err.find(movedAtOnce) != std::string::npos)
        << x.err;
    EXPECT_EQ(std::count(x.err.begin(), x.err.end(), '\n'), 2)
        << x.err;  // the warning, the failure
    EXPECT_TRUE(fs::is_empty(away));
    EXPECT_FALSE(fs::exists(out / "sub"));
}

// Standard input, a FIFO and loopback UDP each deliver a carousel and its
// stream events; a FIFO that nobody writes ends at --timeout.
TEST_F(Cli, PipesFifosAndUdpDeliverACarouselAndItsEvents) {
    const fs::path sample = fs::path(DSMCC_SOURCE_DIR) / "samples";
    const fs::path ts = sample / "hbbtv-app.ts", twice = tmp_ / "twice.ts";
    writeFile(twice, readFile(ts) + readFile(ts));
    const Files expected = listTree(sample / "hbbtv-app");

    Result piped = runWithInput({"extract", "-", "-o", (tmp_ / "piped").string()}, ts);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(listTree(tmp_ / "piped"), expected);
    Result events = runWithInput(
        {"events", "-", "dvb://1.1.1.1/events/ticker", "start", "--count", "1"}, twice);
    ASSERT_EQ(events.status, 0) << events.err;
    EXPECT_NE(events.out.find("\"name\":\"start\""), std::string::npos) << events.out;

    const fs::path fifo = tmp_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = start({"ls", fifo.string(), "dvb://1.1.1.1/", "--timeout", "10"});
    std::thread writer([&] { writeFile(fifo, readFile(twice)); });
    Result listed = finish(pid);
    writer.join();
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "events\nimages\nindex.html\njs\nstyle.css\n");
    const auto t0 = std::chrono::steady_clock::now();
    Result silent = run({"ls", fifo.string(), "dvb://1.1.1.1/", "--timeout", "1"});
    EXPECT_EQ(silent.status, 4) << silent.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // not hung

    // UDP on the loopback address: 7 packets a datagram, sent until the tool ends.
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const char* command : {"extract", "events"}) {
        SCOPED_TRACE(command);
        const int port = 40000 + (::getpid() % 10000) + (command[0] == 'e' && command[1] == 'x');
        to.sin_port = htons(static_cast<uint16_t>(port));
        const std::string url = "udp://127.0.0.1:" + std::to_string(port);
        pid = std::string(command) == "extract"
                  ? start({"extract", url, "-o", (tmp_ / "udp").string(), "--timeout", "20"})
                  : start({"events", url, "dvb://1.1.1.1/events/ticker", "start", "--count", "1",
                           "--timeout", "20"});
        const std::string bytes = readFile(ts);
        int status = 0;
        bool ended = false;
        for (int round = 0; round < 400 && !(ended = ::waitpid(pid, &status, WNOHANG) == pid);
             ++round)
            for (size_t at = 0; at < bytes.size(); at += 188 * 7) {
                const size_t n = std::min<size_t>(188 * 7, bytes.size() - at);
                ::sendto(sock, bytes.data() + at, n, 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended && WIFEXITED(status)) << "still running";
        EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(tmp_ / "stderr");
    }
    ::close(sock);
    EXPECT_EQ(listTree(tmp_ / "udp"), expected);
}

}  // namespace

namespace {

// In-process: the tool's second reading of the sections it plays. Every cut
// of a valid DII, DDB, DSI and stream descriptor section is refused without
// reading past it (the sanitizer builds check that), and the whole ones say
// what they hold.
TEST(CarouselWatch, ReadsWholeSectionsAndRefusesEveryCut) {
    w::Dii dii;
    dii.transactionId = 0x80010002;
    dii.downloadId = 1;
    dii.blockSize = 100;
    w::DiiModule m;
    m.moduleId = 7;
    m.moduleSize = 250;  // 3 blocks
    m.moduleVersion = 2;
    dii.modules.push_back(m);
    const w::Bytes diiSection = w::diiSection(dii);
    const std::vector<w::Bytes> ddbs = w::moduleDdbSections(1, 7, 2, w::Bytes(250, 0x55), 100);
    w::Dsi dsi;
    dsi.transactionId = 0x80000000;
    const w::Bytes dsiSection = w::dsiSection(dsi);
    const w::Bytes events = w::streamDescriptorSection(
        5, 3, w::streamEventDescriptor(5, 0, w::toBytes(std::string("go"))));

    for (const w::Bytes* s : {&diiSection, &ddbs[0], &dsiSection, &events}) {
        dsmcc_tool::CarouselWatch watch;
        for (size_t n = 0; n < s->size(); ++n) {
            const std::vector<uint8_t> cut(s->begin(), s->begin() + n);  // own buffer, exact size
            watch.onSection(0x200, cut.data(), cut.size());
            dsmcc_tool::StreamEventSection out;
            EXPECT_FALSE(dsmcc_tool::readStreamEventSection(cut.data(), cut.size(), out)) << n;
        }
        EXPECT_EQ(watch.novelty(), 0u);
    }

    dsmcc_tool::CarouselWatch watch;
    watch.onSection(0x200, ddbs[0].data(), ddbs[0].size());  // before its DII: not counted
    EXPECT_EQ(watch.novelty(), 0u);
    watch.onSection(0x200, dsiSection.data(), dsiSection.size());
    watch.onSection(0x200, diiSection.data(), diiSection.size());
    watch.onSection(0x200, ddbs[1].data(), ddbs[1].size());
    watch.onSection(0x200, ddbs[1].data(), ddbs[1].size());  // again: nothing new
    EXPECT_EQ(watch.novelty(), 3u);
    EXPECT_EQ(watch.missingModules(),
              std::vector<std::string>{"module 0x0007 version 2 (250 bytes): 1 of 3 blocks seen"});
    EXPECT_EQ(watch.versionText(), "DSI 0x80000000, DII 0x80010002");
    dii.transactionId = 0x80020002;  // the next version of the same DII
    const w::Bytes next = w::diiSection(dii);
    watch.onSection(0x200, next.data(), next.size());
    EXPECT_EQ(watch.generation(), 1u);

    dsmcc_tool::StreamEventSection out;
    ASSERT_TRUE(dsmcc_tool::readStreamEventSection(events.data(), events.size(), out));
    EXPECT_EQ(out.tableIdExtension, 5);
    EXPECT_EQ(out.versionByte, 0xC0 | (3 << 1) | 1);
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0].eventId, 5);
    EXPECT_EQ(out.events[0].privateData, "go");
}

}  // namespace

// The library's own budget suits a set-top box (16 MiB a carousel); the tool
// lets it hold a whole large carousel, and --memory-budget sets the limit:
// below what the carousel needs the modules beyond it never arrive and the
// extract fails instead of writing a partial tree as a success.
TEST_F(Cli, TheToolsMemoryBudgetHoldsALargeCarouselAndCanBeLowered) {
    const Files files = manyFiles(18, 1000000);  // 18 MB: above the library's default
    const fs::path ts = tmp_ / "large.ts";
    writeFile(ts, streamOf(build(treeOf(files), 1 << 20).cycle(), 1));
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool whole;
    } cases[] = {
        {"the tool's default", {}, true},
        // Each module goes once its file is written, and the input waits
        // for that: room for a few modules is enough.
        {"lowered to 4 MB, in hex", {"--memory-budget", "0x3D0900"}, true},
        {"lowered below one module", {"--memory-budget", "500000"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = tmp_ / "out";
        fs::remove_all(out);
        std::vector<std::string> args = {"extract", ts.string(), "-o", out.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result x = run(args);
        if (c.whole) {
            ASSERT_EQ(x.status, 0) << x.err;
            EXPECT_EQ(listTree(out), withDirectories(files));
        } else {
            EXPECT_NE(x.status, 0) << x.err;
            EXPECT_LT(listTree(out).size(), withDirectories(files).size());
        }
    }
    Result bad =
        run({"extract", ts.string(), "-o", (tmp_ / "o2").string(), "--memory-budget", "0"});
    EXPECT_EQ(bad.status, 2) << bad.err;
}
