// dsi_reader.h - where an object carousel's service gateway lies, from its
// DownloadServerInitiate message (ISO/IEC 13818-6 clause 7.3.6, table 7-10;
// ETSI TR 101 202 clause 4.7.4) and the IOR in it (TR 101 202 tables 4.5 and
// 4.6).
//
// For what lies outside the library: a host that makes up a program map
// table for a carousel no PSI describes, and the tool. The readers check
// syntax only (a DSI's CRC_32 is the demultiplexer's business) and never read
// past a *_length field's scope.
#ifndef DSMCC_COMMON_DSI_READER_H
#define DSMCC_COMMON_DSI_READER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dsmcc_common {

constexpr uint8_t kDsmccUnTableId = 0x3B;  // DSI and DII sections (13818-6 table 9-3)
constexpr uint16_t kDsiMessageId = 0x1006;
constexpr uint32_t kTagBiopProfile = 0x49534F06;  // TAG_BIOP
constexpr uint32_t kTagObjectLocation = 0x49534F50;
constexpr uint32_t kTagConnBinder = 0x49534F40;

// An object in this carousel, as a BIOP profile body names it.
struct BiopLocation {
    uint32_t carouselId = 0;
    uint16_t moduleId = 0;
    std::vector<uint8_t> objectKey;
    // The first tap of the ConnBinder, which TR 101 202 4.7.3.2 makes the
    // BIOP_DELIVERY_PARA_USE tap of the DII that announces the module.
    uint16_t tapUse = 0;
    uint16_t associationTag = 0;
    uint32_t transactionId = 0;  // 0xFFFFFFFF when the selector has none
    uint32_t timeout = 0xFFFFFFFF;
};

// Reads an IOR (type_id, its alignment gap, taggedProfiles) of `length`
// bytes and the first BIOP profile body in it. False when there is none
// (an IOR of a Lite Options profile only names an object elsewhere), when
// the body lacks its ObjectLocation or ConnBinder, or when a field lies
// outside its scope.
bool readBiopIor(const uint8_t* ior, size_t length, BiopLocation& out);

// Reads a DSI section (table_id 0x3B to CRC_32) and the service gateway's
// IOR at the start of its privateData (ServiceGatewayInfo, TR 101 202 table
// 4.15). False for any other section or a DSI whose IOR readBiopIor refuses.
bool readDsiServiceGateway(const uint8_t* section, size_t length, BiopLocation& out);

}  // namespace dsmcc_common

#endif  // DSMCC_COMMON_DSI_READER_H
