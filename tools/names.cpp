// names.cpp - names of stream types, service types and reserved PIDs.
#include "tools/names.h"

namespace dsmcc_tool {

// Answers string literals, so the result is never null, lives as long as the program and must not
// be freed.
const char* streamTypeName(uint8_t streamType) {
    switch (streamType) {
        case 0x01:
            return "MPEG-1 video";
        case 0x02:
            return "MPEG-2 video";
        case 0x03:
            return "MPEG-1 audio";
        case 0x04:
            return "MPEG-2 audio";
        case 0x05:
            return "private sections";
        case 0x06:
            return "PES private data";
        case 0x0A:
            return "DSM-CC multiprotocol encapsulation";
        case 0x0B:
            return "DSM-CC U-N messages";
        case 0x0C:
            return "DSM-CC stream descriptors";
        case 0x0D:
            return "DSM-CC sections";
        case 0x0F:
            return "AAC audio (ADTS)";
        case 0x11:
            return "AAC audio (LATM)";
        case 0x15:
            return "metadata in PES";
        case 0x1B:
            return "H.264 video";
        case 0x24:
            return "HEVC video";
        // This value lies in the user-private range, where its meaning depends on the system in
        // use.
        case 0x81:
            return "AC-3 audio (ATSC)";
    }
    // Reached by each value without a case above; callers can test for the empty string.
    return "";
}

// Works as streamTypeName does, but over a separate number space: 0x02 is MPEG-2 video there and
// digital radio sound here.
const char* serviceTypeName(uint8_t serviceType) {
    switch (serviceType) {
        case 0x01:
            return "digital television";
        case 0x02:
            return "digital radio sound";
        case 0x03:
            return "teletext";
        case 0x04:
            return "NVOD reference";
        case 0x05:
            return "NVOD time-shifted";
        case 0x06:
            return "mosaic";
        case 0x0A:
            return "advanced codec digital radio sound";
        case 0x0C:
            return "data broadcast";
        case 0x10:
            return "DVB MHP";
        case 0x11:
            return "MPEG-2 HD digital television";
        case 0x16:
            return "advanced codec SD digital television";
        case 0x19:
            return "advanced codec HD digital television";
        case 0x1F:
            return "HEVC digital television";
    }
    return "";
}

// Goes by the PID alone, without looking at the sections on it. 0x0000, 0x0001 and 0x1FFF are
// fixed by MPEG-2 Systems, the others by DVB.
const char* reservedPidName(uint16_t pid) {
    switch (pid) {
        case 0x0000:
            return "PAT";
        case 0x0001:
            return "CAT";
        case 0x0010:
            return "NIT";
        case 0x0011:
            return "SDT";
        case 0x0012:
            return "EIT";
        case 0x0014:
            return "TDT/TOT";
        case 0x1FFF:
            return "null packets";
    }
    return "";
}

// Drops the selector and masks control bytes, but converts no characters: the other bytes pass
// through in the field's own encoding. The bytes 05 41 42 give "AB", and 10 00 02 41 give "A".
std::string dvbText(const std::string& field) {
    size_t start = 0;
    if (!field.empty()) {
        // char may be signed, and a byte of 0x80 or more would then be negative and pass for a
        // selector below 0x20.
        const unsigned char first = static_cast<unsigned char>(field[0]);
        if (first == 0x10)
            start = 3;  // 0x10 and a two-byte table number
        else if (first == 0x1F)
            start = 2;  // 0x1F and an encoding_type_id
        else if (first < 0x20)
            start = 1;
    }
    std::string out;
    // start can lie past the end of a cut-off field, such as a lone 0x10 with start 3. The loop
    // then does not run and the text is empty.
    for (size_t i = start; i < field.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        // Both control ranges are masked, 0x00 to 0x1F and 0x80 to 0x9F, along with 0x7F, so a
        // line break in a name cannot split the output line.
        out += (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) ? '.' : field[i];
    }
    return out;
}

}  // namespace dsmcc_tool
