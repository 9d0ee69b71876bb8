// commands.h - the subcommands of the `dsmcc` tool. Each one adds itself to
// the command line (its own options, kept alive by the command) and answers
// the function that runs it once the line has been parsed.
#ifndef DSMCC_TOOLS_COMMANDS_H
#define DSMCC_TOOLS_COMMANDS_H

#include <CLI/CLI.hpp>
#include <functional>

namespace dsmcc_tool {

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;  // exit status; throws Failure
};

Command addInfoCommand(CLI::App& app);
Command addLsCommand(CLI::App& app);
Command addCatCommand(CLI::App& app);
Command addExtractCommand(CLI::App& app);
Command addEventsCommand(CLI::App& app);
Command addSameCommand(CLI::App& app);
Command addMakeCommand(CLI::App& app);
Command addServeCommand(CLI::App& app);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_COMMANDS_H
