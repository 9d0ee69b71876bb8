// dvb_url_reader.cpp - the dvb:// URL reader and writer.
#include "common/dvb_url_reader.h"

namespace dsmcc_common {

namespace {

constexpr std::string_view kScheme = "dvb://";
static_assert(kScheme.size() == kDvbUrlSchemeLength);

// Gives -1 for a character that is no digit, so callers test the sign before using the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds a alone; b must be in lower case already, as kScheme is.
bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// One or more hexadecimal digits whose value is at most max (leading zeros
// allowed, so the value is checked as it grows, never wrapped).
bool hexField(std::string_view text, uint32_t max, uint32_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        const int digit = hexValue(c);
        if (digit < 0) return false;
        value = value * 16 + static_cast<uint32_t>(digit);
        // Before each step value is at most max, so with 0xFFFF the next is at most 0xFFFFF and
        // fits in 32 bits. "0001F" passes as 0x1F; "10000" is refused at its fifth digit.
        if (value > max) return false;
    }
    return true;
}

// Percent-decodes one path component into out.
bool decodeComponent(std::string_view raw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (raw.size() - i < 3) return false;
            const int high = hexValue(raw[i + 1]);
            const int low = hexValue(raw[i + 2]);
            if (high < 0 || low < 0) return false;
            // Decoded once and not looked at again: "%2541" becomes "%41", not "A".
            c = static_cast<char>(high * 16 + low);
            if (c == '/') return false;  // no binding name can be reached through it
            // Steps over the two digits; the loop's own increment takes the '%'.
            i += 2;
        }
        // Stands after the decoding so that it catches a raw zero byte and "%00" alike.
        if (c == 0) return false;
        out.push_back(c);
    }
    return true;
}

// '%' itself, and control bytes, which no one types into a URL.
bool needsEscape(unsigned char c) { return c == '%' || c < 0x20 || c == 0x7F; }

}  // namespace

DvbUrlStatus readDvbUrl(std::string_view text, DvbUrlFields& out) {
    if (text.size() < kScheme.size() || !sameLetters(text.substr(0, kScheme.size()), kScheme))
        return DvbUrlStatus::NotDvb;
    text.remove_prefix(kScheme.size());

    const size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    uint32_t value[4] = {};
    static constexpr uint32_t kMax[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFF};
    for (size_t n = 0; n < 4; ++n) {
        // The first three fields end at a dot, the fourth takes all that is left. For "1.2.3.4.5"
        // that is "4.5", which hexField refuses because of the dot.
        const size_t dot = n < 3 ? authority.find('.') : authority.size();
        if (dot == std::string_view::npos) return DvbUrlStatus::BadField;
        if (!hexField(authority.substr(0, dot), kMax[n], value[n])) return DvbUrlStatus::BadField;
        authority.remove_prefix(n < 3 ? dot + 1 : dot);
    }

    std::string decoded;
    std::string component;
    while (!path.empty()) {
        const size_t next = path.find('/');
        const std::string_view raw = path.substr(0, next);
        path = next == std::string_view::npos ? std::string_view() : path.substr(next + 1);
        if (!decodeComponent(raw, component)) return DvbUrlStatus::BadPath;
        // Compared after decoding, so "%2E%2E" is refused like "..".
        if (component == "..") return DvbUrlStatus::BadPath;
        if (!component.empty() && component != ".") {
            // The separator goes in front of a kept component that is not the first: "a//./b"
            // gives "a/b".
            if (!decoded.empty()) decoded.push_back('/');
            decoded += component;
            // Tested per component, so a long URL stops early instead of being decoded to its end.
            if (decoded.size() > kMaxDvbUrlPath) return DvbUrlStatus::PathTooLong;
        }
    }

    // The casts lose nothing, since kMax has bounded each value to the width of its field.
    out.originalNetworkId = static_cast<uint16_t>(value[0]);
    out.transportStreamId = static_cast<uint16_t>(value[1]);
    out.serviceId = static_cast<uint16_t>(value[2]);
    out.componentTag = static_cast<uint8_t>(value[3]);
    out.path = std::move(decoded);
    return DvbUrlStatus::Ok;
}

const char* describeDvbUrlStatus(DvbUrlStatus status) {
    switch (status) {
        case DvbUrlStatus::Ok:
            return "a dvb:// URL";
        case DvbUrlStatus::NotDvb:
            return "not a dvb:// URL";
        case DvbUrlStatus::BadField:
            return "not four hexadecimal fields onid.tsid.sid.tag";
        case DvbUrlStatus::BadPath:
            return "a path with '..' or a bad %-escape";
        case DvbUrlStatus::PathTooLong:
            return "an object path longer than 255 bytes";
    }
    // Reached for a value outside the enumeration; the switch has no default.
    return "";
}

std::string encodeDvbUrlPath(std::string_view path) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        // Unsigned, so that bytes from 0x80 up are not taken for control bytes and the shift below
        // gives an index from 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        if (!needsEscape(byte)) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

std::string makeDvbUrl(const DvbUrlFields& f) {
    // Needs at most 17 characters: three fields of four digits, one of two, and three dots.
    char fields[32];
    static const char kDigits[] = "0123456789abcdef";
    size_t n = 0;
    auto hex = [&](uint32_t v) {
        char digits[8];
        // Digits come out lowest first and are copied in reverse: 0x1F is stored as "f1" and
        // written as "1f". The do-while makes zero one "0", which the reader needs as a field may
        // not be empty.
        size_t k = 0;
        do {
            digits[k++] = kDigits[v & 0x0F];
            v >>= 4;
        } while (v);
        while (k) fields[n++] = digits[--k];
    };
    hex(f.originalNetworkId);
    fields[n++] = '.';
    hex(f.transportStreamId);
    fields[n++] = '.';
    hex(f.serviceId);
    fields[n++] = '.';
    hex(f.componentTag);
    return std::string(kScheme) + std::string(fields, n) + "/" + encodeDvbUrlPath(f.path);
}

}  // namespace dsmcc_common
