// request_path.cpp - request paths to carousel URLs.
#include "tools/serve/request_path.h"

#include <cctype>
#include <vector>

#include "common/dvb_url_reader.h"
#include "tools/urls.h"

namespace dsmcc_tool {
namespace serve {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to `maxDigits` hexadecimal digits.
bool hexField(const std::string& s, size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits) return false;
    for (char c : s)
        if (hexValue(c) < 0) return false;
    return true;
}

// "/a/b" gives "a" and "b", "/a/" gives "a" and "", and "/" gives one empty segment. The result
// has at least one element, which the back() in resolveRequestPath relies on.
std::vector<std::string> splitSegments(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 1;  // after the leading '/'
    for (;;) {
        const size_t slash = path.find('/', start);
        // Without a further slash the count is npos - start, still past the end, and substr cuts
        // it to what is left.
        out.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

// "dvb://a.b.c.d/" from the four fields of a /dvb/ request, or "".
std::string carouselRoot(const std::string& triplet) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        const size_t dot = triplet.find('.', start);
        f.push_back(triplet.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (f.size() != 4 || !hexField(f[0], 4) || !hexField(f[1], 4) || !hexField(f[2], 4) ||
        !hexField(f[3], 2))
        return "";
    return "dvb://" + triplet + "/";
}

}  // namespace

// On false, `out` holds what was decoded up to the bad byte.
bool percentDecode(const std::string& in, bool plusIsSpace, std::string& out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // The '%' and its two digits must all be there: "a%4" has two bytes left at the '%'
            // and is refused before in[i + 2] is read.
            if (in.size() - i < 3) return false;
            const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            // Steps over the digits so that the result is not decoded again: "%2541" becomes
            // "%41", not "A".
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        if (c == '\0') return false;
        out += c;
    }
    return true;
}

std::string percentEncode(const std::string& in, bool keepSlash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up are valid for isalnum and index `digits` within 0 to
    // 15: 0xE9 becomes "%E9".
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

int resolveRequestPath(const std::string& rawPath, const std::string& base, ObjectRequest& out) {
    if (rawPath.empty() || rawPath[0] != '/' || rawPath.size() > kMaxRequestPath) return 400;
    out = ObjectRequest();
    std::vector<std::string> segments = splitSegments(rawPath);
    // Only one empty segment is dropped: "/" leaves none and names the root, while "//" still has
    // one and gets 400 below.
    if (segments.back().empty()) segments.pop_back();  // "dir/" names "dir"
    std::vector<std::string> decoded;
    for (const std::string& s : segments) {
        std::string d;
        if (s.empty() || !percentDecode(s, false, d)) return 400;
        // Tested after decoding, so "%2e%2e" and "a%2Fb" are refused just like their plain forms.
        if (d.empty() || d == "." || d == ".." || d.find('/') != std::string::npos) return 400;
        decoded.push_back(d);
    }
    std::string root = base;
    size_t first = 0;
    // "/dvb" alone has no triplet, so it names an object "dvb" under `base`.
    if (decoded.size() >= 2 && decoded[0] == "dvb") {
        root = carouselRoot(decoded[1]);
        if (root.empty()) return 404;
        first = 2;
    }
    std::string path;
    for (size_t i = first; i < decoded.size(); ++i) path += (path.empty() ? "" : "/") + decoded[i];
    out.isRoot = path.empty();
    // The library percent-decodes a URL's path: a '%' (or a control byte) of
    // a decoded name goes back encoded.
    std::string url = root + dsmcc_common::encodeDvbUrlPath(path);
    // A directory is asked for without its final '/', the root with it.
    const size_t slash = url.find('/', dsmcc_common::kDvbUrlSchemeLength);
    const size_t pathBegin = slash == std::string::npos ? url.size() : slash + 1;
    if (url.size() > pathBegin && url.back() == '/') url.pop_back();
    dsmcc_common::DvbUrlFields fields;
    if (dsmcc_common::readDvbUrl(url, fields) != dsmcc_common::DvbUrlStatus::Ok) return 404;
    out.url = url;
    return 0;
}

}  // namespace serve
}  // namespace dsmcc_tool
