// End-to-end tests of the dsmcc tool, run as a subprocess.
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tests/support/streams.h"
#include "tests/tools/cli_support.h"
#include "tools/session.h"
#include "writer/dsmcc_writer.h"

namespace fs = std::filesystem;
namespace w = dsmcc_writer;

namespace {

using namespace dsmcc_cli_test;

TEST_F(Cli, MakeThenExtractGivesTheTreeBackByteForByte) {
    const fs::path tree = makeTree();
    struct Variant {
        const char* name;
        std::vector<std::string> makeArgs;
        std::string url;
    };
    const std::vector<Variant> variants = {
        {"defaults", {}, ""},
        {"compressed, small blocks and modules",
         {"--compress", "--block-size", "1000", "--module-size", "4096"},
         ""},
        {"other ids",
         {"--service-id", "0x77", "--pid", "0x1234", "--tag", "0x42", "--carousel-id", "9"},
         "dvb://1.1.77.42/"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const fs::path ts = tmp_ / "made.ts", out = tmp_ / "out";
        fs::remove_all(out);
        std::vector<std::string> make = {"make", tree.string(), "-o", ts.string()};
        make.insert(make.end(), v.makeArgs.begin(), v.makeArgs.end());
        Result m = run(make);
        ASSERT_EQ(m.status, 0) << m.err;
        std::vector<std::string> extract = {"extract", ts.string(), "-o", out.string(),
                                            "--loop",  "--timeout", "30"};
        if (!v.url.empty()) extract.insert(extract.begin() + 2, v.url);
        Result x = run(extract);
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_NE(x.out.find("6 files"), std::string::npos) << x.out;
        EXPECT_EQ(listTree(out), listTree(tree));
    }
}

TEST_F(Cli, InfoLsCatSame) {
    const fs::path tree = makeTree(), ts = tmp_ / "made.ts";
    ASSERT_EQ(run({"make", tree.string(), "-o", ts.string(), "--service-id", "0x2b", "--tag",
                   "0x17", "--carousel-id", "12"})
                  .status,
              0);
    Result info = run({"info", ts.string(), "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\"dvb://1.1.2b.17/\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"data_broadcast_id\": 291"), std::string::npos)
        << info.out;  // 0x0123
    EXPECT_NE(info.out.find("\"carousel_id\": 12"), std::string::npos) << info.out;

    Result ls = run({"ls", ts.string(), "dvb://1.1.2b.17/media", "--loop"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.out, "big.bin\ndeep\n");

    Result cat =
        run({"cat", ts.string(), "dvb://1.1.2b.17/media/deep/er/a b?c=d.txt", "-v", "--loop"});
    ASSERT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "odd name\n");

    Result missing =
        run({"cat", ts.string(), "dvb://1.1.2b.17/nothing.txt", "--loop", "--timeout", "10"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;

    Result notDir = run({"ls", ts.string(), "dvb://1.1.2b.17/index.html", "--loop"});
    EXPECT_EQ(notDir.status, 3);
    EXPECT_NE(notDir.err.find("not a directory"), std::string::npos);

    Result same =
        run({"same", ts.string(), "dvb://1.1.2b.17/index.html", "dvb://1.1.2b.17/js/app.js"});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "true\n");
    Result other = run({"same", ts.string(), "dvb://1.1.2b.17/index.html", "dvb://1.1.2b.18/x"});
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "false\n");

    EXPECT_EQ(run({"ls", "/nonexistent.ts", "dvb://1.1.1.1/"}).status, 1);
    EXPECT_NE(run({"extract"}).status, 0);  // usage error
}

// Damaged copies: each must still extract completely with --loop, since every
// block arrives intact in some pass.
TEST_F(Cli, DamagedStreamsCompleteWithLoop) {
    const fs::path tree = makeTree(), ts = tmp_ / "made.ts";
    ASSERT_EQ(run({"make", tree.string(), "-o", ts.string(), "--repetitions", "2", "--block-size",
                   "2000"})
                  .status,
              0);
    const std::string clean = readFile(ts);
    ASSERT_EQ(clean.size() % 188, 0u);
    const size_t packets = clean.size() / 188;
    auto pid = [&](size_t i) {
        return ((clean[i * 188 + 1] & 0x1F) << 8) | static_cast<uint8_t>(clean[i * 188 + 2]);
    };

    std::map<std::string, std::string> damaged;
    {
        std::string s;  // every 5th carousel packet of the first half lost
        size_t n = 0;
        for (size_t i = 0; i < packets; ++i) {
            if (i < packets / 2 && pid(i) == 0x200 && ++n % 5 == 0) continue;
            s.append(clean, i * 188, 188);
        }
        damaged["lost packets"] = s;
    }
    {
        std::string s = clean;  // one byte flipped in a section of each of the first packets
        size_t n = 0;
        for (size_t i = 0; i < packets / 2 && n < 40; ++i)
            if (pid(i) == 0x200 && i % 3 == 0) {
                s[i * 188 + 100] ^= 0x5A;
                ++n;
            }
        damaged["corrupt sections"] = s;
    }
    damaged["truncated"] = clean.substr(0, clean.size() * 3 / 4 + 77);
    {
        std::string s = clean;  // bytes lost in the middle of packets: sync must be found again
        s.erase(s.size() / 3, 100);
        s.erase(s.size() / 4, 33);
        damaged["lost bytes"] = s;
    }
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.first);
        const fs::path bad = tmp_ / "bad.ts", out = tmp_ / "out";
        fs::remove_all(out);
        writeFile(bad, d.second);
        Result x = run({"extract", bad.string(), "-o", out.string(), "--loop", "--timeout", "30"});
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(listTree(out), listTree(tree));
    }
    // Played once, the truncated stream is incomplete: a clear failure.
    const fs::path bad = tmp_ / "bad.ts";
    writeFile(bad, clean.substr(0, 188 * 40));
    Result x = run({"extract", bad.string(), "-o", (tmp_ / "out2").string(), "--timeout", "10"});
    EXPECT_EQ(x.status, 4);
    EXPECT_NE(x.err.find("incomplete"), std::string::npos) << x.err;
}

