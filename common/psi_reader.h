// psi_reader.h - the program association section (ISO/IEC 13818-1 clause
// 2.4.4.3, table 2-25), read the one way every part of the project reads it.
//
// The reader checks the section's syntax, not its CRC_32: callers hand it
// sections that their demultiplexer has checked already.
#ifndef DSMCC_COMMON_PSI_READER_H
#define DSMCC_COMMON_PSI_READER_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace dsmcc_common {

constexpr uint16_t kPatPid = 0x0000;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;

struct PatProgram {
    uint16_t program_number = 0;  // never 0: that entry is the network_PID
    uint16_t program_map_PID = 0;
};

struct Pat {
    uint16_t transport_stream_id = 0;
    uint8_t version_number = 0;
    bool current_next_indicator = false;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
    std::optional<uint16_t> network_PID;
    std::vector<PatProgram> programs;  // in the order of the section
};

// Reads a whole program_association_section, table_id to CRC_32, of
// `length` bytes. False, with `out` untouched, when table_id is not 0x00,
// section_syntax_indicator is 0, section_length runs past the bytes given or
// leaves no room for the CRC_32, or the program loop is not a whole number of
// 4-byte entries.
bool readPat(const uint8_t* section, size_t length, Pat& out);

}  // namespace dsmcc_common

#endif  // DSMCC_COMMON_PSI_READER_H
