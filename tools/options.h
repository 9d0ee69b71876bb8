// options.h - the options every playing subcommand shares (--timeout,
// --loop, --rate, -v, --pid, --tag, --carousel-id), read as text and checked
// once the command line has been parsed.
#ifndef DSMCC_TOOLS_OPTIONS_H
#define DSMCC_TOOLS_OPTIONS_H

#include <CLI/CLI.hpp>
#include <string>

#include "tools/session.h"

namespace dsmcc_tool {

// The common options of one subcommand: their values, and the numbers as
// given (checked by checkCommon).
// How FILE is described in --help.
constexpr const char* kFileHelp =
    "Transport-stream file, a FIFO, - (standard input) or udp://ADDRESS:PORT[?interface=IFADDR]";

struct CommonArgs {
    CommonOptions options;
    std::string rate, tag, carouselId, memoryBudget;
};

// FILE, the input every subcommand but make reads (required).
void addFileArgument(CLI::App* app, std::string& file);
// What --loop changes, as --help says it.
enum LoopHelp {
    kReplaysWhileNew,    // ls, cat, extract: played again while a pass brings something new
    kPlaysOnce,          // events: played once
    kPlaysForOneAnswer,  // same: played until the answer
};
void addCommon(CLI::App* app, CommonArgs& args, bool withPid, LoopHelp loop = kReplaysWhileNew);
// The numbers of a parsed subcommand, checked (throws Failure).
void checkCommon(const CLI::App* sub, CommonArgs& args);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_OPTIONS_H
