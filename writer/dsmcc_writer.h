// dsmcc_writer.h - builds DSM-CC carousels and MPEG-2 transport streams for
// tests, benchmarks, fuzz corpora, the `dsmcc make` tool and the sample stream.
//
// Everything is written from the layouts of the standards:
//   ISO/IEC 13818-6 clause 9.2 (DSMCC_section), 6/7 (dsmccMessageHeader,
//   DownloadServerInitiate, DownloadInfoIndication, DownloadDataBlock),
//   clause 11 (BIOP messages, IORs), clause 8 (stream descriptors);
//   ETSI EN 301 192 clause 9 (data carousel, group list, module descriptors);
//   ETSI TR 101 202 clause 4.7 (object carousel profile);
//   ISO/IEC 13818-1 (transport packets, PAT, PMT, CRC_32).
//
// All functions are pure: they take values and return std::vector<uint8_t>.
// Impossible requests (a section over 4096 bytes, a name over 255 bytes, a
// block size of 0 ...) throw std::invalid_argument. Multi-byte fields are
// big-endian. Nothing here keeps global state; every function may be called
// from any thread.
#ifndef DSMCC_WRITER_H
#define DSMCC_WRITER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dsmcc_writer {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Byte appenders (big-endian), for tests that hand-build odd structures.
void put8(Bytes& out, uint32_t v);
void put16(Bytes& out, uint32_t v);
void put24(Bytes& out, uint32_t v);
void put32(Bytes& out, uint32_t v);
void putBytes(Bytes& out, const Bytes& b);
void putBytes(Bytes& out, const std::string& s);  // the characters, no terminator
Bytes toBytes(const std::string& s);

// ---------------------------------------------------------------------------
// Constants.
constexpr uint8_t kTableDsiDii = 0x3B;  // U-N messages (DSI, DII)
constexpr uint8_t kTableDdb = 0x3C;     // DownloadDataBlock
constexpr uint8_t kTableStreamDescriptors = 0x3D;
constexpr uint16_t kMessageIdDII = 0x1002;  // DownloadInfoIndication
constexpr uint16_t kMessageIdDDB = 0x1003;  // DownloadDataBlock
constexpr uint16_t kMessageIdDSI = 0x1006;  // DownloadServerInitiate
constexpr uint16_t kMaxBlockSize = 4066;    // largest DDB block in one section
constexpr size_t kMaxSectionSize = 4096;    // 3 + section_length (<= 4093)

// BIOP object kinds (the big-endian value of "srg\0" etc.).
constexpr uint32_t kKindSrg = 0x73726700;
constexpr uint32_t kKindDir = 0x64697200;
constexpr uint32_t kKindFil = 0x66696C00;
constexpr uint32_t kKindStr = 0x73747200;
constexpr uint32_t kKindSte = 0x73746500;

constexpr uint32_t kTagBiop = 0x49534F06;         // TAG_BIOP profile
constexpr uint32_t kTagLiteOptions = 0x49534F05;  // TAG_LITE_OPTIONS profile
constexpr uint32_t kTagObjectLocation = 0x49534F50;
constexpr uint32_t kTagConnBinder = 0x49534F40;
constexpr uint32_t kTagServiceLocation = 0x49534F46;

// Tap uses (ISO/IEC 13818-6 table 5-... / TR 101 202 table 4.3).
constexpr uint16_t kStrNptUse = 0x000B;
constexpr uint16_t kStrStatusAndEventUse = 0x000C;
constexpr uint16_t kStrEventUse = 0x000D;
constexpr uint16_t kStrStatusUse = 0x000E;
constexpr uint16_t kBiopDeliveryParaUse = 0x0016;
constexpr uint16_t kBiopObjectUse = 0x0017;
constexpr uint16_t kBiopEsUse = 0x0018;
constexpr uint16_t kBiopProgramUse = 0x0019;

// ---------------------------------------------------------------------------
// CRC and compression.

// CRC-32/MPEG-2 of the bytes (the project's shared one, common/crc32_mpeg2.h).
uint32_t crc32(const Bytes& data);
// zlib (RFC 1950) stream of the data, made with compress2 at the given level.
Bytes zlibCompress(const Bytes& data, int level = 9);

