// dvb_url_reader.h - where the fields of a dvb:// URL lie:
// dvb://onid.tsid.sid.tag/path, the numbers in hexadecimal.
//
// The splitter only finds separators; it judges no field. The library takes
// whatever it finds (fields it cannot find keep their defaults) and the tool
// refuses anything but four fields of hexadecimal digits, each on its own
// terms over the same split.
#ifndef DSMCC_COMMON_DVB_URL_READER_H
#define DSMCC_COMMON_DVB_URL_READER_H

#include <cstddef>
#include <string_view>

namespace dsmcc_common {

// The scheme is the first six characters ("dvb://"); separators are looked
// for only after them.
constexpr size_t kDvbUrlSchemeLength = 6;

enum DvbUrlField { kUrlOnid = 0, kUrlTsid = 1, kUrlSid = 2, kUrlTag = 3, kUrlFieldCount = 4 };

struct DvbUrlSplit {
    // Fields found, in order: onid, tsid and sid each end at the next '.',
    // and count only when that dot is there; the tag runs from the third dot
    // to the first '/' after it, or to the end of the text when there is
    // none. So 4 exactly when three dots follow the scheme.
    size_t fields = 0;
    size_t begin[kUrlFieldCount] = {};
    size_t end[kUrlFieldCount] = {};  // one past the field's last character
    // The '/' that ends the tag, and the path after it.
    bool hasPath = false;
    size_t pathBegin = 0;  // the text's size when there is no path

    std::string_view field(std::string_view text, size_t n) const {
        return n < fields ? text.substr(begin[n], end[n] - begin[n]) : std::string_view();
    }
    std::string_view path(std::string_view text) const { return text.substr(pathBegin); }
};

// Splits a whole URL, scheme included. A text of six characters or fewer
// has no fields.
DvbUrlSplit splitDvbUrl(std::string_view text);

}  // namespace dsmcc_common

#endif  // DSMCC_COMMON_DVB_URL_READER_H
