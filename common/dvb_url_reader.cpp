// dvb_url_reader.cpp - the dvb:// URL splitter.
#include "common/dvb_url_reader.h"

namespace dsmcc_common {

DvbUrlSplit splitDvbUrl(std::string_view text) {
    DvbUrlSplit s;
    s.pathBegin = text.size();
    if (text.size() <= kDvbUrlSchemeLength) return s;
    size_t start = kDvbUrlSchemeLength;
    for (size_t n = kUrlOnid; n < kUrlTag; ++n) {
        const size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) return s;
        s.begin[n] = start;
        s.end[n] = dot;
        s.fields = n + 1;
        start = dot + 1;
    }
    const size_t slash = text.find('/', start);
    s.begin[kUrlTag] = start;
    s.end[kUrlTag] = slash == std::string_view::npos ? text.size() : slash;
    s.fields = kUrlFieldCount;
    if (slash != std::string_view::npos) {
        s.hasPath = true;
        s.pathBegin = slash + 1;
    }
    return s;
}

}  // namespace dsmcc_common
