// content_types.cpp - MIME types for the browser.
#include "tools/serve/content_types.h"

#include <strings.h>

#include <cctype>

namespace dsmcc_tool {
namespace serve {

namespace {

struct Mapping {
    const char* from;
    const char* to;
};

// Types of the broadcast world that a desktop browser does not render as
// such (ETSI TS 102 796 and the OIPF DAE): the XHTML of an HbbTV or CE-HTML
// application is rendered as HTML.
const Mapping kBroadcastTypes[] = {
    {"application/vnd.hbbtv.xhtml+xml", "text/html; charset=utf-8"},
    {"application/ce-html+xml", "text/html; charset=utf-8"},
    {"application/xhtml+xml", "text/html; charset=utf-8"},
};

const Mapping kExtensions[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"xhtml", "text/html; charset=utf-8"},
    {"cehtml", "text/html; charset=utf-8"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"mp4", "video/mp4"},
    {"ts", "video/mp2t"},
    {"mp3", "audio/mpeg"},
    {"aac", "audio/aac"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
};

std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return "";
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The type without its parameters, lower case.
std::string bareType(const std::string& type) {
    std::string out = type.substr(0, type.find(';'));
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isHtml(const std::string& type) { return bareType(type) == "text/html"; }

}  // namespace

ContentType contentTypeFor(const std::string& libraryType, const std::string& name) {
    ContentType out;
    if (!libraryType.empty()) {
        const std::string bare = bareType(libraryType);
        for (const Mapping& m : kBroadcastTypes) {
            if (bare == m.from) {
                out.type = m.to;
                out.original = libraryType;
                out.html = true;
                return out;
            }
        }
        // Anything that reads as a MIME type (type/subtype) is taken as is.
        const size_t slash = bare.find('/');
        if (slash != std::string::npos && slash > 0 && slash + 1 < bare.size()) {
            out.type = libraryType;
            out.html = isHtml(libraryType);
            return out;
        }
    }
    const std::string ext = extensionOf(name);
    for (const Mapping& m : kExtensions) {
        if (ext == m.from) {
            out.type = m.to;
            out.html = isHtml(m.to);
            return out;
        }
    }
    out.type = "application/octet-stream";
    return out;
}

}  // namespace serve
}  // namespace dsmcc_tool
