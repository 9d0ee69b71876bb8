// dvb_url_reader.h - the one reader of dvb:// URLs, for the library and the
// tool (ETSI TS 102 851 form, as HbbTV uses it for object carousel files):
//
//     dvb://<onid>.<tsid>.<sid>.<component_tag>[/<path>]
//
// The scheme in any case; exactly four fields of hexadecimal digits (onid,
// tsid and sid at most 0xFFFF, the component tag at most 0xFF), then '/' or
// the end of the text. The path is split at '/' and each component
// percent-decoded (browsers pass "x%20y.txt" for "x y.txt", "%3F" for '?');
// every other byte stands for itself ('?' and '#' too: a carousel's names
// may hold them, and nothing of a dvb:// URL is sent anywhere as a query);
// empty components and "." are dropped, so "dir/" and "./dir//" name "dir"
// and "dvb://a.b.c.d" the root. Refused: any other scheme or field, a
// missing or extra field, "..", a '%' not followed by two hexadecimal
// digits, a component decoding to a '/' or a zero byte, and a decoded path
// longer than kMaxDvbUrlPath bytes (the longest the carousel layer looks
// up; cutting it would name another object).
#ifndef DSMCC_COMMON_DVB_URL_READER_H
#define DSMCC_COMMON_DVB_URL_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dsmcc_common {

constexpr size_t kMaxDvbUrlPath = 255;
// "dvb://", matched in any case.
constexpr size_t kDvbUrlSchemeLength = 6;

enum class DvbUrlStatus {
    Ok,
    NotDvb,       // null, empty, or another scheme
    BadField,     // not four hexadecimal fields, or a value out of range
    BadPath,      // "..", a bad escape, or a component decoding to '/' or 0
    PathTooLong,  // the decoded path is longer than kMaxDvbUrlPath
};

struct DvbUrlFields {
    uint16_t originalNetworkId = 0;
    uint16_t transportStreamId = 0;
    uint16_t serviceId = 0;
    uint8_t componentTag = 0;
    // Decoded components joined by '/', no leading or trailing '/'; "" for
    // the root.
    std::string path;
};

// Reads a URL; out is written only when the answer is Ok.
DvbUrlStatus readDvbUrl(std::string_view text, DvbUrlFields& out);
// A short English phrase for a status ("not a dvb:// URL", ...).
const char* describeDvbUrlStatus(DvbUrlStatus status);

// The URL readDvbUrl reads back as `fields`: the four fields in lowercase
// hexadecimal and the path with '%' and control bytes percent-encoded.
std::string makeDvbUrl(const DvbUrlFields& fields);
// One path (components joined by '/') encoded as makeDvbUrl encodes it.
std::string encodeDvbUrlPath(std::string_view path);

}  // namespace dsmcc_common

#endif  // DSMCC_COMMON_DVB_URL_READER_H