// ---------------------------------------------------------------------------
// Sections (ISO/IEC 13818-6 clause 9.2.2, DSMCC_section).

// Raw overrides of section fields, for malformed-input tests. Unset fields
// take the value the standard calls for.
struct SectionOverrides {
    std::optional<uint8_t> table_id;
    std::optional<uint16_t> table_id_extension;
    std::optional<uint8_t> version_number;  // 5 bits
    std::optional<bool> current_next_indicator;
    std::optional<uint8_t> section_number;
    std::optional<uint8_t> last_section_number;
    std::optional<uint16_t> section_length;  // 12 bits, written as given; bytes unchanged
    bool corruptCrc = false;                 // CRC_32 written with its low bit flipped
};

// A long-form private section: table_id, section_syntax_indicator 1,
// private_indicator 0 (the complement of section_syntax_indicator, 13818-6
// 9.2.2.2), reserved '11', section_length, table_id_extension, reserved '11',
// version_number, current_next_indicator, section_number, last_section_number,
// payload, CRC_32. The same form serves PAT, PMT and SDT (with
// private_indicator 0 too, as 13818-1 requires for PAT/PMT).
Bytes longSection(uint8_t table_id, uint16_t table_id_extension, uint8_t version_number,
                  uint8_t section_number, uint8_t last_section_number, const Bytes& payload,
                  const SectionOverrides& overrides = {});

// Options of the 12-byte dsmccMessageHeader / dsmccDownloadDataHeader
// (13818-6 tables 2-1 and 7-3) and its dsmccAdaptationHeader.
struct HeaderOptions {
    uint8_t protocolDiscriminator = 0x11;
    uint8_t dsmccType = 0x03;           // U-N download message
    Bytes adaptation;                   // dsmccAdaptationHeader bytes; adaptationLength = size
    std::optional<uint16_t> messageId;  // raw override
    std::optional<uint8_t> adaptationLength;  // raw override (bytes unchanged)
    std::optional<uint16_t> messageLength;    // raw override (bytes unchanged)
};

// A dsmccAdaptationHeader: adaptationType (1) then its data.
Bytes adaptationHeader(uint8_t adaptationType, const Bytes& adaptationDataBytes);

// The message: header (messageId, transactionId or downloadId, reserved 0xFF,
// adaptationLength, messageLength), adaptation header, body.
Bytes dsmccMessage(uint16_t messageId, uint32_t transactionIdOrDownloadId, const Bytes& body,
                   const HeaderOptions& header = {});

// compatibilityDescriptor() of 13818-6 table 6-1. The DSI/DII/group structs
// below hold the bytes that follow compatibilityDescriptorLength; this builds
// them from entries (descriptorCount, then each descriptor).
struct CompatibilityEntry {
    uint8_t descriptorType = 0x01;
    uint8_t specifierType = 0x01;  // IEEE OUI
    uint32_t specifierData = 0;    // 24 bits
    uint16_t model = 0;
    uint16_t version = 0;
    Bytes subDescriptors;  // subDescriptorCount (1) is written from the raw list
    uint8_t subDescriptorCount = 0;
};
Bytes compatibilityDescriptorContent(const std::vector<CompatibilityEntry>& entries);

// DownloadServerInitiate (13818-6 table 7-10).
struct Dsi {
    uint32_t transactionId = 0x80000000;
    Bytes serverId = Bytes(20, 0xFF);
    Bytes compatibilityDescriptor;  // after its length field; empty: length 0
    Bytes privateData;              // group list (DC) or ServiceGatewayInfo (OC)
};
Bytes dsiBody(const Dsi& dsi);
// Table 0x3B, table_id_extension = transactionId & 0xFFFF, version 0,
// section 0 of 0.
Bytes dsiSection(const Dsi& dsi, const HeaderOptions& header = {},
                 const SectionOverrides& section = {});