// A carousel whose bindings hold names that must never become paths, and
// entries already in DIR that lead elsewhere (a symbolic link, a hard link, a
// FIFO, a symbolic link to a directory) or stand in the way (a directory
// where the carousel has a file): nothing outside DIR changes, nothing hangs.
TEST_F(Cli, UnsafeNamesNeverLeaveTheDirectory) {
    w::Node root = w::directory(
        "", {w::file("ok.txt", std::string("fine\n")), w::file("..", std::string("up\n")),
             w::file(".", std::string("dot\n")), w::file("a/b", std::string("slash\n")),
             w::file("", std::string("empty\n")),
             w::directory("sub", {w::file("..", std::string("up2\n")),
                                  w::file("inner.txt", std::string("in\n"))}),
             w::file("link", std::string("through a link\n")),
             w::file("hard", std::string("over a hard link\n")),
             w::file("fifo", std::string("over a FIFO\n")),
             w::directory("linkdir", {w::file("pwn", std::string("through a directory link\n"))}),
             w::file("indir", std::string("a file where a directory is\n")),
             // Control bytes: a TAB and LF would forge a line of the manifest.
             w::file("x\t4\t0000\nforged", std::string("forge\n")),
             w::directory("d\x7F", {w::file("in.txt", std::string("below a DEL\n"))})});
    const fs::path ts = tmp_ / "unsafe.ts", box = tmp_ / "box", out = box / "out",
                   outside = box / "outside", outsideDir = box / "outsidedir";
    writeFile(ts, carouselStream(root));
    fs::create_directories(out / "indir");
    fs::create_directories(outsideDir);
    writeFile(outside, "untouched");
    fs::create_symlink(outside, out / "link");
    fs::create_hard_link(outside, out / "hard");
    ASSERT_EQ(mkfifo((out / "fifo").c_str(), 0644), 0);
    fs::create_directory_symlink(outsideDir, out / "linkdir");

    const fs::path manifest = tmp_ / "manifest.txt";
    Result x = run({"extract", ts.string(), "-o", out.string(), "--force", "--loop", "--timeout",
                    "20", "--manifest", manifest.string()});
    EXPECT_EQ(x.status, 1);
    EXPECT_NE(x.err.find("unsafe name '..'"), std::string::npos) << x.err;
    EXPECT_NE(x.err.find("unsafe name 'x\\x094\\x090000\\x0Aforged'"), std::string::npos) << x.err;
    EXPECT_NE(x.err.find("unsafe name 'd\\x7F'"), std::string::npos) << x.err;
    // Every manifest line is path, size and digest of an object written.
    std::istringstream lines(readFile(manifest));
    std::vector<std::string> paths;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << line;
        paths.push_back(line.substr(0, line.find('\t')));
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"fifo", "hard", "link", "ok.txt", "sub/",
                                               "sub/inner.txt"}));
    EXPECT_NE(x.err.find("unsafe name 'a/b'"), std::string::npos) << x.err;
    EXPECT_NE(x.err.find("linkdir: is a symbolic link; its contents are skipped"),
              std::string::npos)
        << x.err;
    EXPECT_NE(x.err.find("indir: a directory of that name is in the way; not written"),
              std::string::npos)
        << x.err;
    EXPECT_EQ(readFile(outside), "untouched");
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
    EXPECT_TRUE(fs::is_empty(outsideDir));
    EXPECT_EQ(readFile(out / "ok.txt"), "fine\n");
    EXPECT_EQ(readFile(out / "sub" / "inner.txt"), "in\n");
    // The entries that were in the way are replaced, not written through
    // (and a FIFO left in place is not opened here either).
    auto regular = [&](const char* name) {
        return fs::is_regular_file(fs::symlink_status(out / name)) ? readFile(out / name)
                                                                   : std::string("(not a file)");
    };
    EXPECT_EQ(regular("link"), "through a link\n");
    EXPECT_EQ(regular("hard"), "over a hard link\n");
    EXPECT_EQ(regular("fifo"), "over a FIFO\n");
    EXPECT_TRUE(fs::is_symlink(out / "linkdir"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "indir")));
    EXPECT_EQ(entriesBelow(box),
              (std::vector<std::string>{"out", "out/fifo", "out/hard", "out/indir", "out/link",
                                        "out/linkdir", "out/ok.txt", "out/sub", "out/sub/inner.txt",
                                        "outside", "outsidedir"}));
}

