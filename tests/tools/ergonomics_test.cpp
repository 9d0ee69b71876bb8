// The tool at a terminal and under Ctrl-C: a progress line on stderr only
// when stderr is a terminal, and a summary of how far a run got when SIGINT
// ends it, for every subcommand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/cli_support.h"
#include "writer/dsmcc_writer.h"

namespace {

using namespace dsmcc_cli_test;

class Ergonomics : public Cli {
  protected:
    // The tool with stderr on `errFd` (stdout to a file); its pid.
    pid_t startWithStderr(const std::vector<std::string>& args, int errFd) {
        const fs::path out = tmp_ / "stdout";
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen(out.c_str(), "w", stdout);
            ::dup2(errFd, STDERR_FILENO);
            execTool(args);
        }
        return pid;
    }
    static int exitStatus(pid_t pid) {
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    }
};

TEST_F(Ergonomics, AProgressLineOnlyOnATerminal) {
    const fs::path ts = tmp_ / "c.ts";
    // A small file at once, a module of 40 kB later: played at 400 kbit/s,
    // the second module comes most of a second after the first.
    std::string big(40000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 13);
    w::Node tree = w::directory("", {w::file("a.txt", "a"), w::file("big.bin", big)});
    tree.children[1].ownModule = true;
    writeFile(ts, carouselStream(tree));
    const std::vector<std::string> extract = {"extract", ts.string(), "-o", (tmp_ / "out").string(),
                                              "--rate",  "400000"};
    // A pseudo-terminal as stderr: the line is drawn and cleared again.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const pid_t pid = startWithStderr(extract, slave);
    ::close(slave);
    std::string terminal;
    char buffer[4096];
    for (;;) {  // until the tool has gone and closed its side
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) break;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        terminal.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(exitStatus(pid), 0);
    ::close(master);
    EXPECT_NE(terminal.find("\r"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(" read in "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("files written"), std::string::npos) << terminal;
    EXPECT_NE(terminal.rfind("\r\033[K"), std::string::npos) << terminal;

    // Into a file: no progress line.
    fs::remove_all(tmp_ / "out");
    const Result r = run(extract);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

TEST_F(Ergonomics, SigintEndsEveryCommandWithASummary) {
    // PSI, then nothing: every command waits for the carousel when SIGINT
    // comes.
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
    to.original_network_id = 1;
    const w::Bytes psi = w::makeTransportStream(to, {});
    const std::string fifo = (tmp_ / "in.fifo").string();
    struct Case {
        std::vector<std::string> args;  // FIFO first
        std::string says;
    };
    const std::vector<Case> cases = {
        // With the PSI read, the report of it; before, no report.
        {{"info"}, "interrupted by SIGINT"},
        {{"ls"}, "dsmcc: interrupted by SIGINT after "},
        {{"cat", "dvb://1.1.1.1/a.txt"}, "dsmcc: interrupted by SIGINT after "},
        {{"extract", "dvb://1.1.1.1/", "-o", (tmp_ / "x").string()}, "interrupted by SIGINT"},
        {{"events", "--pid", "0x201", "--all"}, "dsmcc: interrupted by SIGINT after "},
        {{"events", "dvb://1.1.1.1/ev", "go"}, "dsmcc: interrupted by SIGINT after "},
        {{"same", "dvb://1.1.1.1/", "dvb://1.1.1.1/a"}, "dsmcc: interrupted by SIGINT after "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {c.args[0], fifo};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        args.insert(args.end(), {"--timeout", "60"});
        const int err = ::open((tmp_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const pid_t pid = startWithStderr(args, err);
        ::close(err);
        // The open succeeds once the tool has opened its input, after it
        // took SIGINT in hand; a tool that ended first fails the case.
        int fd = -1, raw = 0;
        bool ended = false;
        for (int i = 0; i < 60000 && fd < 0 && !ended; ++i) {
            fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) {
                ended = ::waitpid(pid, &raw, WNOHANG) == pid;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ASSERT_FALSE(ended) << "ended before it opened its input, status " << raw << ": "
                            << readFile(tmp_ / "stderr");
        ASSERT_GE(fd, 0);
        ::fcntl(fd, F_SETFL, 0);  // blocking writes from here on
        ASSERT_EQ(::write(fd, psi.data(), psi.size()), static_cast<ssize_t>(psi.size()));
        ::kill(pid, SIGINT);
        EXPECT_EQ(exitStatus(pid), 130);
        ::close(fd);
        const std::string said = readFile(tmp_ / "stderr");
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

// The man page and the completion come from the option definitions: every
// option that a subcommand's --help shows is in both, and the completion
// offers what bash would complete.
TEST_F(Ergonomics, ManPageAndCompletionSayEveryOption) {
    const Result man = run({"--write-man-page", "-"});
    ASSERT_EQ(man.status, 0) << man.err;
    const fs::path script = tmp_ / "completion.bash";
    ASSERT_EQ(run({"--write-bash-completion", script.string()}).status, 0);
    const std::string completion = readFile(script);
    EXPECT_NE(man.out.find(".SH EXIT STATUS"), std::string::npos);
    EXPECT_EQ(run({"--help"}).out.find("write-man-page"), std::string::npos);  // hidden
    for (const char* sub : {"info", "ls", "cat", "extract", "events", "same", "make"}) {
        SCOPED_TRACE(sub);
        EXPECT_NE(man.out.find(std::string(".SS ") + sub), std::string::npos);
        const std::string help = run({sub, "--help"}).out;
        size_t options = 0;
        for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
            size_t end = at + 2;
            while (end < help.size() &&
                   (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
                ++end;
            const std::string option = help.substr(at, end - at);
            if (option.size() <= 2 || (at > 0 && help[at - 1] != ' ' && help[at - 1] != ','))
                continue;
            std::string roff;
            for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(man.out.find(roff), std::string::npos) << option;
            EXPECT_NE(completion.find(" " + option), std::string::npos) << option;
            ++options;
        }
        EXPECT_GT(options, 1u);
    }
    // What bash offers at a few places of a command line.
    auto complete = [&](const std::string& words, int cword) {
        const std::string cmd =
            "bash -c " +
            quote("source " + quote(script.string()) + "; COMP_WORDS=(" + words +
                  "); COMP_CWORD=" + std::to_string(cword) + "; _dsmcc; echo \"${COMPREPLY[*]}\"") +
            " > " + quote((tmp_ / "offered").string());
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return readFile(tmp_ / "offered");
    };
    EXPECT_EQ(complete("dsmcc ex", 1), "extract\n");
    EXPECT_EQ(complete("dsmcc info x.ts --wa", 3), "--watch\n");
    EXPECT_NE(complete("dsmcc make d --", 3).find("--carousel-bitrate"), std::string::npos);
    writeFile(tmp_ / "made-here.ts", "");
    EXPECT_EQ(complete("dsmcc make d -o " + quote((tmp_ / "made-").string()), 4),
              (tmp_ / "made-here.ts").string() + "\n");
    EXPECT_EQ(complete("dsmcc info x.ts --timeout ''", 4), "\n");  // a number: nothing offered
}

}  // namespace