// DownloadInfoIndication (13818-6 table 7-6).
struct DiiModule {
    uint16_t moduleId = 0;
    uint32_t moduleSize = 0;
    uint8_t moduleVersion = 0;
    Bytes moduleInfo;  // at most 255 bytes
};
struct Dii {
    uint32_t transactionId = 0x80000002;
    uint32_t downloadId = 0;
    uint16_t blockSize = kMaxBlockSize;
    uint8_t windowSize = 0;
    uint8_t ackPeriod = 0;
    uint32_t tCDownloadWindow = 0;
    uint32_t tCDownloadScenario = 0;
    Bytes compatibilityDescriptor;  // after its length field
    std::vector<DiiModule> modules;
    Bytes privateData;
};
Bytes diiBody(const Dii& dii);
Bytes diiSection(const Dii& dii, const HeaderOptions& header = {},
                 const SectionOverrides& section = {});

// DownloadDataBlock (13818-6 table 7-7): moduleId, moduleVersion,
// reserved 0xFF, blockNumber, blockDataByte.
struct Ddb {
    uint32_t downloadId = 0;
    uint16_t moduleId = 0;
    uint8_t moduleVersion = 0;
    uint16_t blockNumber = 0;
    Bytes blockData;
    uint8_t last_section_number = 0;  // (number of blocks - 1) & 0xFF for a whole module
};
Bytes ddbBody(const Ddb& ddb);
// Table 0x3C, table_id_extension = moduleId, version_number = moduleVersion
// & 0x1F, section_number = blockNumber & 0xFF.
Bytes ddbSection(const Ddb& ddb, const HeaderOptions& header = {},
                 const SectionOverrides& section = {});
// The DDB series of a whole module, blocks of blockSize bytes (the last may be
// shorter). A module of 0 bytes gets one empty block 0.
std::vector<Bytes> moduleDdbSections(uint32_t downloadId, uint16_t moduleId, uint8_t moduleVersion,
                                     const Bytes& moduleData, uint16_t blockSize,
                                     const HeaderOptions& header = {});

// transactionId parts (13818-6 7.2.1, as TR 101 202 4.7.5 uses them):
// originator (2 bits) | version (14) | identification (15) | update flag (1).
uint32_t makeTransactionId(uint16_t identification, uint16_t version, bool updateFlag = false,
                           uint8_t originator = 2);
uint32_t withTransactionVersion(uint32_t transactionId, uint16_t version);
uint16_t transactionVersion(uint32_t transactionId);

// ---------------------------------------------------------------------------
// Descriptors (tag, length, data) and the data-carousel group list.

Bytes descriptor(uint8_t tag, const Bytes& data);
// EN 301 192 table 9.x data-carousel descriptors (moduleInfo / groupInfo).
Bytes typeDescriptor(const std::string& mimeType);                       // 0x01
Bytes nameDescriptor(const std::string& name);                           // 0x02
Bytes infoDescriptor(const std::string& lang, const std::string& text);  // 0x03
Bytes moduleLinkDescriptor(uint8_t position, uint16_t moduleId);         // 0x04
Bytes crc32Descriptor(uint32_t crc);                                     // 0x05
Bytes estDownloadTimeDescriptor(uint32_t seconds);                       // 0x07
// 0x09: compression_method (bit 0x08 set: zlib, RFC 1950), original_size.
Bytes compressedModuleDescriptor(uint32_t original_size, uint8_t compression_method = 0x08);

// GroupInfoIndication (EN 301 192 clause 9.3, the DSI privateData of a
// two-layer data carousel).
struct Group {
    uint32_t groupId = 0;      // transactionId of the DII that describes the group
    uint32_t groupSize = 0;    // total size of the group's modules
    Bytes groupCompatibility;  // after its length field
    Bytes groupInfo;           // descriptors
};
// numberOfGroups, the groups, then privateDataLength and privateData.
Bytes groupInfoIndication(const std::vector<Group>& groups, const Bytes& privateData = {});

// One broadcast cycle of a carousel, kept by message type.
struct Sections {
    std::vector<Bytes> dsi;  // empty for a one-layer data carousel
    std::vector<Bytes> dii;
    std::vector<Bytes> ddb;  // module by module, block order
    // DSI, then DIIs, then all DDBs: a sensible order for one cycle.
    std::vector<Bytes> cycle() const;
};