// What the library cannot answer exactly is refused, never answered wrongly:
// a name listed twice in one directory (two bindings of one name, or a name
// holding "," next to its tail), and object paths over 255 bytes, which the
// library would cut to a prefix naming another object.
TEST_F(Cli, AmbiguousNamesAndLongPathsAreRefused) {
    const std::string dir(200, 'A'), exact(54, 'B'), longer(60, 'B');  // 200+1+54 = 255
    w::Node root = w::directory(
        "", {w::file("ok.txt", std::string("fine\n")), w::file("a,b", std::string("comma\n")),
             w::file("b", std::string("bee\n")),
             w::directory("dup", {w::file("in", std::string("in\n"))}),
             w::file("dup", std::string("twin\n")),
             w::directory(dir, {w::file(exact, std::string("at the limit\n")),
                                w::file(longer, std::string("over the limit\n"))})});
    const fs::path ts = tmp_ / "names.ts", out = tmp_ / "out";
    writeFile(ts, carouselStream(root));

    Result x = run({"extract", ts.string(), "-o", out.string(), "--loop", "--timeout", "20"});
    EXPECT_EQ(x.status, 1);
    EXPECT_NE(x.err.find("skipping 'b' in the root: the name is listed 2 times"), std::string::npos)
        << x.err;
    EXPECT_NE(x.err.find("skipping 'dup' in the root: the name is listed 2 times"),
              std::string::npos)
        << x.err;
    EXPECT_NE(x.err.find(dir + "/" + longer + ": object path longer than 255 bytes"),
              std::string::npos)
        << x.err;
    std::map<std::string, std::string> expected = {
        {"ok.txt", "fine\n"}, {dir + "/", ""}, {dir + "/" + exact, "at the limit\n"}};
    EXPECT_EQ(listTree(out), expected);

    const std::string base = "dvb://1.1.1.1/" + dir + "/";
    Result atLimit = run({"cat", ts.string(), base + exact, "--loop", "--timeout", "20"});
    EXPECT_EQ(atLimit.status, 0) << atLimit.err;
    EXPECT_EQ(atLimit.out, "at the limit\n");
    for (const char* command : {"cat", "ls"}) {
        SCOPED_TRACE(command);
        Result r = run({command, ts.string(), base + longer, "--loop", "--timeout", "20"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("object path longer than 255 bytes"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Usage errors and numbers out of range: exit status 2 and one line
// "dsmcc: ..." on stderr, before any playback; --help answers 0.
TEST_F(Cli, UsageErrorsAreOneLineAndExitTwo) {
    const fs::path tree = makeTree(), ts = tmp_ / "made.ts";
    ASSERT_EQ(run({"make", tree.string(), "-o", ts.string()}).status, 0);
    writeFile(tmp_ / "bigtree" / "big.bin", std::string(70000, 'x'));
    const std::string t = ts.string(), root = "dvb://1.1.1.1/";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"extract"}, "FILE is required"},
        {{"ls", t, root, "--bogus"}, "--bogus"},
        {{"ls", t, "notaurl", "--loop"}, "not a dvb:// URL"},
        {{"cat", t, "dvb://1.1.1/index.html", "--loop"}, "not a dvb:// URL"},
        {{"cat", t, "http://1.1.1.1/index.html", "--loop"}, "not a dvb:// URL"},
        {{"extract", t, "dvb://1.1.1.x/", "-o", (tmp_ / "o").string(), "--loop"},
         "not a dvb:// URL"},
        {{"events", t, "notaurl", "start", "--loop"}, "not a dvb:// URL"},
        {{"same", t, "notaurl", root}, "not a dvb:// URL"},
        {{"ls", t, root, "--loop", "--timeout", "nan"}, "--timeout"},
        {{"ls", t, root, "--loop", "--timeout", "inf"}, "--timeout"},
        {{"ls", t, root, "--loop", "--timeout", "-1"}, "--timeout"},
        {{"ls", t, root, "--loop", "--timeout", "0"}, "--timeout"},
        {{"ls", t, root, "--loop", "--timeout", "1e12"}, "--timeout"},
        {{"ls", t, root, "--loop", "--rate", "0"}, "--rate"},
        {{"ls", t, root, "--loop", "--rate", "-5"}, "--rate"},
        {{"ls", t, "--pid", "0x200", "--tag", "300", "--loop"}, "--tag"},
        {{"ls", t, "--pid", "0x200", "--carousel-id", "0x100000000", "--loop"}, "--carousel-id"},
        {{"ls", t, "--pid", "0x200", "--carousel-id", "-1", "--loop"}, "--carousel-id"},
        {{"make", tree.string(), "-o", (tmp_ / "m.ts").string(), "--module-size", "0"},
         "--module-size"},
        {{"make", tree.string(), "-o", (tmp_ / "m.ts").string(), "--block-size", "0"},
         "--block-size"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("dsmcc: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // What the writer cannot encode is a failure of its own (status 1).
    Result tooMany = run(
        {"make", (tmp_ / "bigtree").string(), "-o", (tmp_ / "m.ts").string(), "--block-size", "1"});
    EXPECT_EQ(tooMany.status, 1);
    EXPECT_EQ(tooMany.err.rfind("dsmcc: make: ", 0), 0u) << tooMany.err;
    Result noFile = run({"extract", "/nonexistent.ts", root, "-o", (tmp_ / "never").string()});
    EXPECT_EQ(noFile.status, 1);
    EXPECT_NE(noFile.err.find("No such file"), std::string::npos) << noFile.err;
    EXPECT_FALSE(fs::exists(tmp_ / "never"));  // DIR is not made when FILE cannot be read
    // Every help text ends with the exit statuses, once.
    for (const std::vector<std::string>& help :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"extract", "--help"},
          std::vector<std::string>{"ls", "--help"}, std::vector<std::string>{"events", "--help"}}) {
        SCOPED_TRACE(help.front());
        Result r = run(help);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
        const size_t exit = r.out.find("Exit status:");
        EXPECT_NE(exit, std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Exit status:", exit + 1), std::string::npos) << r.out;
    }
}

// The command line as users expect it: the subcommands listed, --version,
// --pid anywhere, "dir/" as "dir", a URL without its final slash as the
// root, numbers in decimal or 0x hex, and one exit status per outcome.
TEST_F(Cli, CommandLineAsUsersExpectIt) {
    const fs::path tree = makeTree(), ts = tmp_ / "made.ts";
    ASSERT_EQ(run({"make", tree.string(), "-o", ts.string(), "--tag", "010", "--pid", "0x200",
                   "--manifest",
                   (fs::path(DSMCC_SOURCE_DIR) / "samples/hbbtv-app.manifest.json").string()})
                  .status,
              0);
    const std::string t = ts.string(), root = "dvb://1.1.1.a/";  // --tag 010 is ten
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, args.empty() ? 2 : 0);
        const std::string text = r.out + r.err;
        for (const char* sub : {"info", "ls", "cat", "extract", "events", "same", "make"})
            EXPECT_NE(text.find("\n  " + std::string(sub) + " "), std::string::npos) << sub << text;
        EXPECT_NE(text.find("Exit status: 0"), std::string::npos) << text;
    }
    Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out,
              "dsmcc " DSMCC_VERSION_STRING " (library " + std::string(dsmcc_version()) + ")\n");

    const std::string rootNames = "events\nindex.html\njs\nmedia\nstyle.css\nempty.txt\n";
    Result ls = run({"ls", t, root});
    ASSERT_EQ(ls.status, 0) << ls.err;
    for (const std::vector<std::string>& same :
         {std::vector<std::string>{"ls", t, "dvb://1.1.1.a"},
          std::vector<std::string>{"ls", "--pid", "0x200", t},
          std::vector<std::string>{"ls", t, "--pid", "512"}}) {
        Result r = run(same);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, ls.out);
    }
    Result media = run({"ls", t, root + "media"});
    ASSERT_EQ(media.status, 0) << media.err;
    EXPECT_EQ(media.out, "big.bin\ndeep\n");
    EXPECT_EQ(run({"ls", t, root + "media/"}).out, media.out);

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"ls", t, root, "--rate", "1e3"}, 2, "decimal or 0x-prefixed hexadecimal"},
        {{"ls", t, "--pid", "0x2000"}, 2, "at most 8190 (0x1FFE)"},
        {{"cat", t, root + "nothing.txt"}, 3, "no such object"},
        {{"ls", t, root + "index.html"}, 3, "not a directory"},
        {{"events", t, root + "events/ticker", "start", "nosuch"}, 3, "no event named 'nosuch'"},
        {{"events", t, root + "index.html", "start"}, 3, "not a stream-event object"},
        {{"extract", t, root + "index.html", "-o", (tmp_ / "x").string()}, 3, "not a directory"},
        {{"cat", (tmp_ / "short.ts").string(), root + "index.html"}, 4, "incomplete: "},
    };
    writeFile(tmp_ / "short.ts", readFile(ts).substr(0, 188 * 3));
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// In-process: a session whose file cannot be opened leaves the library
// stopped (dsmcc_get_file answers 1 only when it is not started).
TEST(Session, AFileThatCannotBeOpenedLeavesTheLibraryStopped) {
    dsmcc_tool::CommonOptions o;
    o.file = "/nonexistent/stream.ts";
    EXPECT_THROW(dsmcc_tool::Session session(o), dsmcc_tool::Failure);
    EXPECT_EQ(dsmcc_get_file("dvb://1.1.1.1/", reinterpret_cast<void*>(1)), 1);
}

