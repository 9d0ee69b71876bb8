// dvb_url.cpp - the dvb:// URL parser: original network id, transport stream
// id and service id in hexadecimal, the component tag and the path.
#include <errno.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "manager/lumeq_dsmcc.h"

namespace VornaHbbTV {

namespace {

// strtoul(text, nullptr, 16) as on the 32-bit target: leading white space, a
// sign and a 0x prefix are accepted, no digits give 0, a magnitude beyond 32
// bits gives 0xFFFFFFFF, and a negative value wraps modulo 2^32.
uint32_t hexNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 16);
    if (errno == ERANGE) return 0xFFFFFFFFu;
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (magnitude > 0xFFFFFFFFULL) return 0xFFFFFFFFu;
    const uint32_t v = static_cast<uint32_t>(magnitude);
    return negative ? 0u - v : v;
}

}  // namespace

DvbUrl::DvbUrl(const char* url)
    : originalNetworkId(0), transportStreamId(0), serviceId(0), componentTag(0) {
    if (!url) return;
    const std::string text(url);
    // The first six characters are the scheme, whatever they are; separators
    // are looked for only after them (a text of six characters or fewer has
    // no fields).
    const size_t start = 6;
    if (text.size() <= start) return;

    const size_t dot1 = text.find('.', start);
    if (dot1 == std::string::npos) return;
    originalNetworkId = static_cast<uint16_t>(hexNumber(text.substr(start, dot1 - start)));

    const size_t dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string::npos) return;
    transportStreamId = static_cast<uint16_t>(hexNumber(text.substr(dot1 + 1, dot2 - dot1 - 1)));

    const size_t dot3 = text.find('.', dot2 + 1);
    if (dot3 == std::string::npos) return;
    serviceId = static_cast<uint16_t>(hexNumber(text.substr(dot2 + 1, dot3 - dot2 - 1)));

    const size_t slash = text.find('/', dot3 + 1);
    if (slash == std::string::npos) return;
    componentTag = static_cast<uint8_t>(hexNumber(text.substr(dot3 + 1, slash - dot3 - 1)));

    path = text.substr(slash + 1);
}

DvbUrl::~DvbUrl() = default;

}  // namespace VornaHbbTV
