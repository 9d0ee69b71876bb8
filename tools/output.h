// output.h - how the tool shows numbers and names from the broadcast.
#ifndef DSMCC_TOOLS_OUTPUT_H
#define DSMCC_TOOLS_OUTPUT_H

#include <chrono>
#include <string>

namespace dsmcc_tool {

// 0x-prefixed, zero-padded to width digits.
std::string hex(unsigned long v, int width);
// A binding name with control bytes as \xNN, fit for a terminal.
std::string printable(const std::string& name);
// A binding name that may serve as one path component of the output.
bool safeName(const std::string& name);
// A name holding a control byte (below 0x20, or 0x7F): TAB and LF would
// split the lines of a manifest, and make poor file names.
bool hasControlByte(const std::string& name);

// Writes text to standard output (its descriptor, past stdio), waiting for
// room no longer than the deadline: a reader that stops reading ends the run
// at its time limit rather than holding it. False when the deadline passed
// first; throws Failure (status 1) when the write fails.
bool writeStdout(const std::string& text, std::chrono::steady_clock::time_point deadline);
// Flushes stdio's standard output; throws Failure (status 1) when what was
// printed could not all be written (a full disk, a closed descriptor).
void flushStdout();

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_OUTPUT_H