TEST_F(Cli, SampleAndItsStreamEvents) {
    const fs::path sample = fs::path(DSMCC_SOURCE_DIR) / "samples";
    const fs::path out = tmp_ / "out";
    Result x = run({"extract", (sample / "hbbtv-app.ts").string(), "-o", out.string(), "--loop"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(listTree(out), listTree(sample / "hbbtv-app"));
    Result e = run({"events", (sample / "hbbtv-app.ts").string(), "dvb://1.1.1.1/events/ticker",
                    "start", "news", "--count", "2", "--loop", "--timeout", "20"});
    ASSERT_EQ(e.status, 0) << e.err;
    // Each line also says the event id, the section's version byte and the
    // packet of the input it ended in.
    const std::string first = e.out.substr(0, e.out.find('\n'));
    for (const char* field :
         {"\"data\":\"4170706C69636174696F6E2073746172746564\"", "\"event_id\":1",
          "\"name\":\"start\"", "\"status\":\"trigger\"", "\"text\":\"Application started\"",
          "\"pid\":513", "\"version_byte\":195", "\"packet\":"})
        EXPECT_NE(first.find(field), std::string::npos) << field << " in " << first;
    EXPECT_NE(e.out.find("\"name\":\"news\""), std::string::npos) << e.out;
}

// ---------------------------------------------------------------------------
// Real captures.

fs::path streams() { return fs::path(DSMCC_STREAMS_DIR); }

// The expected listing: path -> "size\tsha256" ("<ste>" for stream-event objects).
std::map<std::string, std::string> expectedListing(const fs::path& filesTxt) {
    std::map<std::string, std::string> out;
    std::ifstream in(filesTxt);
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string rest = line.substr(tab + 1);
        if (rest == "<ste>") continue;  // stream-event objects are not written as files
        out[line.substr(0, tab)] = rest;
    }
    return out;
}

std::map<std::string, std::string> actualListing(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& kv : listTree(root))
        out[kv.first] = std::to_string(kv.second.size()) + "\t" + sha256Hex(kv.second);
    return out;
}

