// output.cpp - numbers and names as the tool shows them.
#include "tools/output.h"

#include <cstdio>

namespace dsmcc_tool {

std::string hex(unsigned long v, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*lx", width, v);
    return b;
}

std::string printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool safeName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool hasControlByte(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace dsmcc_tool
