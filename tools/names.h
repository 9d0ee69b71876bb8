// names.h - the names of the codes `dsmcc info` shows: stream_type (ISO/IEC
// 13818-1 table 2-34 and the values DVB receivers meet), service_type (EN
// 300 468 table 87) and the PIDs the standards reserve.
#ifndef DSMCC_TOOLS_NAMES_H
#define DSMCC_TOOLS_NAMES_H

#include <cstdint>
#include <string>

namespace dsmcc_tool {

// "DSM-CC U-N messages" for 0x0B; "" for a value without a name here.
const char* streamTypeName(uint8_t streamType);
const char* serviceTypeName(uint8_t serviceType);
// PAT, CAT, NIT, SDT, EIT, TDT and null packets by their fixed PIDs; "" else.
const char* reservedPidName(uint16_t pid);
// A DVB text field (EN 300 468 annex A) for a line of text: a leading
// character-table selector is passed over and control bytes become '.'.
std::string dvbText(const std::string& field);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_NAMES_H