// A data-carousel module, made ready for transmission.
struct DcModule {
    uint16_t moduleId = 0;
    uint8_t moduleVersion = 0;
    Bytes data;             // the module's content, before compression
    bool compress = false;  // zlib + compressed module descriptor
    bool crc32 = false;     // CRC32 descriptor over the bytes transmitted
    Bytes extraModuleInfo;  // further descriptors, written first
};
struct PreparedModule {
    Bytes transmitted;  // what the DDBs carry (compressed when asked)
    Bytes moduleInfo;   // extra descriptors, then 0x09, then 0x05 as asked
};
PreparedModule prepareDcModule(const DcModule& module);

struct DcGroup {
    uint32_t transactionId = 0x80000002;  // of its DII (= groupId in the group list)
    std::vector<DcModule> modules;
    Bytes groupInfo;
};
struct DataCarouselOptions {
    uint32_t downloadId = 1;
    uint16_t blockSize = kMaxBlockSize;
    bool twoLayer = true;  // DSI with group list; false: DIIs only (one group)
    uint32_t dsiTransactionId = 0x80000000;
};
// DSI (two-layer), one DII per group, DDBs of every module.
Sections buildDataCarousel(const std::vector<DcGroup>& groups, const DataCarouselOptions& options);

// ---------------------------------------------------------------------------
// BIOP (ISO/IEC 13818-6 clause 11, TR 101 202 clause 4.7).

// Tap: id, use, association_tag, selector_length, selector.
struct Tap {
    uint16_t id = 0;
    uint16_t use = 0;
    uint16_t association_tag = 0;
    Bytes selector;
};
Bytes tapBytes(const Tap& tap);
// BIOP_DELIVERY_PARA_USE tap with its 10-byte selector: selector_type 0x0001,
// transactionId, timeout (microseconds).
Tap deliveryParaTap(uint16_t association_tag, uint32_t transactionId, uint32_t timeout);

// BIOP::ModuleInfo: moduleTimeOut, blockTimeOut, minBlockTime, taps,
// userInfoLength, userInfo (descriptors such as 0x05 and 0x09).
struct BiopModuleInfo {
    uint32_t moduleTimeOut = 60000000;
    uint32_t blockTimeOut = 10000000;
    uint32_t minBlockTime = 0;
    std::vector<Tap> taps;  // usually one BIOP_OBJECT_USE tap
    Bytes userInfo;
};
Bytes biopModuleInfo(const BiopModuleInfo& info);

// IOR with a BIOP profile: BIOP::ObjectLocation (carouselId, moduleId,
// version 1.0, objectKey of any length) and DSM::ConnBinder with its taps
// (the first normally a deliveryParaTap).
struct BiopProfile {
    uint32_t carouselId = 1;
    uint16_t moduleId = 0;
    Bytes objectKey;
    std::vector<Tap> taps;
};
// The tagged profile: profileId_tag, profile_data_length, profile data.
Bytes biopProfile(const BiopProfile& profile);

// Lite Options profile: DSM::ServiceLocation with the NSAP service domain
// (AFI 0x00, type 0x00, carouselId, specifierType 0x01, DVB OUI 0x00015A,
// transport_stream_id, original_network_id, service_id, reserved 0xFFFFFFFF),
// the CosNaming pathName and an empty initialContext.
struct PathComponent {
    std::string id;
    std::string kind;  // "dir", "fil" ...
};
struct LiteOptionsProfile {
    uint32_t carouselId = 1;
    uint16_t transport_stream_id = 0;
    uint16_t original_network_id = 0;
    uint16_t service_id = 0;
    std::vector<PathComponent> path;
};
Bytes liteOptionsProfile(const LiteOptionsProfile& profile);

// IOR: type_id_length 4, type_id (the kind), taggedProfiles_count, profiles.
Bytes ior(uint32_t typeId, const std::vector<Bytes>& taggedProfiles);
// Shorthand: an IOR with one BIOP profile and one BIOP_DELIVERY_PARA_USE tap.
Bytes biopIor(uint32_t typeId, uint32_t carouselId, uint16_t moduleId, const Bytes& objectKey,
              uint16_t association_tag, uint32_t diiTransactionId, uint32_t timeout = 0xFFFFFFFF);