// The lines of a text, sorted.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One pass and no flag: extract writes every listed file, --manifest gives
// the listing itself, and ls -R -l the same paths, kinds and sizes.
TEST_F(Cli, RealCarouselsMatchTheirListings) {
    REQUIRE_STREAM("hbbtv-stream-events.ts");
    REQUIRE_STREAM("mhp-tutorial.ts");
    // The MHP capture holds one cycle that begins with blocks of modules its
    // DII (later in the cycle) announces: a second pass brings those.
    const std::pair<const char*, double> captures[] = {{"hbbtv-stream-events", 1.0},
                                                       {"mhp-tutorial", 2.0}};
    for (const auto& capture : captures) {
        const char* name = capture.first;
        SCOPED_TRACE(name);
        const fs::path ts = streams() / (std::string(name) + ".ts");
        const fs::path out = tmp_ / name, manifest = tmp_ / "manifest.txt";
        const fs::path listing = streams() / (std::string(name) + ".files.txt");
        Result x = run(
            {"extract", ts.string(), "-o", out.string(), "--manifest", manifest.string(), "-v"});
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_GT(passesOf(x.err), 0.0) << x.err;
        EXPECT_LE(passesOf(x.err), capture.second) << x.err;
        EXPECT_EQ(actualListing(out), expectedListing(listing));
        EXPECT_EQ(sortedLines(readFile(manifest)), sortedLines(readFile(listing)));

        Result ls = run({"ls", ts.string(), "-R", "-l"});
        ASSERT_EQ(ls.status, 0) << ls.err;
        std::string fromLs;  // as path, tab, size (or <ste>)
        std::istringstream in(ls.out);
        for (std::string kind, path; in >> kind;) {
            size_t size = 0;
            in >> size >> path;
            fromLs += path + "\t" + (kind == "ste" ? "<ste>" : std::to_string(size)) + "\n";
        }
        std::string expected;
        for (const std::string& line : sortedLines(readFile(listing))) {
            const size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
            expected += line.substr(0, tab2) + "\n";
        }
        EXPECT_EQ(sortedLines(fromLs), sortedLines(expected));
    }
}

