// psi_reader.cpp - the program association section.
#include "common/psi_reader.h"

#include "common/ByteReader.h"

namespace dsmcc_common {

// Parses one program association section through nested readers, the section length bounding the
// body and the body bounding the program loop. Fields gather in a local Pat that is moved out
// after the loop has been read whole.
bool readPat(const uint8_t* section, size_t length, Pat& out) {
    ByteReader r(section, length);
    const uint8_t table_id = r.u8();
    const uint16_t flagsAndLength = r.u16();
    const bool section_syntax_indicator = flagsAndLength & 0x8000;
    ByteReader body = r.sub(flagsAndLength & 0x0FFF);  // section_length
    Pat pat;
    pat.transport_stream_id = body.u16();
    const uint8_t versionByte = body.u8();
    pat.version_number = (versionByte >> 1) & 0x1F;
    pat.current_next_indicator = versionByte & 0x01;
    pat.section_number = body.u8();
    pat.last_section_number = body.u8();
    // With fewer than four bytes left the loop length below would wrap. 12 bytes left make two
    // entries and the CRC_32; 13 are refused.
    if (!body.ok() || table_id != kPatTableId || !section_syntax_indicator ||
        body.remaining() < 4 || (body.remaining() - 4) % 4 != 0)
        return false;
    ByteReader loop = body.sub(body.remaining() - 4);  // CRC_32 behind
    while (loop.ok() && loop.remaining() > 0) {
        const uint16_t program_number = loop.u16();
        // The top three bits are not part of the PID: 0xE100 gives 0x0100.
        const uint16_t pid = loop.u16() & 0x1FFF;
        // Should program number 0 occur twice, the later PID replaces the earlier.
        if (program_number == 0)
            pat.network_PID = pid;
        else
            pat.programs.push_back({program_number, pid});
    }
    if (!loop.ok()) return false;
    out = std::move(pat);
    return true;
}

}  // namespace dsmcc_common