// A serviceContextList entry: context_id, context_data_length, context_data.
struct ServiceContext {
    uint32_t context_id = 0;
    Bytes data;
};

// Generic BIOP message: header (magic, version 1.0, byte_order 0,
// message_type 0, message_size), objectKey, objectKind (4 bytes), objectInfo,
// serviceContextList, messageBody_length, messageBody.
Bytes biopMessage(const Bytes& objectKey, uint32_t kind, const Bytes& objectInfo,
                  const Bytes& messageBody, const std::vector<ServiceContext>& contexts = {});

// A binding of a directory. The name is written with a terminating zero
// (id_length counts it), as broadcast carousels do; nameWithZero false
// writes it bare. kind_data is the 4-byte kind ("fil\0" ...).
struct Binding {
    std::string name;
    uint32_t kind = kKindFil;
    uint8_t bindingType = 0x01;  // 0x01 nobject, 0x02 ncontext (directories)
    Bytes ior;
    Bytes objectInfo;  // files: 8-byte DSM::File::ContentSize in practice
    bool nameWithZero = true;
};
Bytes bindingBytes(const Binding& binding);
// Directory ("dir") or service gateway ("srg") message: bindings_count, bindings.
Bytes directoryMessage(const Bytes& objectKey, const std::vector<Binding>& bindings,
                       bool serviceGateway = false, const Bytes& objectInfo = {});
// File ("fil"): objectInfo = ContentSize (8 bytes) then extraObjectInfo;
// body = content_length, content.
Bytes fileMessage(const Bytes& objectKey, const Bytes& content, const Bytes& extraObjectInfo = {});

// BIOP::StreamInfo (objectInfo of "str" and "ste").
struct StreamInfo {
    std::string aDescription;
    uint32_t aSeconds = 0;
    uint32_t aMicroSeconds = 0;
    uint8_t audio = 0;
    uint8_t video = 0;
    uint8_t data = 0;
};
// Stream ("str"): objectInfo StreamInfo; body taps_count, taps.
Bytes streamMessage(const Bytes& objectKey, const StreamInfo& info, const std::vector<Tap>& taps);
// Stream event ("ste"): objectInfo StreamInfo, eventNames_count, names (with
// terminating zero); body taps_count, taps (STR_EVENT_USE, BIOP_PROGRAM_USE),
// eventIds_count, eventIds.
struct StreamEventMessage {
    StreamInfo info;
    std::vector<std::string> eventNames;
    std::vector<uint16_t> eventIds;
    std::vector<Tap> taps;
};
Bytes streamEventMessage(const Bytes& objectKey, const StreamEventMessage& message);

// ServiceGatewayInfo (TR 101 202 4.7.4, the DSI privateData of an object
// carousel): the IOR, downloadTaps_count 0, serviceContextList_count 0,
// userInfoLength 0.
Bytes serviceGatewayInfo(const Bytes& serviceGatewayIor);

// ---------------------------------------------------------------------------
// Whole object carousel from a tree.

struct Event {
    std::string name;
    uint16_t eventId = 0;
};
struct Node {
    enum class Type { Directory, File, Stream, StreamEvent, External };
    Type type = Type::Directory;
    std::string name;            // binding name (ignored for the root)
    std::vector<Node> children;  // Directory: bindings in this order
    Bytes content;               // File
    // File whose bytes are read only when its module is built (a large
    // tree): contentSize of them, from loadContent, which must answer that
    // many (else the build throws std::runtime_error).
    std::function<Bytes()> loadContent;
    uint64_t contentSize = 0;
    std::vector<Event> events;         // StreamEvent
    std::vector<Tap> taps;             // Stream, StreamEvent: taps of the body
    StreamInfo info;                   // Stream, StreamEvent
    uint32_t externalKind = kKindFil;  // External: binding kind
    LiteOptionsProfile external;       // External: where the object lives
    bool ownModule = false;            // the object's message goes in a module of its own
};
Node directory(const std::string& name, std::vector<Node> children);
Node file(const std::string& name, Bytes content);
Node file(const std::string& name, const std::string& content);
// A stream-event object: STR_EVENT_USE tap with the event stream's
// association tag, and a BIOP_PROGRAM_USE tap when programTag is given.
Node streamEvent(const std::string& name, std::vector<Event> events, uint16_t eventAssociationTag,
                 std::optional<uint16_t> programTag = {});