// The data and text of each expected event of one event id, in order.
std::vector<std::string> expectedEvents(const fs::path& jsonl, int eventId) {
    std::vector<std::string> out;
    std::ifstream in(jsonl);
    std::string line;
    const std::string id = "\"event_id\": " + std::to_string(eventId) + ",";
    while (std::getline(in, line)) {
        if (line.find(id) == std::string::npos) continue;
        size_t d = line.find("\"data\": \"");
        size_t e = line.find('"', d + 9);
        out.push_back(line.substr(d + 9, e - d - 9));
    }
    return out;
}

std::vector<std::string> printedData(const std::string& out) {
    std::vector<std::string> data;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t d = line.find("\"data\":\"");
        if (d == std::string::npos || line.find("\"status\":\"trigger\"") == std::string::npos)
            continue;
        data.push_back(line.substr(d + 8, line.find('"', d + 8) - d - 8));
    }
    return data;
}

TEST_F(Cli, RealStreamEventsMatchTheirListings) {
    REQUIRE_STREAM("hbbtv-stream-events.ts");
    REQUIRE_STREAM("stream-events-only.ts");
    const auto expected = expectedEvents(streams() / "hbbtv-stream-events.events.jsonl", 1);
    Result r =
        run({"events", (streams() / "hbbtv-stream-events.ts").string(), "dvb://1.1.2b.17/sevent",
             "testevent", "--count", std::to_string(expected.size()), "--timeout", "30"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(printedData(r.out), expected);
    EXPECT_NE(r.out.find("\"text\":\"Hello HbbTV\""), std::string::npos) << r.out;

    // No PSI at all: a made-up service lists the PID; one subscription per
    // event id, and --id repeated gives each its own name.
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        const auto want = expectedEvents(streams() / "stream-events-only.events.jsonl", id);
        Result s = run({"events", (streams() / "stream-events-only.ts").string(), "--pid", "0x0FA2",
                        "--id", "1", "0x10", std::to_string(id), "ev", "--timeout", "20"});
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(printedData(s.out), want);
    }
    Result both = run({"events", (streams() / "stream-events-only.ts").string(), "--id", "1", "16",
                       "1", "one", "--pid", "4002", "--id", "1", "0x10", "2", "two"});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("\"event_id\":1,\"name\":\"one\""), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("\"event_id\":2,\"name\":\"two\""), std::string::npos) << both.out;
}

