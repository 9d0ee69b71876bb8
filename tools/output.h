// output.h - how the tool shows numbers and names from the broadcast.
#ifndef DSMCC_TOOLS_OUTPUT_H
#define DSMCC_TOOLS_OUTPUT_H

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

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_OUTPUT_H