Node stream(const std::string& name, uint16_t programTag);
Node external(const std::string& name, uint32_t kind, const LiteOptionsProfile& where);

struct CarouselOptions {
    uint32_t carouselId = 1;
    std::optional<uint32_t> downloadId;  // default: carouselId (TR 101 202)
    uint16_t blockSize = kMaxBlockSize;
    uint32_t moduleSizeLimit = 65536;         // BIOP bytes per module; larger objects go alone
    bool compress = false;                    // all modules
    std::map<uint16_t, bool> compressModule;  // per moduleId, overrides compress
    bool crc32Descriptors = false;            // CRC32 descriptor in every moduleInfo
    uint32_t dsiTransactionId = 0x80000000;
    uint32_t diiTransactionId = 0x80000002;  // first DII; further DIIs + 2 each
    uint16_t diiVersion = 0;                 // version bits of the DII transactionIds
    uint16_t associationTag = 0x0001;        // stream of the DSI, DIIs and DDBs
    uint16_t firstModuleId = 1;
    uint8_t moduleVersion = 0;         // of every module of a first build
    uint32_t diiTimeout = 0xFFFFFFFF;  // timeout in the IOR taps
    BiopModuleInfo moduleInfo;         // timeouts (taps and userInfo are filled)
    bool fileSizeInBindings = true;    // 8-byte ContentSize in file bindings
    size_t maxModulesPerDii = 0;       // 0: as many as fit in one section
};

struct CarouselModule {
    uint16_t moduleId = 0;
    uint8_t moduleVersion = 0;
    uint32_t diiTransactionId = 0;  // of the DII that announces it
    bool compressed = false;
    Bytes payload;      // the BIOP message chain
    Bytes transmitted;  // what the DDBs carry
    Bytes moduleInfo;
    std::vector<std::string> objects;  // paths of the objects inside, "" = root
};
struct ObjectLocation {
    uint16_t moduleId = 0;
    Bytes objectKey;
    uint32_t kind = 0;
};
struct ObjectCarousel {
    Sections sections;
    std::vector<CarouselModule> modules;
    std::map<std::string, ObjectLocation> objects;  // path ("" root, "a/b.txt") -> location
    Bytes serviceGatewayIor;
    std::vector<uint32_t> diiTransactionIds;
    std::vector<Bytes> cycle() const { return sections.cycle(); }
};
// Builds the carousel. Objects are placed breadth first from the root, packed
// into modules up to moduleSizeLimit; objectKeys are 4-byte and unique. With
// `previous` (a build of an earlier tree with the same options), a module
// whose transmitted bytes or moduleInfo changed gets moduleVersion + 1, and
// when any module changed, every DII's transactionId gets version + 1. The
// taps of IORs keep the DII transactionIds of `options` (receivers match the
// identification, TR 101 202 4.7.5), so unchanged modules stay identical.
ObjectCarousel buildObjectCarousel(const Node& root, const CarouselOptions& options,
                                   const ObjectCarousel* previous = nullptr);

// The same carousel laid out without its data, for a writer that sends it
// one module at a time (memory bounded by the largest module, not the tree):
// where every object goes, which DII announces which module, and each
// module built on demand (files with loadContent are read then). The tree
// must outlive the layout. buildObjectCarousel is this layout built whole.
class CarouselLayout {
  public:
    CarouselLayout(const Node& root, const CarouselOptions& options);  // throws as the build
    ~CarouselLayout();
    CarouselLayout(const CarouselLayout&) = delete;
    CarouselLayout& operator=(const CarouselLayout&) = delete;

