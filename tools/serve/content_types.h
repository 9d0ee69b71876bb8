// content_types.h - the Content-Type a desktop browser gets for a carousel
// file: the MIME type the library knows for it, mapped to one the browser
// renders, else one guessed from the file name's extension.
#ifndef DSMCC_TOOLS_SERVE_CONTENT_TYPES_H
#define DSMCC_TOOLS_SERVE_CONTENT_TYPES_H

#include <string>

namespace dsmcc_tool {
namespace serve {

struct ContentType {
    std::string type;      // for the Content-Type header
    bool html = false;     // a page the shim goes into
    std::string original;  // the carousel's own type when it was mapped, else ""
};

// `libraryType` from dsmcc_get_mime_type ("" when it knows none); `name` the
// object's last path segment.
ContentType contentTypeFor(const std::string& libraryType, const std::string& name);

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_CONTENT_TYPES_H