// In-process: a session reads nothing before the command first waits for an
// event, so a subscription made after the first one misses no section. The
// test waits, after the first subscription, until the player is either held
// or done with the whole file: a session that played at once would have let
// every section of event 2 go by.
TEST_F(Cli, SubscriptionsMadeBeforeTheFirstWaitMissNothing) {
    REQUIRE_STREAM("stream-events-only.ts");
    dsmcc_tool::CommonOptions o;
    o.file = (streams() / "stream-events-only.ts").string();
    o.pids = {"4002"};
    o.tag = 0x10;
    o.carouselId = 0;
    o.timeout = 30;
    dsmcc_tool::Session session(o, 1);
    void* const h = reinterpret_cast<void*>(1);
    dsmcc_xml_stream_event_subscribe("one", 1, 1, 0x10, nullptr, h, h);
    while (!session.player().holding() && !session.player().finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dsmcc_xml_stream_event_subscribe("two", 2, 1, 0x10, nullptr, h, h);
    std::map<std::string, std::vector<std::string>> seen;
    dsmcc_host::Event e;
    dsmcc_tool::Session::Next n;
    while ((n = session.next(e)) == dsmcc_tool::Session::Next::Event)
        if (e.type == DSMCC_EVENT_STREAM_EVENT) seen[e.name].push_back(e.data);
    EXPECT_EQ(n, dsmcc_tool::Session::Next::Ended);
    const auto one = expectedEvents(streams() / "stream-events-only.events.jsonl", 1);
    const auto two = expectedEvents(streams() / "stream-events-only.events.jsonl", 2);
    ASSERT_FALSE(two.empty());
    EXPECT_EQ(seen["one"], one);
    EXPECT_EQ(seen["two"], two);
}

TEST_F(Cli, PidWithoutPsiAndPartialCapture) {
    REQUIRE_STREAM("hbbtv-stream-events.ts");
    REQUIRE_STREAM("rai-mux-partial.ts");
    // The carousel PID alone: tag and carousel id come from the first DSI.
    Result ls =
        run({"ls", (streams() / "hbbtv-stream-events.ts").string(), "--pid", "0x138E", "--loop"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    EXPECT_EQ(ls.out, "base.css\nbase.js\nindex.html\nlogo.png\nsevent\n");

    const fs::path rai = streams() / "rai-mux-partial.ts";
    Result x = run({"extract", rai.string(), "-o", (tmp_ / "rai").string(), "--timeout", "5"});
    EXPECT_EQ(x.status, 4);
    EXPECT_NE(x.err.find("incomplete"), std::string::npos) << x.err;
    EXPECT_EQ(std::count(x.err.begin(), x.err.end(), '\n'), 1) << x.err;
    Result loop =
        run({"extract", rai.string(), "-o", (tmp_ / "rai2").string(), "--loop", "--timeout", "3"});
    EXPECT_EQ(loop.status, 4);
    EXPECT_NE(loop.err.find("incomplete"), std::string::npos) << loop.err;

    // Seven services share the carousels: the same-carousel test says so.
    Result same = run({"same", rai.string(), "dvb://13e.4800.d49.29/", "dvb://13e.4800.d4a.29/"});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "true\n");
    Result differ = run({"same", rai.string(), "dvb://13e.4800.d49.29/", "dvb://13e.4800.d49.2a/"});
    ASSERT_EQ(differ.status, 0) << differ.err;
    EXPECT_EQ(differ.out, "false\n");
}

}  // namespace
