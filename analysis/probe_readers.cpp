// probe_readers.cpp - IOR, moduleInfo and BIOP readers and the
// inflation check of the carousel probe.
#include "analysis/probe_readers.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/biop_kinds.h"
#include "common/dsi_reader.h"

namespace dsmcc_analysis {
namespace probe {

namespace {

// Decodes the variable-length structures inside carousel modules: object references, moduleInfo
// with its descriptors, and chains of BIOP messages; it also checks zlib streams and formats hex.
// The readers work on bounded cursors, cutting a sub-cursor for each length-prefixed part so that
// a bad inner length cannot reach into the next part. They mostly read several fields and test
// ok() afterwards, counting on a failed cursor to stay failed. readModuleObjects walks the
// messages and passes each body to readBindings or readStreamEvent, and readBindings uses readIor
// for the object each entry points to.
constexpr uint32_t kBiopMagic = 0x42494F50;  // "BIOP"
constexpr uint8_t kCrc32Descriptor = 0x05;
constexpr uint8_t kCompressedModuleDescriptor = 0x09;

// Packs the first four bytes, first byte highest, so "dir" with its NUL gives 0x64697200. Further
// bytes are ignored, and a missing or shorter kind gives 0.
uint32_t kindValue(const uint8_t* p, size_t n) {
    if (!p || n < 4) return 0;
    ByteReader r(p, 4);
    return r.u32();
}

// A null pointer, as a failed read gives, becomes an empty string, so callers can test the cursor
// after building it.
std::string bytesOf(const uint8_t* p, size_t n) {
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// BIOP::ModuleInfo (TR 101 202 table 4.14) up to userInfo; r is left on the
// userInfo bytes. False when the fixed part does not fit.
bool readBiopModuleInfoHead(ByteReader& r, ByteReader& userInfo) {
    r.skip(12);  // moduleTimeOut, blockTimeOut, minBlockTime
    const unsigned taps_count = r.u8();
    for (unsigned i = 0; i < taps_count && r.ok(); ++i) {
        r.skip(6);  // id, use, association_tag
        r.skip(r.u8());
    }
    userInfo = r.sub(r.u8());
    return r.ok();
}

// StreamInfo and the event names of a "ste" objectInfo, the taps and event
// ids of its body (TR 101 202 clause 4.7.6 tables 4.8 and 4.9).
bool readStreamEvent(ByteReader info, ByteReader body, StreamEventObject& ste) {
    info.skip(info.u8());  // aDescription
    info.skip(4 + 4 + 3);  // duration.aSeconds, aMicroSeconds, audio, video, data
    const unsigned eventNames_count = info.u16();
    for (unsigned i = 0; i < eventNames_count && info.ok(); ++i) {
        const uint8_t length = info.u8();
        const uint8_t* name = info.bytes(length);
        // Tested before the name is stored, so a name cut short by the end of the objectInfo is
        // not listed.
        if (!info.ok()) break;
        std::string s = bytesOf(name, length);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        ste.eventNames.push_back(s);
    }
    const unsigned taps_count = body.u8();
    for (unsigned i = 0; i < taps_count && body.ok(); ++i) {
        body.skip(2);  // id
        TapReport tap;
        tap.use = body.u16();
        tap.associationTag = body.u16();
        body.skip(body.u8());  // selector
        if (body.ok()) ste.taps.push_back(tap);
    }
    const unsigned eventIds_count = body.u8();
    for (unsigned i = 0; i < eventIds_count && body.ok(); ++i) {
        const uint16_t id = body.u16();
        if (body.ok()) ste.eventIds.push_back(id);
    }
    return info.ok() && body.ok();
}

// The bindings of a "dir" or "srg" body (TR 101 202 table 4.11) that name
// directories or stream events with a BIOP profile.
void readBindings(uint16_t moduleId, const std::string& key, ByteReader body, size_t maxBindings,
                  ModuleObjects& out, uint64_t* overLimit) {
    const unsigned bindings_count = body.u16();
    for (unsigned i = 0; i < bindings_count && body.ok(); ++i) {
        const unsigned nameComponents_count = body.u8();
        std::string name;
        uint32_t kind = 0;
        for (unsigned c = 0; c < nameComponents_count && body.ok(); ++c) {
            const uint8_t id_length = body.u8();
            std::string id = bytesOf(body.bytes(id_length), id_length);
            while (!id.empty() && id.back() == '\0') id.pop_back();
            const uint8_t kind_length = body.u8();
            // Overwritten for each component, so the kind left after the loop is that of the last
            // one, the object itself; the ids are joined as "a/b".
            kind = kindValue(body.bytes(kind_length), kind_length);
            name += (c ? "/" : "") + id;
        }
        body.u8();  // bindingType
        Ior ior;
        if (!readIor(body, ior)) return;
        body.skip(body.u16());  // objectInfo
        if (!body.ok()) return;
        if ((kind != BIOP_KIND_DIR && kind != BIOP_KIND_STE) || !ior.biopProfile) continue;
        // Compared with all the bindings already in `out`, not just those of this directory.
        // Reading goes on past the limit so that each further matching entry is counted; overLimit
        // must not be null.
        if (out.bindings.size() >= maxBindings) {
            ++*overLimit;
            continue;
        }
        out.bindings.push_back({moduleId, key, ior.moduleId, ior.objectKey, name});
    }
}

}  // namespace

// Returns true for a well-formed IOR even without a usable BIOP profile; biopProfile tells the two
// apart. The cursor ends just after the IOR, which lets readBindings go on to the objectInfo.
bool readIor(ByteReader& r, Ior& out) {
    // Stepped over here; the first BIOP profile body is read by the common
    // reader over the IOR's bytes.
    const uint8_t* start = r.here();
    const size_t before = r.pos();
    const uint32_t type_id_length = r.u32();
    const uint8_t* type_id = r.bytes(type_id_length);
    out.typeId = kindValue(type_id, type_id_length);
    // Pads the type_id to a multiple of four: a length of 5 skips 3 bytes, a length of 4 none.
    if (type_id_length % 4) r.skip(4 - type_id_length % 4);  // alignment_gap
    const uint32_t taggedProfiles_count = r.u32();
    for (uint32_t i = 0; i < taggedProfiles_count && r.ok(); ++i) {
        r.skip(4);  // profileId_tag
        r.skip(r.u32());
    }
    if (!r.ok()) return false;
    dsmcc_common::BiopLocation location;
    // The length passed is what the walk above covered, so the common reader sees this IOR alone
    // and not the bytes after it.
    if (dsmcc_common::readBiopIor(start, r.pos() - before, location)) {
        out.biopProfile = true;
        out.carouselId = location.carouselId;
        out.moduleId = location.moduleId;
        out.objectKey.assign(location.objectKey.begin(), location.objectKey.end());
        out.hasTap = true;
        out.associationTag = location.associationTag;
        out.transactionId = location.transactionId;
    }
    return true;
}

// Accepts only bytes that the structure fills exactly. With no taps and no userInfo that means 14
// bytes: 12 of timeouts and two zero counts.
bool looksLikeBiopModuleInfo(const uint8_t* data, size_t size) {
    ByteReader r(data, size);
    ByteReader userInfo;
    return readBiopModuleInfoHead(r, userInfo) && r.atEnd();
}

// Without the BIOP head the whole input is read as descriptors. An empty list is valid and leaves
// `out` as it was; on false, fields from earlier descriptors stay set.
bool readModuleInfo(const uint8_t* data, size_t size, bool biopModuleInfo, ModuleInfo& out) {
    ByteReader r(data, size);
    ByteReader descriptors = r;
    if (biopModuleInfo && !readBiopModuleInfoHead(r, descriptors)) return false;
    while (descriptors.ok() && descriptors.remaining() > 0) {
        const uint8_t descriptor_tag = descriptors.u8();
        ByteReader d = descriptors.sub(descriptors.u8());
        // A descriptor length that overruns the list fails the whole read, whereas a descriptor
        // too short for its own fields is merely ignored.
        if (!descriptors.ok()) return false;
        if (descriptor_tag == kCrc32Descriptor) {
            const uint32_t crc = d.u32();
            if (d.ok()) out.crc32 = crc;
        } else if (descriptor_tag == kCompressedModuleDescriptor) {
            const uint8_t compression_method = d.u8();
            const uint32_t original_size = d.u32();
            // Only bit 3 is tested, so the usual zlib first byte 0x78 counts as compressed and
            // 0x00 does not.
            if (d.ok() && (compression_method & 0x08)) {
                out.compressed = true;
                out.originalSize = original_size;
            }
        }
    }
    return true;
}

// Appends to `out`, and both limits apply to what it already holds. The walk stops at the first
// malformed message but keeps what the earlier ones gave.
void readModuleObjects(uint16_t moduleId, const uint8_t* data, size_t size, size_t maxBindings,
                       size_t maxStreamEvents, ModuleObjects& out, uint64_t* overLimit) {
    ByteReader chain(data, size);
    while (chain.ok() && chain.remaining() > 0) {
        // BIOP message header: magic, biop_version 1.0, byte_order 0,
        // message_type 0, message_size.
        const uint32_t magic = chain.u32();
        const uint16_t version = chain.u16();
        const uint16_t order_and_type = chain.u16();
        // Moves the chain past the whole message at once, so the next turn starts at the next
        // header however much of this one gets read.
        ByteReader m = chain.sub(chain.u32());
        if (!chain.ok() || magic != kBiopMagic || version != 0x0100 || order_and_type != 0) return;
        const uint8_t objectKey_length = m.u8();
        const std::string key = bytesOf(m.bytes(objectKey_length), objectKey_length);
        const uint32_t objectKind_length = m.u32();
        const uint32_t kind = kindValue(m.bytes(objectKind_length), objectKind_length);
        ByteReader objectInfo = m.sub(m.u16());
        const unsigned serviceContextList_count = m.u8();
        for (unsigned i = 0; i < serviceContextList_count && m.ok(); ++i) {
            m.skip(4);  // context_id
            m.skip(m.u16());
        }
        ByteReader body = m.sub(m.u32());
        if (!m.ok()) return;
        ++out.messages;
        if (kind == BIOP_KIND_SRG) out.gatewayKeys.push_back(key);
        if (kind == BIOP_KIND_SRG || kind == BIOP_KIND_DIR) {
            readBindings(moduleId, key, body, maxBindings, out, overLimit);
        } else if (kind == BIOP_KIND_STE) {
            if (out.streamEvents.size() >= maxStreamEvents) {
                ++*overLimit;
                continue;
            }
            StreamEventObject ste;
            ste.moduleId = moduleId;
            ste.objectKey = key;
            // The result is not used: an object whose info or body breaks off is still listed,
            // with the names, taps and event ids read up to there.
            readStreamEvent(objectInfo, body, ste);
            out.streamEvents.push_back(std::move(ste));
        }
    }
}

// True only when the stream reaches its end, checksum included, after exactly originalSize bytes.
// Once inflation has started, `output` is replaced by whatever was produced, even when the result
// is false.
bool inflateExactly(const uint8_t* data, size_t size, uint32_t originalSize,
                    std::vector<uint8_t>* output) {
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::vector<uint8_t> scratch;
    std::vector<uint8_t>& out = output ? *output : scratch;
    out.clear();
    // Grow with what arrives (a few times the input at first), never past
    // originalSize plus one byte, which tells a longer stream.
    const size_t limit = static_cast<size_t>(originalSize) + 1;
    size_t produced = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (produced == out.size()) {
            // Leaves rc at Z_OK, which the final test takes as failure.
            if (out.size() >= limit) break;
            const size_t grow = std::max<size_t>(size * 4, 65536);
            out.resize(std::min(limit, out.size() + grow));
        }
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
        const uInt before = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
        if (rc == Z_BUF_ERROR && z.avail_out > 0) break;  // input ended early
        // With the output full, this error only means that more room is needed, so the loop goes
        // on and grows the buffer.
        if (rc == Z_BUF_ERROR) rc = Z_OK;
    }
    inflateEnd(&z);
    out.resize(produced);
    return rc == Z_STREAM_END && produced == originalSize;
}

std::string hexBytes(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // Read as unsigned char so that bytes from 0x80 up do not give a negative index into digits.
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 0x0F];
    }
    return s;
}

// Width counts the digits after "0x" and is a minimum: 0x3B at width 4 gives "0x003b", and a
// larger value is not shortened to fit it.
std::string hexNumber(uint64_t value, int width) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%0*llx", width, static_cast<unsigned long long>(value));
    return b;
}

}  // namespace probe
}  // namespace dsmcc_analysis
