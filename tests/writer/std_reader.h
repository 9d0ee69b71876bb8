// std_reader.h - a test-side reader of the structures the writer makes, written
// from the layouts of ISO/IEC 13818-6, EN 301 192, TR 101 202 and 13818-1
// (not from the library's parsers), strict about every length: a length field
// that does not match the bytes that follow makes the parse fail.
#ifndef DSMCC_TESTS_WRITER_STD_READER_H
#define DSMCC_TESTS_WRITER_STD_READER_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "writer/dsmcc_writer.h"

namespace std_reader {

using dsmcc_writer::Bytes;

struct Section {
    uint8_t table_id = 0;
    bool section_syntax_indicator = false;
    bool private_indicator = false;
    uint8_t reserved = 0;  // the two bits after private_indicator
    uint16_t section_length = 0;
    uint16_t table_id_extension = 0;
    uint8_t version_number = 0;
    bool current_next_indicator = false;
    uint8_t section_number = 0;
    uint8_t last_section_number = 0;
    Bytes payload;  // between last_section_number and CRC_32
    bool crcOk = false;
};
// Fails unless the byte count is 3 + section_length and at least 12.
std::optional<Section> parseSection(const Bytes& bytes);

struct Message {
    uint8_t protocolDiscriminator = 0;
    uint8_t dsmccType = 0;
    uint16_t messageId = 0;
    uint32_t transactionId = 0;  // or downloadId
    uint8_t reserved = 0;
    Bytes adaptation;
    Bytes body;
};
// Fails unless messageLength covers exactly the rest of the payload.
std::optional<Message> parseMessage(const Bytes& payload);

struct Dsi {
    Bytes serverId;
    Bytes compatibilityDescriptor;
    Bytes privateData;
};
std::optional<Dsi> parseDsi(const Bytes& body);

struct DiiModule {
    uint16_t moduleId = 0;
    uint32_t moduleSize = 0;
    uint8_t moduleVersion = 0;
    Bytes moduleInfo;
};
struct Dii {
    uint32_t downloadId = 0;
    uint16_t blockSize = 0;
    uint8_t windowSize = 0, ackPeriod = 0;
    uint32_t tCDownloadWindow = 0, tCDownloadScenario = 0;
    Bytes compatibilityDescriptor;
    std::vector<DiiModule> modules;
    Bytes privateData;
};
std::optional<Dii> parseDii(const Bytes& body);

struct Ddb {
    uint16_t moduleId = 0;
    uint8_t moduleVersion = 0;
    uint8_t reserved = 0;
    uint16_t blockNumber = 0;
    Bytes blockData;
};
std::optional<Ddb> parseDdb(const Bytes& body);

struct Descriptor {
    uint8_t tag = 0;
    Bytes data;
};
// Fails when the last descriptor runs past the bytes.
std::optional<std::vector<Descriptor>> parseDescriptors(const Bytes& bytes);

struct Group {
    uint32_t groupId = 0, groupSize = 0;
    Bytes groupCompatibility, groupInfo;
};
std::optional<std::vector<Group>> parseGroupInfoIndication(const Bytes& privateData);

struct Tap {
    uint16_t id = 0, use = 0, association_tag = 0;
    Bytes selector;
};
struct ModuleInfo {
    uint32_t moduleTimeOut = 0, blockTimeOut = 0, minBlockTime = 0;
    std::vector<Tap> taps;
    Bytes userInfo;
};
std::optional<ModuleInfo> parseModuleInfo(const Bytes& bytes);

struct Ior {
    uint32_t typeId = 0;
    uint32_t firstProfileTag = 0;
    // BIOP profile
    uint32_t carouselId = 0;
    uint16_t moduleId = 0;
    Bytes objectKey;
    std::vector<Tap> taps;
    // Lite Options profile
    uint16_t transport_stream_id = 0, original_network_id = 0, service_id = 0;
    size_t length = 0;  // bytes of the IOR
};
// Parses the IOR at the start of `bytes` (its first profile in full).
std::optional<Ior> parseIor(const Bytes& bytes);

struct BiopMessage {
    Bytes objectKey;
    uint32_t kind = 0;
    Bytes objectInfo;
    size_t contextCount = 0;
    Bytes body;
    size_t size = 0;  // 12 + message_size
};
// The message at the start of `bytes`.
std::optional<BiopMessage> parseBiop(const Bytes& bytes);
std::optional<std::vector<BiopMessage>> parseChain(const Bytes& module);

struct BindingInfo {
    std::string name;  // without the terminating zero
    bool hadZero = false;
    uint32_t kind = 0;
    uint8_t bindingType = 0;
    Ior ior;
    Bytes objectInfo;
};
std::optional<std::vector<BindingInfo>> parseDirectoryBody(const Bytes& body);

// A carousel as a flat map: path -> description. Directories "dir",
// files "fil:" + content, stream events "ste:" + names/ids/taps, streams
// "str:" + taps, external objects "ext:" + kind and service.
using Tree = std::map<std::string, std::string>;
Tree describe(const dsmcc_writer::Node& root);

// Reads one cycle of object-carousel sections (any order): DSI -> service
// gateway, DIIs -> modules, DDBs -> module data (CRC32 descriptor checked,
// inflated when compressed), then walks the directories. Fails with a message
// in `error` on any inconsistency.
std::optional<Tree> readObjectCarousel(const std::vector<Bytes>& sections, std::string* error);

// Transport stream: sections per PID, gathered across packets with pointer
// fields; checks sync bytes, continuity counters and stuffing.
std::optional<std::map<uint16_t, std::vector<Bytes>>> demux(const Bytes& ts, std::string* error);

}  // namespace std_reader

#endif  // DSMCC_TESTS_WRITER_STD_READER_H