    size_t moduleCount() const;
    size_t diiCount() const;
    // Module m (index, not moduleId): payload, transmitted bytes, moduleInfo,
    // objects, moduleVersion of the options; diiTransactionId with the
    // options' DII version.
    CarouselModule module(size_t m) const;
    // Which DII (index) announces module m.
    size_t diiOf(size_t m) const;
    // The index of the module that holds the object at path ("" the root);
    // none for an external or unknown path.
    std::optional<size_t> moduleOf(const std::string& path) const;
    // DII d, announcing `modules` (what module(m) gave for every m of the
    // DII, or a record of it: moduleId, moduleVersion, the size of
    // transmitted and moduleInfo are used) at the given version of its
    // transactionId.
    Bytes diiSection(size_t d, const std::vector<DiiModule>& modules, uint16_t version) const;
    uint32_t diiTransactionId(size_t d, uint16_t version) const;
    Bytes serviceGatewayIor() const;
    Bytes dsiSection() const;
    std::map<std::string, ObjectLocation> objects() const;
    uint32_t downloadId() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Stream descriptors (13818-6 clause 8, table 0x3D).

// stream_event_descriptor (tag 0x1A): eventId, reserved (31 bits of 1),
// eventNPT (33 bits), privateDataByte.
Bytes streamEventDescriptor(uint16_t eventId, uint64_t eventNPT, const Bytes& privateData);
// NPT reference descriptor (tag 0x17), for mixed-descriptor tests.
Bytes nptReferenceDescriptor(uint8_t contentId, uint64_t STC_Reference, uint64_t NPT_Reference,
                             uint16_t scaleNumerator = 1, uint16_t scaleDenominator = 1);
// Section 0x3D: table_id_extension (the eventId for stream events, top two
// bits 00), version_number, section 0 of 0, the descriptors, CRC_32.
Bytes streamDescriptorSection(uint16_t table_id_extension, uint8_t version_number,
                              const Bytes& descriptors, const SectionOverrides& overrides = {});

// ---------------------------------------------------------------------------
// Transport stream (ISO/IEC 13818-1).

struct EsInfo {
    uint8_t stream_type = 0x0B;  // 0x0B DSM-CC U-N messages, 0x0C stream descriptors
    uint16_t elementary_PID = 0;
    std::optional<uint8_t> component_tag;       // stream_identifier_descriptor 0x52
    std::optional<uint32_t> carousel_id;        // carousel_identifier_descriptor 0x13, FormatID 0
    std::optional<uint16_t> data_broadcast_id;  // data_broadcast_id_descriptor 0x66 (0x0123 HbbTV)
    Bytes id_selector;                          // its selector bytes
    Bytes extraDescriptors;
};
struct Program {
    uint16_t program_number = 1;
    uint16_t pmt_pid = 0x0100;
    uint16_t PCR_PID = 0x1FFF;
    Bytes programDescriptors;
    std::vector<EsInfo> streams;
};
Bytes patSection(uint16_t transport_stream_id, const std::vector<Program>& programs,
                 uint8_t version_number = 0);
Bytes pmtSection(const Program& program, uint8_t version_number = 0);
// SDT actual (table 0x42, EN 300 468) listing the service ids, each with a
// service_descriptor (type 0x01) naming it "Service <id>".
Bytes sdtSection(uint16_t transport_stream_id, uint16_t original_network_id,
                 const std::vector<uint16_t>& service_ids, uint8_t version_number = 0);

// Packetiser with one continuity counter per PID.
class TsPacketizer {
  public:
    // Appends 188-byte packets carrying the sections on `pid`: pointer_field in
    // every packet where a section starts, several sections per packet when
    // `pack` (else each section starts a packet), 0xFF stuffing after the last.
    void addSections(uint16_t pid, const std::vector<Bytes>& sections, bool pack = true);
    // Packets of the sections without appending them (counters advance).
    std::vector<Bytes> packetize(uint16_t pid, const std::vector<Bytes>& sections,
                                 bool pack = true);
    void addPacket(const Bytes& packet);
    const Bytes& data() const { return out_; }

