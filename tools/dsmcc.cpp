// dsmcc.cpp - the `dsmcc` command-line tool: object carousels and stream
// events of a transport-stream file, read through the library's public C
// interface exactly as a browser reads them, over the reference host. Each
// subcommand lives in its own cmd_<name>.cpp.
#include "dsmcc/dsmcc.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/manual.h"
#include "tools/output.h"
#include "tools/session.h"

namespace dsmcc_tool {

namespace {

constexpr const char* kExitStatuses =
    "Exit status: 0 done; 1 failed (input or output unreadable, objects not written); 2 usage "
    "error; 3 no such object or event (or not of the kind asked for); 4 incomplete (the input "
    "ended or the time limit passed first); 130/143 interrupted by SIGINT/SIGTERM (stderr says "
    "how far the run got).";

void printVersion() {
    std::printf("dsmcc %s (library %s)\n", DSMCC_VERSION_STRING, dsmcc_version());
}

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{"DSM-CC object carousels and stream events of MPEG-2 transport-stream files"};
    bool version = false;
    app.add_flag("--version", version, "Print the version of the tool and the library");
    // For the build: the man page and the bash completion, from these very
    // definitions ("-" for standard output). Hidden from --help.
    std::string manFile, completionFile;
    app.add_option("--write-man-page", manFile)->group("");
    app.add_option("--write-bash-completion", completionFile)->group("");
    std::vector<Command> commands = {
        addInfoCommand(app),   addLsCommand(app),   addCatCommand(app),  addExtractCommand(app),
        addEventsCommand(app), addSameCommand(app), addMakeCommand(app),
    };
#ifdef DSMCC_TOOL_SERVE
    commands.push_back(addServeCommand(app));
#endif
    for (const Command& c : commands)
        c.app->footer(c.app->get_footer().empty() ? std::string(kExitStatuses)
                                                  : c.app->get_footer() + "\n\n" + kExitStatuses);
    // Only now: a subcommand made after it would take the app's footer as
    // its own, and get the statuses twice.
    app.footer(kExitStatuses);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help answers 0 with the help text; any other parse error is a
        // usage error: one line, exit status 2.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        std::string message = e.what();
        message = message.substr(0, message.find('\n'));
        std::fprintf(stderr, "dsmcc: %s\n", message.c_str());
        return kExitUsage;
    }
    if (version) {
        printVersion();
        return kExitOk;
    }
    if (!manFile.empty() || !completionFile.empty()) {
        const std::pair<const std::string*, std::string> outputs[] = {
            {&manFile, manPage(app, DSMCC_VERSION_STRING, kExitStatuses)},
            {&completionFile, bashCompletion(app)}};
        for (const auto& o : outputs) {
            if (o.first->empty()) continue;
            std::FILE* f = *o.first == "-" ? stdout : std::fopen(o.first->c_str(), "w");
            const bool ok = f && std::fputs(o.second.c_str(), f) >= 0;
            if (!f || (f != stdout && std::fclose(f) != 0) || !ok) {
                std::fprintf(stderr, "dsmcc: %s: cannot be written\n", o.first->c_str());
                return kExitError;
            }
        }
        return kExitOk;
    }
    try {
        for (const Command& c : commands)
            if (c.app->parsed()) {
                // SIGINT and SIGTERM end every command in order, with a
                // summary of how far it got.
                watchTerminationSignals();
                const int status = c.run();
                // What was printed but is not written out is a failure too
                // (a full disk, a closed standard output).
                flushStdout();
                return status;
            }
    } catch (const Failure& f) {
        std::fprintf(stderr, "dsmcc: %s\n", f.what());
        return f.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dsmcc: %s\n", e.what());
        return kExitError;
    }
    // No subcommand: the list of them, as for --help, and a usage error.
    std::fprintf(stderr, "%s", app.help().c_str());
    return kExitUsage;
}

}  // namespace dsmcc_tool

int main(int argc, char** argv) { return dsmcc_tool::run(argc, argv); }
