// manual.h - the tool's man page and bash completion, made from its command
// line definitions (CLI11), so that neither can drift from what the tool
// accepts. The build writes both (`dsmcc --write-man-page FILE`,
// `dsmcc --write-bash-completion FILE`) and `cmake --install` installs them.
#ifndef DSMCC_TOOLS_MANUAL_H
#define DSMCC_TOOLS_MANUAL_H

#include <CLI/CLI.hpp>
#include <string>

namespace dsmcc_tool {

// A man(7) page of section 1: every subcommand with its arguments, options
// and footer; `exitStatuses` once, under EXIT STATUS (the footers repeat
// it, and the page leaves it out there).
std::string manPage(const CLI::App& app, const std::string& version,
                    const std::string& exitStatuses);
// A bash completion script: subcommands, their options, files where a FILE,
// DIR or an output goes.
std::string bashCompletion(const CLI::App& app);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_MANUAL_H
