// request_path.h - the path of an HTTP request turned into the dvb:// URL of
// a carousel object, so that nothing a request says reaches outside the
// carousel: percent escapes are decoded once, segment by segment; a NUL byte,
// a bad escape, an escaped '/', an empty segment ("//"), "." and ".." are
// refused; so is a path longer than a carousel path can be.
#ifndef DSMCC_TOOLS_SERVE_REQUEST_PATH_H
#define DSMCC_TOOLS_SERVE_REQUEST_PATH_H

#include <cstddef>
#include <string>

namespace dsmcc_tool {
namespace serve {

// Longest request path looked at (bytes as sent, before decoding).
constexpr size_t kMaxRequestPath = 1024;

// Percent-decodes `in` (with '+' as a space when `plusIsSpace`, as in a
// query). False for a malformed escape or a decoded NUL byte.
bool percentDecode(const std::string& in, bool plusIsSpace, std::string& out);
// Percent-encodes every byte but the unreserved ones of RFC 3986 (and '/'
// when `keepSlash`).
std::string percentEncode(const std::string& in, bool keepSlash);

struct ObjectRequest {
    // dvb://onid.tsid.sid.tag/path, as the library is asked for it (the
    // root as "dvb://a.b.c.d/", a directory without its final '/').
    std::string url;
    // The request named the served directory itself ("/").
    bool isRoot = false;
};

// `rawPath` as the request line carries it (starting with '/', escapes not
// yet decoded). "/dvb/ONID.TSID.SID.TAG/..." names a carousel by its four
// hexadecimal numbers; any other path lies under `base` (a dvb:// URL of a
// directory, ending with '/'). Answers 0 with `out` set, or the HTTP status
// of the refusal: 400 for a path that is malformed (bad escape, NUL, empty
// segment, dot segment, escaped '/', over kMaxRequestPath), 404 for one that
// names no object a carousel can hold (too long a carousel path, a bad
// /dvb/ triplet).
int resolveRequestPath(const std::string& rawPath, const std::string& base, ObjectRequest& out);

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_REQUEST_PATH_H
