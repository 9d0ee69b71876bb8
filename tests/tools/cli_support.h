// cli_support.h - running the dsmcc tool as a user runs it (a subprocess),
// and what the tests compare its output with.
#ifndef DSMCC_TESTS_TOOLS_CLI_SUPPORT_H
#define DSMCC_TESTS_TOOLS_CLI_SUPPORT_H

#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "writer/dsmcc_writer.h"

// Set in cross builds: the emulator (and its arguments) that runs the tool.
#ifndef DSMCC_TOOL_EMULATOR
#define DSMCC_TOOL_EMULATOR ""
#endif

namespace dsmcc_cli_test {

namespace fs = std::filesystem;
namespace w = dsmcc_writer;

struct Result {
    int status = -1;
    std::string out, err;
};

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class Cli : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dsmcc-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = tmpl;
    }
    void TearDown() override { fs::remove_all(tmp_); }

    // Runs the tool with the arguments (each quoted); stdout and stderr apart.
    // A run that hangs is killed (status 124), so that the test fails.
    Result run(const std::vector<std::string>& args) { return runRedirected(args, ""); }

    // As run, with standard input from `inputFile`.
    Result runWithInput(const std::vector<std::string>& args, const fs::path& inputFile) {
        return runRedirected(args, " <" + quote(inputFile.string()));
    }

    // run and runWithInput: `input` is the shell's redirection of standard
    // input, or empty.
    Result runRedirected(const std::vector<std::string>& args, const std::string& input) {
        std::string cmd = "timeout -k 5 120 " DSMCC_TOOL_EMULATOR + quote(DSMCC_TOOL);
        for (const std::string& a : args) cmd += " " + quote(a);
        const fs::path out = tmp_ / "stdout", err = tmp_ / "stderr";
        cmd += input + " >" + quote(out.string()) + " 2>" + quote(err.string());
        Result r;
        int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = readFile(out);
        r.err = readFile(err);
        return r;
    }

    // In a forked child: replaces it with the tool and args (exit 127 when
    // that fails). In a cross build the emulator's words come first; exec
    // puts the emulator in the child's place, so signals and limits reach
    // the process that runs the tool.
    [[noreturn]] static void execTool(const std::vector<std::string>& args) {
        std::vector<std::string> argv;
        std::istringstream emulator(DSMCC_TOOL_EMULATOR);
        for (std::string word; emulator >> word;) argv.push_back(word);
        argv.push_back(DSMCC_TOOL);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }

    // Starts the tool in the background, with `inChild` run in the child
    // before exec (to set resource limits); finish() waits for it. Without
    // the emulator of a cross build only.
    pid_t start(const std::vector<std::string>& args, void (*inChild)() = nullptr) {
        const fs::path out = tmp_ / "stdout", err = tmp_ / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (inChild) inChild();
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            execTool(args);
        }
        return pid;
    }
    // status: the exit status, or -signal when a signal ended the tool.
    Result finish(pid_t pid) {
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        Result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        r.out = readFile(tmp_ / "stdout");
        r.err = readFile(tmp_ / "stderr");
        return r;
    }

    // A tree with nested folders, an empty file, a binary file larger than a
    // module, and names with spaces, '?' and '='.
    fs::path makeTree() {
        fs::path root = tmp_ / "tree";
        writeFile(root / "index.html", "<html><body>hello</body></html>\n");
        writeFile(root / "style.css", "body { color: red; }\n");
        writeFile(root / "empty.txt", "");
        std::string big(150000, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        writeFile(root / "media" / "big.bin", big);
        writeFile(root / "media" / "deep" / "er" / "a b?c=d.txt", "odd name\n");
        writeFile(root / "js" / "app.js", "var x = 1;\n");
        return root;
    }

    fs::path tmp_;
};

// Every file and directory below root: relative path -> content ("/" suffix for directories).
inline std::map<std::string, std::string> listTree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_directory())
            out[rel + "/"] = "";
        else
            out[rel] = readFile(it->path());
    }
    return out;
}

inline std::string sha256Hex(const std::string& data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t*>(data.data()));
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof d, d);
    char hex[3];
    std::string s;
    for (uint8_t b : d) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        s += hex;
    }
    return s;
}

// The bytes of a transport stream carrying root as an object carousel
// (service 1, PID 0x200, component tag 1: dvb://1.1.1.1/).
inline std::string carouselStream(const w::Node& root) {
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 1;
    w::ObjectCarousel oc = w::buildObjectCarousel(root, co);
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
    to.repetitions = 2;
    const w::Bytes bytes = w::makeTransportStream(to, {w::TsStream{0x200, oc.cycle()}});
    return std::string(bytes.begin(), bytes.end());
}

// How much of the file extract -v says it played: "(1 pass)", "(2 passes)",
// "(0.26 passes)"; 0 when it does not say.
inline double passesOf(const std::string& verbose) {
    size_t at = verbose.find(" passes)");
    if (at == std::string::npos) at = verbose.find(" pass)");
    if (at == std::string::npos) return 0;
    const size_t open = verbose.rfind('(', at);
    return std::stod(verbose.substr(open + 1, at - open - 1));
}

// Every entry below dir, relative, sorted; symbolic links are not followed.
inline std::vector<std::string> entriesBelow(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it)
        names.push_back(it->path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dsmcc_cli_test

#endif  // DSMCC_TESTS_TOOLS_CLI_SUPPORT_H
