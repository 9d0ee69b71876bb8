// dsmcc.cpp - the `dsmcc` command-line tool: object carousels and stream
// events of a transport-stream file, read through the library's public C
// interface exactly as a browser reads them, over the reference host. Each
// subcommand lives in its own cmd_<name>.cpp.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/session.h"

namespace dsmcc_tool {

int run(int argc, char** argv) {
    CLI::App app{"DSM-CC object carousels and stream events of MPEG-2 transport-stream files"};
    app.require_subcommand(1);
    const std::vector<Command> commands = {
        addInfoCommand(app),   addLsCommand(app),   addCatCommand(app),  addExtractCommand(app),
        addEventsCommand(app), addSameCommand(app), addMakeCommand(app),
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help answers 0 with the help text; any other parse error is a
        // usage error: one line, exit status 1.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        std::string message = e.what();
        message = message.substr(0, message.find('\n'));
        std::fprintf(stderr, "dsmcc: %s\n", message.c_str());
        return 1;
    }
    try {
        for (const Command& c : commands)
            if (c.app->parsed()) return c.run();
    } catch (const Failure& f) {
        std::fprintf(stderr, "dsmcc: %s\n", f.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dsmcc: %s\n", e.what());
        return 1;
    }
    return 1;
}

}  // namespace dsmcc_tool

int main(int argc, char** argv) { return dsmcc_tool::run(argc, argv); }
