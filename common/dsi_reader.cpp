// dsi_reader.cpp - the service gateway's location from a DSI.
#include "common/dsi_reader.h"

#include "common/ByteReader.h"

namespace dsmcc_common {

namespace {

// BIOP::ObjectLocation (TR 101 202 table 4.6).
bool readObjectLocation(ByteReader r, BiopLocation& out) {
    // The fields go straight into out, so a false return can leave it partly written. readBiopIor
    // allows for this by giving each profile a location of its own.
    out.carouselId = r.u32();
    out.moduleId = r.u16();
    r.skip(2);  // version.major, version.minor
    const uint8_t objectKey_length = r.u8();
    const uint8_t* objectKey = r.bytes(objectKey_length);
    // Has to come before the assign, which walks objectKey_length bytes from the pointer and needs
    // them to be there.
    if (!r.ok()) return false;
    out.objectKey.assign(objectKey, objectKey + objectKey_length);
    return true;
}

// DSM::ConnBinder: its first BIOP::Tap.
bool readConnBinder(ByteReader r, BiopLocation& out) {
    const uint8_t taps_count = r.u8();
    r.skip(2);  // id
    out.tapUse = r.u16();
    out.associationTag = r.u16();
    const uint8_t selector_length = r.u8();
    // The selector gets its own bounds, so a short one cannot take bytes from what follows it.
    // Later taps are left unread.
    ByteReader selector = r.sub(selector_length);
    if (!r.ok() || taps_count == 0) return false;
    // Set here because a selector may be absent, short or of another type, and the struct's own
    // default for transactionId is 0. The ten bytes asked for below are 2 for the type and 4 for
    // each value.
    out.transactionId = 0xFFFFFFFF;
    out.timeout = 0xFFFFFFFF;
    // The delivery parameters selector: selector_type 0x0001, transactionId,
    // timeout (TR 101 202 table 4.6).
    if (selector.remaining() >= 10 && selector.u16() == 0x0001) {
        out.transactionId = selector.u32();
        out.timeout = selector.u32();
    }
    return true;
}

// BIOPProfileBody after profileId_tag and profile_data_length.
bool readBiopProfileBody(ByteReader r, BiopLocation& out) {
    const uint8_t profile_data_byte_order = r.u8();
    const uint8_t liteComponents_count = r.u8();
    if (!r.ok() || profile_data_byte_order != 0x00) return false;  // big-endian only
    // Each flag turns true once its component has been read whole. After that a second component
    // of the same tag is passed over, while one that failed leaves room for a later one to be
    // tried.
    bool location = false, binder = false;
    for (unsigned i = 0; i < liteComponents_count; ++i) {
        const uint32_t componentId_tag = r.u32();
        const uint8_t component_data_length = r.u8();
        // Moves r past the component whatever its tag, so unknown components are skipped by their
        // length.
        ByteReader component = r.sub(component_data_length);
        if (!r.ok()) return false;
        if (componentId_tag == kTagObjectLocation && !location)
            location = readObjectLocation(component, out);
        else if (componentId_tag == kTagConnBinder && !binder)
            binder = readConnBinder(component, out);
    }
    return location && binder;
}

}  // namespace

bool readBiopIor(const uint8_t* ior, size_t length, BiopLocation& out) {
    ByteReader r(ior, length);
    const uint32_t type_id_length = r.u32();
    r.skip(type_id_length);
    // Pads type_id to a multiple of four: a length of 5 skips 3 more bytes, a length of 4 none.
    if (type_id_length % 4 != 0) r.skip(4 - type_id_length % 4);  // alignment_gap
    const uint32_t taggedProfiles_count = r.u32();
    // Each profile takes at least 8 bytes, so a huge count ends on the bounds.
    for (uint32_t i = 0; i < taggedProfiles_count && r.ok(); ++i) {
        const uint32_t profileId_tag = r.u32();
        const uint32_t profile_data_length = r.u32();
        ByteReader body = r.sub(profile_data_length);
        if (!r.ok()) return false;
        // Fresh for each profile, so values from a BIOP body that was refused do not leak into the
        // next one tried.
        BiopLocation location;
        if (profileId_tag == kTagBiopProfile && readBiopProfileBody(body, location)) {
            out = std::move(location);
            return true;
        }
    }
    return false;
}

bool readDsiServiceGateway(const uint8_t* section, size_t length, BiopLocation& out) {
    ByteReader r(section, length);
    const uint8_t table_id = r.u8();
    // The low 12 bits are the length; the upper four are flag and reserved bits.
    const uint16_t section_length = r.u16() & 0x0FFF;
    ByteReader s = r.sub(section_length);
    s.skip(2 + 1 + 1 + 1);  // table_id_extension, version, section_number, last_section_number
    // The test for four remaining bytes guards the subtraction on the next line, which would
    // otherwise go below zero.
    if (!s.ok() || table_id != kDsmccUnTableId || s.remaining() < 4) return false;
    ByteReader m = s.sub(s.remaining() - 4);  // CRC_32 or checksum behind
    // dsmccMessageHeader (ISO/IEC 13818-6 table 2-1)
    const uint8_t protocolDiscriminator = m.u8();
    const uint8_t dsmccType = m.u8();
    const uint16_t messageId = m.u16();
    m.skip(4 + 1);  // transactionId, reserved
    const uint8_t adaptationLength = m.u8();
    const uint16_t messageLength = m.u16();
    if (!m.ok() || protocolDiscriminator != 0x11 || dsmccType != 0x03 || messageId != kDsiMessageId)
        return false;
    // From here the reads are bounded by messageLength, not by the section, and the adaptation
    // header counts towards it.
    ByteReader msg = m.sub(messageLength);
    msg.skip(adaptationLength);  // dsmccAdaptationHeader, inside messageLength
    // DownloadServerInitiate (table 7-10)
    msg.skip(20);  // serverId
    const uint16_t compatibilityDescriptorLength = msg.u16();
    msg.skip(compatibilityDescriptorLength);
    const uint16_t privateDataLength = msg.u16();
    const uint8_t* privateData = msg.bytes(privateDataLength);
    if (!msg.ok()) return false;
    // The IOR reader stops at the first usable profile, so whatever follows the IOR in privateData
    // is ignored.
    return readBiopIor(privateData, privateDataLength, out);
}

}  // namespace dsmcc_common