  private:
    std::map<uint16_t, uint8_t> continuity_;
    Bytes out_;
};

struct TsStream {
    uint16_t pid = 0;
    std::vector<Bytes> cycle;  // sections of one cycle
};
struct TsOptions {
    uint16_t transport_stream_id = 1;
    std::optional<uint16_t> original_network_id;  // SDT on PID 0x0011 when set
    std::vector<Program> programs;
    unsigned repetitions = 3;
    unsigned psiInterval = 100;  // PAT, PMTs (and SDT) again after this many packets
    bool pack = true;
};
// PSI first, then `repetitions` cycles of every stream, the PIDs' packets
// interleaved one by one, PSI repeated every psiInterval packets.
Bytes makeTransportStream(const TsOptions& options, const std::vector<TsStream>& streams);

// The sections of one PID as packets, one section at a time, exactly as
// TsPacketizer::packetize makes them of a whole cycle: memory holds a
// section and a packet, not the cycle. The continuity counter goes on from
// cycle to cycle.
class SectionPacker {
  public:
    explicit SectionPacker(uint16_t pid, bool pack = true) : pid_(pid), pack_(pack) {}
    void add(const Bytes& section);
    // The cycle ends: its last packet is stuffed and ready.
    void endCycle();
    // The next ready packet; false when none is ready.
    bool next(Bytes& packet);
    uint16_t pid() const { return pid_; }

  private:
    void emit(bool last);
    Bytes header(bool pusi);

    uint16_t pid_;
    bool pack_;
    uint8_t cc_ = 0;
    Bytes pending_;               // bytes not yet in a packet
    size_t pos_ = 0;              // first of them
    std::vector<size_t> starts_;  // section starts in pending_, from the first >= pos_
    std::vector<Bytes> ready_;
    size_t readyPos_ = 0;
};

// A transport stream at a constant bitrate: every packet takes its slot of
// 188 * 8 / bitRate seconds, program_clock_reference (ISO/IEC 13818-1
// 2.4.3.5) goes out every pcrInterval in packets of its own on pcrPid
// (adaptation field only; the programs should name it as PCR_PID), the
// streams' packets share dataBitRate, and null packets (PID 0x1FFF) fill the
// slots left.
struct PaceOptions {
    uint64_t bitRate = 0;      // bits per second; 0: unpaced (no PCR, no null packets)
    uint64_t dataBitRate = 0;  // of the streams' packets together; 0: every slot they want
    uint16_t pcrPid = 0x1FFE;
    double pcrInterval = 0.04;  // seconds (13818-1 asks for 0.1 at most)
};

// makeTransportStream written packet by packet to a sink (a file), with
// each stream's packets drawn from a source when its turn comes: a stream
// of any length in bounded memory. PSI goes first and every psiInterval
// packets of the streams (of every slot, paced).
class TsWriter {
  public:
    using Sink = std::function<void(const uint8_t*, size_t)>;
    // The stream's next packet of the repetition; false once it has none.
    using Source = std::function<bool(Bytes&)>;

    TsWriter(TsOptions options, PaceOptions pace, Sink sink);
    // One repetition: a packet of each source in turn until all are done.
    void repetition(const std::vector<Source>& sources);
    uint64_t packets() const { return slots_; }

  private:
    void psi();
    void slot(const Bytes& packet);  // PCRs that are due first
    void data(const Bytes& packet);  // waits (null packets) for the data rate
    Bytes pcrPacket() const;

    TsOptions options_;
    PaceOptions pace_;
    Sink sink_;
    TsPacketizer psi_;
    uint64_t slots_ = 0, dataPackets_ = 0, nextPcr_ = 0, pcrEvery_ = 1;
    unsigned sincePsi_ = 0;
};

// A ready HbbTV-style object-carousel program: one 0x0B stream on
// `carouselPid` with component_tag, carousel_id and data_broadcast_id 0x0123,
// plus extra streams (for example a 0x0C stream-event PID).
Program hbbtvProgram(uint16_t program_number, uint16_t pmt_pid, uint16_t carouselPid,
                     uint8_t component_tag, uint32_t carousel_id,
                     std::vector<EsInfo> extraStreams = {});

}  // namespace dsmcc_writer

#endif  // DSMCC_WRITER_H
