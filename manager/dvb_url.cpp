// dvb_url.cpp - the dvb:// URL parser: original network id, transport stream
// id and service id in hexadecimal, the component tag and the path.
#include <errno.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "common/dvb_url_reader.h"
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
    // The first six characters are the scheme, whatever they are. Each field
    // is taken once its separator is found, however little it holds; the
    // tag and the path only when a '/' follows the tag.
    const std::string text(url);
    const dsmcc_common::DvbUrlSplit split = dsmcc_common::splitDvbUrl(text);
    auto number = [&](size_t n) { return hexNumber(std::string(split.field(text, n))); };
    if (split.fields > dsmcc_common::kUrlOnid)
        originalNetworkId = static_cast<uint16_t>(number(dsmcc_common::kUrlOnid));
    if (split.fields > dsmcc_common::kUrlTsid)
        transportStreamId = static_cast<uint16_t>(number(dsmcc_common::kUrlTsid));
    if (split.fields > dsmcc_common::kUrlSid)
        serviceId = static_cast<uint16_t>(number(dsmcc_common::kUrlSid));
    if (!split.hasPath) return;
    componentTag = static_cast<uint8_t>(number(dsmcc_common::kUrlTag));
    path = std::string(split.path(text));
}

DvbUrl::~DvbUrl() = default;

}  // namespace VornaHbbTV
