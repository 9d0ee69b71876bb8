// stream_event_xml.cpp - the stream-event description through expat.
#include "tools/serve/stream_event_xml.h"

#include <expat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace dsmcc_tool {
namespace serve {

namespace {

constexpr const char* kNamespace = "urn:dvb:mis:dsmcc:2009";
// expat joins namespace and local name with this separator.
constexpr char kSeparator = '|';

// State the expat handlers share through the user data pointer. Events go straight into the
// caller's vector while parsing runs, so readStreamEventXml empties it again on failure.
struct Reader {
    std::vector<XmlStreamEvent>& out;
    int depth = 0;
    bool rootOk = false;
    bool inObject = false;
    // -1 while no valid component_tag has been read.
    int objectTag = -1;
    bool bad = false;
};

// expat hands over "urn:dvb:mis:dsmcc:2009|dsmcc" for the root. Once strncmp has matched n
// characters, qualified[n] is at worst the terminating NUL, so reading it stays in bounds.
bool localName(const char* qualified, const char* local) {
    const size_t n = std::strlen(kNamespace);
    return std::strncmp(qualified, kNamespace, n) == 0 && qualified[n] == kSeparator &&
           std::strcmp(qualified + n + 1, local) == 0;
}

// expat passes names and values in turn, ended by a null pointer. Attributes without a prefix
// belong to no namespace, so the bare name is compared.
const char* attribute(const char** atts, const char* name) {
    for (size_t i = 0; atts[i]; i += 2)
        if (std::strcmp(atts[i], name) == 0) return atts[i + 1];
    return nullptr;
}

// Checks each digit itself because strtoul would also take signs and leading blanks. "0x14" gives
// 20 and "020" gives 20 too, as a leading zero does not mean octal; a null or empty text is
// refused.
bool number(const char* text, unsigned long max, unsigned long& out) {
    if (!text || !*text) return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = hex ? text + 2 : text;
    if (!*digits) return false;
    for (const char* p = digits; *p; ++p)
        if (hex ? !std::isxdigit(static_cast<unsigned char>(*p)) : (*p < '0' || *p > '9'))
            return false;
    errno = 0;
    out = std::strtoul(digits, nullptr, hex ? 16 : 10);
    // errno catches a value too large for unsigned long, `max` one too large for the field.
    return errno == 0 && out <= max;
}

void XMLCALL onStart(void* data, const char* name, const char** atts) {
    Reader& r = *static_cast<Reader*>(data);
    ++r.depth;
    if (r.depth == 1) {
        r.rootOk = localName(name, "dsmcc");
        return;
    }
    if (!r.rootOk) return;
    // Depth is tested along with the name, so only direct children of the root count; other
    // elements are passed over without an error.
    if (r.depth == 2 && localName(name, "dsmcc_object")) {
        unsigned long tag = 0;
        r.inObject = true;
        r.objectTag =
            number(attribute(atts, "component_tag"), 0xFF, tag) ? static_cast<int>(tag) : -1;
        if (r.objectTag < 0) r.bad = true;
        return;
    }
    if (r.depth == 3 && r.inObject && localName(name, "stream_event")) {
        unsigned long id = 0;
        const char* eventName = attribute(atts, "stream_event_name");
        if (r.objectTag < 0 || !eventName ||
            !number(attribute(atts, "stream_event_id"), 0xFFFF, id)) {
            // Parsing goes on, but one bad event makes readStreamEventXml refuse the whole
            // description.
            r.bad = true;
            return;
        }
        XmlStreamEvent e;
        e.componentTag = static_cast<uint8_t>(r.objectTag);
        e.eventId = static_cast<uint16_t>(id);
        e.name = eventName;
        r.out.push_back(e);
    }
}

void XMLCALL onEnd(void* data, const char*) {
    Reader& r = *static_cast<Reader*>(data);
    // depth is still that of the element being closed, so this must come before the decrement.
    if (r.depth == 2) r.inObject = false;
    --r.depth;
}

}  // namespace

bool readStreamEventXml(const std::string& bytes, std::vector<XmlStreamEvent>& out) {
    out.clear();
    // XML_Parse takes the length as an int.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
    XML_Parser parser = XML_ParserCreateNS(nullptr, kSeparator);
    if (!parser) return false;
    Reader reader{out};
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, onStart, onEnd);
    const bool parsed =
        XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed || !reader.rootOk || reader.bad) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace serve
}  // namespace dsmcc_tool
