// html_pages.cpp - the shim in pages, directory listings.
#include "tools/serve/html_pages.h"

#include <strings.h>

#include <cctype>

#include "tools/serve/request_path.h"

namespace dsmcc_tool {
namespace serve {

namespace {

// The end of the first start tag `<name ...>` (case-insensitive), one past
// its '>', or npos. Comments and declarations before it are passed over.
size_t endOfStartTag(const std::string& page, const char* name) {
    // The scan tries each '<' in turn, so a hit can lie anywhere in the page outside a comment. In
    // "<header><head>", looking for "head", the first '<' is turned down and the result is 14, one
    // past the second tag.
    const size_t n = std::char_traits<char>::length(name);
    for (size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        if (page.compare(at, 4, "<!--") == 0) {
            const size_t end = page.find("-->", at + 4);
            if (end == std::string::npos) return std::string::npos;
            // Leaves the scan on the comment's own '>', so the next find starts right behind it
            // and a <head> written inside the comment is never matched.
            at = end + 2;
            continue;
        }
        // The length test comes first so that a '<' near the end of the page is not compared with
        // a name that no longer fits. It cannot underflow, since at is below page.size().
        if (page.size() - at - 1 < n || strncasecmp(page.c_str() + at + 1, name, n) != 0) continue;
        const size_t after = at + 1 + n;
        if (after < page.size() && page[after] != '>' && page[after] != '/' &&
            !std::isspace(static_cast<unsigned char>(page[after])))
            continue;  // <header>, <html5...>
        const size_t close = page.find('>', after);
        // A start tag that is never closed counts as not found, and the caller falls back to its
        // next place.
        return close == std::string::npos ? std::string::npos : close + 1;
    }
    return std::string::npos;
}

// One past the XML declaration and the DOCTYPE at the page's start, if any.
size_t afterProlog(const std::string& page) {
    size_t at = 0;
    for (;;) {
        while (at < page.size() && std::isspace(static_cast<unsigned char>(page[at]))) ++at;
        // At the end of the page this is still valid: compare accepts a position equal to the size
        // and simply finds no match, which ends the loop.
        if (page.compare(at, 2, "<?") == 0 || page.compare(at, 2, "<!") == 0) {
            const size_t close = page.find('>', at);
            // An unclosed declaration gives no usable end, so the position falls back to the very
            // start of the page.
            if (close == std::string::npos) return 0;
            at = close + 1;
            continue;
        }
        return at;
    }
}

}  // namespace

std::string insertShim(const std::string& page) {
    const std::string tag =
        std::string("<script type=\"text/javascript\" src=\"") + kShimPath + "\"></script>";
    // The order of the three tries matters: text put before the DOCTYPE would switch browsers to
    // quirks mode. For "<!DOCTYPE html>\n<p>" both tags are missing and the script goes in at 16,
    // just before <p>.
    size_t at = endOfStartTag(page, "head");
    if (at == std::string::npos) at = endOfStartTag(page, "html");
    if (at == std::string::npos) at = afterProlog(page);
    return page.substr(0, at) + tag + page.substr(at);
}

std::string htmlEscape(const std::string& text) {
    std::string out;
    // One pass over the input, so the '&' of an entity written here is not escaped again; input
    // that already holds "&lt;" comes out as "&amp;lt;".
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string directoryPage(const std::string& title, const std::vector<std::string>& names,
                          bool withParent) {
    std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                      htmlEscape(title) + "</title></head>\n<body><h1>" + htmlEscape(title) +
                      "</h1>\n<ul>\n";
    if (withParent) out += "<li><a href=\"../\">../</a></li>\n";
    for (const std::string& name : names) {
        // An empty href would link back to the listing itself.
        if (name.empty()) continue;
        // The name is encoded for the URL first and then escaped for the attribute; the visible
        // text needs only the second step.
        out += "<li><a href=\"" + htmlEscape(percentEncode(name, false)) + "\">" +
               htmlEscape(name) + "</a></li>\n";
    }
    out += "</ul>\n</body></html>\n";
    return out;
}

}  // namespace serve
}  // namespace dsmcc_tool
