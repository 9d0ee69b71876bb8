// DSMCC_DSI.cpp - bounded accessors of a DownloadServerInitiate section.
//
// Layout (ISO/IEC 13818-6 clauses 7.2.2 and 7.3.6), offsets from table_id:
//   0   8 bytes   private section header
//   8   12 bytes  dsmccMessageHeader: protocolDiscriminator, dsmccType,
//                 messageId, transactionId (12), reserved, adaptationLength
//                 (17), messageLength (18)
//   20  A bytes   dsmccAdaptationHeader
//   20+A          serverId (20), compatibilityDescriptorLength C (2),
//                 compatibilityDescriptor (C), privateDataLength P (2),
//                 privateData (P)
// Every accessor reads through one ByteReader over the bytes given, so a
// field that reaches past them turns into the accessor's failure value.
#include "carousel/dc/DSMCC_DSI.h"

#include "common/ByteReader.h"

namespace {

constexpr uint32_t kMinDsiMessageLength = 24;  // serverId + two length fields

struct DsiHeader {
    uint8_t adaptationLength;
    uint16_t messageLength;
};

// Reads adaptationLength and messageLength; the reader fails when the
// section is shorter than the message header.
DsiHeader ReadHeader(ByteReader& r) {
    DsiHeader h{};
    r.skip(17);
    h.adaptationLength = r.u8();
    h.messageLength = r.u16();
    return h;
}

// Reads up to privateDataLength, leaving r on the privateData bytes. False
// when the header, serverId or compatibilityDescriptor is cut short or the
// message is too short to hold them.
bool ReachPrivateData(ByteReader& r, uint16_t* privateDataLength) {
    DsiHeader h = ReadHeader(r);
    if (!r.ok() || h.messageLength < kMinDsiMessageLength) return false;
    r.skip(h.adaptationLength);
    r.skip(20);  // serverId
    uint16_t compatibilityDescriptorLength = r.u16();
    r.skip(compatibilityDescriptorLength);
    *privateDataLength = r.u16();
    return r.ok();
}

}  // namespace

uint32_t DSMCCDSI_GetTransactionId(const uint8_t* section, uint32_t length) {
    ByteReader r(section, length);
    r.skip(12);
    uint32_t transactionId = r.u32();
    return r.ok() ? transactionId : 0;
}

const uint8_t* DSMCCDSI_GetServerId(const uint8_t* section, uint32_t length) {
    ByteReader r(section, length);
    DsiHeader h = ReadHeader(r);
    r.skip(h.adaptationLength);
    const uint8_t* serverId = r.bytes(20);
    return r.ok() ? serverId : nullptr;
}

uint16_t DSMCCDSI_GetPrivateDataLen(const uint8_t* section, uint32_t length) {
    ByteReader r(section, length);
    uint16_t privateDataLength = 0;
    return ReachPrivateData(r, &privateDataLength) ? privateDataLength : 0;
}

bool DSMCCDSI_GetPrivateData(const uint8_t* section, uint32_t length, const uint8_t** data,
                             uint32_t* dataLength) {
    ByteReader r(section, length);
    uint16_t privateDataLength = 0;
    if (!ReachPrivateData(r, &privateDataLength)) return false;
    const uint8_t* privateData = r.bytes(privateDataLength);
    if (!r.ok()) return false;
    if (data) *data = privateData;
    if (dataLength) *dataLength = privateDataLength;
    return true;
}
