// html_pages.h - what the server writes into or as HTML: the shim's script
// element put first into a carousel page, and a directory's listing.
#ifndef DSMCC_TOOLS_SERVE_HTML_PAGES_H
#define DSMCC_TOOLS_SERVE_HTML_PAGES_H

#include <string>
#include <vector>

namespace dsmcc_tool {
namespace serve {

// Where the shim is served.
constexpr const char* kShimPath = "/_dsmcc/hbbtv.js";

// `page` with <script src="/_dsmcc/hbbtv.js"></script> before every other
// script: just after the <head> start tag, else after <html>, else in front
// of everything (after an XML declaration and a DOCTYPE).
std::string insertShim(const std::string& page);

// Text as HTML character data or attribute value.
std::string htmlEscape(const std::string& text);

// A directory's page: a link to each name, relative to the directory's own
// URL (which ends with '/').
std::string directoryPage(const std::string& title, const std::vector<std::string>& names,
                          bool withParent);

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_HTML_PAGES_H
