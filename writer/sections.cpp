// sections.cpp - DSMCC_section, DSI, DII, DDB, data-carousel descriptors and
// group list (ISO/IEC 13818-6 clauses 6, 7, 9.2; EN 301 192 clause 9).
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "common/crc32_mpeg2.h"
#include "writer/dsmcc_writer.h"

namespace dsmcc_writer {

// Keeps the low 8 bits. The wider helpers write big-endian and likewise drop the bits above their
// width, so range checks are up to the caller.
void put8(Bytes& out, uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
void put16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// Relies on put16() ignoring the upper bits: 0x123456 goes out as 12, then 34 56.
void put24(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    put16(out, v);
}
void put32(Bytes& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v);
}
void putBytes(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
void putBytes(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

uint32_t crc32(const Bytes& data) {
    return dsmcc_common::crc32Mpeg2(data.data(), data.size());
}

// The buffer starts at zlib's worst-case bound, and compress2 sets size to the length actually
// used, to which it is cut. Empty input still gives a short, non-empty zlib stream.
Bytes zlibCompress(const Bytes& data, int level) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    // compress2 wants a non-null source even for no bytes.
    static const Bytef kEmpty = 0;
    const Bytef* src = data.empty() ? &kEmpty : data.data();
    if (compress2(out.data(), &size, src, static_cast<uLong>(data.size()), level) != Z_OK)
        throw std::invalid_argument("zlib compress2 failed");
    out.resize(size);
    return out;
}

// Wraps a payload in the long section form. The size check uses the real length: 4084 payload
// bytes give section_length 4093 and a section of 4096 bytes, the most that passes. Overrides
// change just the field values written, not the payload or the check.
Bytes longSection(uint8_t table_id, uint16_t table_id_extension, uint8_t version_number,
                  uint8_t section_number, uint8_t last_section_number, const Bytes& payload,
                  const SectionOverrides& o) {
    // 5 bytes after section_length, the payload, CRC_32.
    size_t section_length = 5 + payload.size() + 4;
    if (section_length > kMaxSectionSize - 3)
        throw std::invalid_argument("section longer than 4096 bytes");
    uint16_t length = o.section_length ? *o.section_length : static_cast<uint16_t>(section_length);
    Bytes s;
    s.reserve(3 + section_length);
    put8(s, o.table_id.value_or(table_id));
    // section_syntax_indicator 1, private_indicator 0, reserved '11'.
    put16(s, 0xB000u | (length & 0x0FFFu));
    put16(s, o.table_id_extension.value_or(table_id_extension));
    uint8_t version = o.version_number.value_or(version_number) & 0x1F;
    bool cni = o.current_next_indicator.value_or(true);
    // Two reserved bits, five version bits, then current_next_indicator: version 5 with the
    // indicator set gives 0xCB.
    put8(s, 0xC0u | (version << 1) | (cni ? 1u : 0u));
    put8(s, o.section_number.value_or(section_number));
    put8(s, o.last_section_number.value_or(last_section_number));
    putBytes(s, payload);
    // Taken over the bytes as written, overrides included, so a section with overridden fields
    // still carries a matching CRC unless corruptCrc flips its lowest bit.
    uint32_t crc = dsmcc_common::crc32Mpeg2(s.data(), s.size());
    if (o.corruptCrc) crc ^= 1u;
    put32(s, crc);
    return s;
}

// Meant for HeaderOptions::adaptation. The length is not part of it, since dsmccMessage() writes
// that in the header.
Bytes adaptationHeader(uint8_t adaptationType, const Bytes& adaptationDataBytes) {
    Bytes a;
    put8(a, adaptationType);
    putBytes(a, adaptationDataBytes);
    return a;
}

// Puts the 12-byte header in front of adaptation and body. messageLength counts what follows the
// header: no adaptation and a 10-byte body give 10, in a message of 22 bytes. The size limits
// apply to the real lengths, not to overridden ones.
Bytes dsmccMessage(uint16_t messageId, uint32_t transactionIdOrDownloadId, const Bytes& body,
                   const HeaderOptions& h) {
    if (h.adaptation.size() > 255) throw std::invalid_argument("adaptation header over 255 bytes");
    size_t messageLength = h.adaptation.size() + body.size();
    if (messageLength > 0xFFFF) throw std::invalid_argument("message over 65535 bytes");
    Bytes m;
    m.reserve(12 + messageLength);
    put8(m, h.protocolDiscriminator);
    put8(m, h.dsmccType);
    put16(m, h.messageId.value_or(messageId));
    put32(m, transactionIdOrDownloadId);
    put8(m, 0xFF);  // reserved
    put8(m, h.adaptationLength.value_or(static_cast<uint8_t>(h.adaptation.size())));
    put16(m, h.messageLength.value_or(static_cast<uint16_t>(messageLength)));
    putBytes(m, h.adaptation);
    putBytes(m, body);
    return m;
}

// Yields the count and the entries without the overall length, which putLength16() adds when the
// result goes into a DSI, DII or group.
Bytes compatibilityDescriptorContent(const std::vector<CompatibilityEntry>& entries) {
    Bytes c;
    put16(c, static_cast<uint32_t>(entries.size()));  // descriptorCount
    for (const CompatibilityEntry& e : entries) {
        // Built apart because its length has to be written before it. The fixed fields take 9
        // bytes, leaving 246 for subDescriptors; subDescriptorCount is written as given, not
        // counted from those bytes.
        Bytes d;
        put8(d, e.specifierType);
        put24(d, e.specifierData);
        put16(d, e.model);
        put16(d, e.version);
        put8(d, e.subDescriptorCount);
        putBytes(d, e.subDescriptors);
        if (d.size() > 255) throw std::invalid_argument("compatibility descriptor over 255 bytes");
        put8(c, e.descriptorType);
        put8(c, static_cast<uint32_t>(d.size()));  // descriptorLength
        putBytes(c, d);
    }
    return c;
}

namespace {

// Checks before writing, so out is unchanged when it throws; what names the field in the error
// text. Empty data writes a length of zero and nothing more.
void putLength16(Bytes& out, const Bytes& b, const char* what) {
    if (b.size() > 0xFFFF) throw std::invalid_argument(std::string(what) + " over 65535 bytes");
    put16(out, static_cast<uint32_t>(b.size()));
    putBytes(out, b);
}

}  // namespace

Bytes dsiBody(const Dsi& dsi) {
    if (dsi.serverId.size() != 20) throw std::invalid_argument("serverId must be 20 bytes");
    Bytes b;
    putBytes(b, dsi.serverId);
    putLength16(b, dsi.compatibilityDescriptor, "compatibilityDescriptor");
    putLength16(b, dsi.privateData, "privateData");
    return b;
}

// The table_id_extension repeats the low 16 bits of the transactionId. The whole message has to
// fit one section, so an oversized privateData makes longSection() throw.
Bytes dsiSection(const Dsi& dsi, const HeaderOptions& header, const SectionOverrides& section) {
    Bytes message = dsmccMessage(kMessageIdDSI, dsi.transactionId, dsiBody(dsi), header);
    return longSection(kTableDsiDii, static_cast<uint16_t>(dsi.transactionId & 0xFFFF), 0, 0, 0,
                       message, section);
}

// The fields outside the module loop take 22 bytes when compatibilityDescriptor and privateData
// are empty, and each module adds 8 plus its moduleInfo. The total is not checked here;
// longSection() refuses a body that is too long for one section.
Bytes diiBody(const Dii& dii) {
    Bytes b;
    put32(b, dii.downloadId);
    put16(b, dii.blockSize);
    put8(b, dii.windowSize);
    put8(b, dii.ackPeriod);
    put32(b, dii.tCDownloadWindow);
    put32(b, dii.tCDownloadScenario);
    putLength16(b, dii.compatibilityDescriptor, "compatibilityDescriptor");
    if (dii.modules.size() > 0xFFFF) throw std::invalid_argument("too many modules");
    put16(b, static_cast<uint32_t>(dii.modules.size()));
    for (const DiiModule& m : dii.modules) {
        if (m.moduleInfo.size() > 255) throw std::invalid_argument("moduleInfo over 255 bytes");
        put16(b, m.moduleId);
        put32(b, m.moduleSize);
        put8(b, m.moduleVersion);
        put8(b, static_cast<uint32_t>(m.moduleInfo.size()));
        putBytes(b, m.moduleInfo);
    }
    putLength16(b, dii.privateData, "privateData");
    return b;
}

// The version sits in the upper half of the transactionId, so the extension stays the same from
// version to version: 0x80030004 and 0x80040004 both give 0x0004.
Bytes diiSection(const Dii& dii, const HeaderOptions& header, const SectionOverrides& section) {
    Bytes message = dsmccMessage(kMessageIdDII, dii.transactionId, diiBody(dii), header);
    return longSection(kTableDsiDii, static_cast<uint16_t>(dii.transactionId & 0xFFFF), 0, 0, 0,
                       message, section);
}

// Six bytes precede the data. The block has no length field of its own; its size follows from
// messageLength.
Bytes ddbBody(const Ddb& ddb) {
    Bytes b;
    put16(b, ddb.moduleId);
    put8(b, ddb.moduleVersion);
    put8(b, 0xFF);  // reserved
    put16(b, ddb.blockNumber);
    putBytes(b, ddb.blockData);
    return b;
}

// The header carries the downloadId where DSI and DII have a transactionId. The section header has
// room just for the low 8 bits of the block number and 5 of the version, so block 300 has
// section_number 44; the body holds both in full.
Bytes ddbSection(const Ddb& ddb, const HeaderOptions& header, const SectionOverrides& section) {
    Bytes message = dsmccMessage(kMessageIdDDB, ddb.downloadId, ddbBody(ddb), header);
    return longSection(kTableDdb, ddb.moduleId, ddb.moduleVersion & 0x1F, ddb.blockNumber & 0xFF,
                       ddb.last_section_number, message, section);
}

// Cuts a module into blocks of blockSize, the last one possibly shorter. Without an adaptation
// header a full block may have at most 4066 bytes (4072 of body less the 6 in ddbBody()); a larger
// one makes longSection() throw.
std::vector<Bytes> moduleDdbSections(uint32_t downloadId, uint16_t moduleId, uint8_t moduleVersion,
                                     const Bytes& moduleData, uint16_t blockSize,
                                     const HeaderOptions& header) {
    if (blockSize == 0) throw std::invalid_argument("blockSize 0");
    // Rounds up: 10000 bytes in blocks of 4066 make 3, the last with 1868 bytes. An empty module
    // still gets one block, without data, so that it appears in the stream.
    size_t blocks = moduleData.empty() ? 1 : (moduleData.size() + blockSize - 1) / blockSize;
    if (blocks > 0x10000) throw std::invalid_argument("module needs more than 65536 blocks");
    std::vector<Bytes> out;
    out.reserve(blocks);
    for (size_t n = 0; n < blocks; ++n) {
        Ddb ddb;
        ddb.downloadId = downloadId;
        ddb.moduleId = moduleId;
        ddb.moduleVersion = moduleVersion;
        ddb.blockNumber = static_cast<uint16_t>(n);
        ddb.last_section_number = static_cast<uint8_t>((blocks - 1) & 0xFF);
        size_t begin = n * blockSize;
        size_t end = std::min(moduleData.size(), begin + blockSize);
        // The test is false just for an empty module, whose single block keeps its blockData
        // unassigned.
        if (begin < end) ddb.blockData.assign(moduleData.begin() + begin, moduleData.begin() + end);
        out.push_back(ddbSection(ddb, header));
    }
    return out;
}

// Originator in bits 30-31, version in 16-29, identification in 1-15, update flag in bit 0.
// Originator 2, version 1, identification 1 and no flag give 0x80010002. Values too large are
// masked, not refused.
uint32_t makeTransactionId(uint16_t identification, uint16_t version, bool updateFlag,
                           uint8_t originator) {
    return (static_cast<uint32_t>(originator & 0x3) << 30) |
           (static_cast<uint32_t>(version & 0x3FFF) << 16) |
           (static_cast<uint32_t>(identification & 0x7FFF) << 1) | (updateFlag ? 1u : 0u);
}

// Replaces bits 16 to 29 and leaves originator, identification and update flag alone, so the id
// still names the same message. Versions are taken modulo 0x4000.
uint32_t withTransactionVersion(uint32_t transactionId, uint16_t version) {
    return (transactionId & ~0x3FFF0000u) | (static_cast<uint32_t>(version & 0x3FFF) << 16);
}

uint16_t transactionVersion(uint32_t transactionId) {
    return static_cast<uint16_t>((transactionId >> 16) & 0x3FFF);
}

// The length byte counts the data alone, so a whole descriptor has at most 257 bytes.
Bytes descriptor(uint8_t tag, const Bytes& data) {
    if (data.size() > 255) throw std::invalid_argument("descriptor over 255 bytes");
    Bytes d;
    put8(d, tag);
    put8(d, static_cast<uint32_t>(data.size()));
    putBytes(d, data);
    return d;
}

Bytes typeDescriptor(const std::string& mimeType) { return descriptor(0x01, toBytes(mimeType)); }

Bytes nameDescriptor(const std::string& name) { return descriptor(0x02, toBytes(name)); }

// The language code has no length of its own and is told from the text by its fixed 3 bytes, hence
// the check. That leaves 252 bytes for the text.
Bytes infoDescriptor(const std::string& lang, const std::string& text) {
    if (lang.size() != 3) throw std::invalid_argument("ISO_639_language_code must be 3 letters");
    Bytes d = toBytes(lang);
    putBytes(d, text);
    return descriptor(0x03, d);
}

Bytes moduleLinkDescriptor(uint8_t position, uint16_t moduleId) {
    Bytes d;
    put8(d, position);
    put16(d, moduleId);
    return descriptor(0x04, d);
}

// Takes a finished CRC, so the caller picks the bytes it covers; both carousel builders pass the
// module as transmitted. Its 6 bytes are counted in moduleInfoLength().
Bytes crc32Descriptor(uint32_t crc) {
    Bytes d;
    put32(d, crc);
    return descriptor(0x05, d);
}

Bytes estDownloadTimeDescriptor(uint32_t seconds) {
    Bytes d;
    put32(d, seconds);
    return descriptor(0x07, d);
}

// original_size is the length before compression. The descriptor is 7 bytes long, a figure
// moduleInfoLength() relies on.
Bytes compressedModuleDescriptor(uint32_t original_size, uint8_t compression_method) {
    Bytes d;
    put8(d, compression_method);
    put32(d, original_size);
    return descriptor(0x09, d);
}

// Each group's two variable fields have their own 16-bit length, so a reader can step over them.
// The result becomes the privateData of a DSI.
Bytes groupInfoIndication(const std::vector<Group>& groups, const Bytes& privateData) {
    if (groups.size() > 0xFFFF) throw std::invalid_argument("too many groups");
    Bytes b;
    put16(b, static_cast<uint32_t>(groups.size()));
    for (const Group& g : groups) {
        put32(b, g.groupId);
        put32(b, g.groupSize);
        putLength16(b, g.groupCompatibility, "groupCompatibility");
        putLength16(b, g.groupInfo, "groupInfo");
    }
    putLength16(b, privateData, "privateData");
    return b;
}

// Copies every section once, control messages ahead of the data, so a receiver that starts at the
// beginning learns of the modules before their blocks arrive.
std::vector<Bytes> Sections::cycle() const {
    std::vector<Bytes> all;
    all.reserve(dsi.size() + dii.size() + ddb.size());
    all.insert(all.end(), dsi.begin(), dsi.end());
    all.insert(all.end(), dii.begin(), dii.end());
    all.insert(all.end(), ddb.begin(), ddb.end());
    return all;
}

// moduleInfo starts with the caller's own bytes, then compression, then CRC. The CRC has to come
// after compressing because it covers the transmitted bytes, while the compression descriptor
// gives the size of the original data.
PreparedModule prepareDcModule(const DcModule& module) {
    PreparedModule p;
    p.transmitted = module.compress ? zlibCompress(module.data) : module.data;
    p.moduleInfo = module.extraModuleInfo;
    if (module.compress)
        putBytes(p.moduleInfo,
                 compressedModuleDescriptor(static_cast<uint32_t>(module.data.size())));
    if (module.crc32) putBytes(p.moduleInfo, crc32Descriptor(crc32(p.transmitted)));
    return p;
}

// Makes one DII per group and the DDBs of its modules, all under a single downloadId. A DDB names
// its module just by downloadId and moduleId, so moduleIds have to differ across groups as well as
// within one.
Sections buildDataCarousel(const std::vector<DcGroup>& groups, const DataCarouselOptions& options) {
    Sections out;
    std::vector<Group> list;
    for (const DcGroup& g : groups) {
        Dii dii;
        dii.transactionId = g.transactionId;
        dii.downloadId = options.downloadId;
        dii.blockSize = options.blockSize;
        uint32_t groupSize = 0;
        std::vector<Bytes> ddbs;
        for (const DcModule& m : g.modules) {
            PreparedModule p = prepareDcModule(m);
            DiiModule entry;
            entry.moduleId = m.moduleId;
            // The DII and the group total count transmitted bytes, so both are smaller than the
            // data when compression helps.
            entry.moduleSize = static_cast<uint32_t>(p.transmitted.size());
            entry.moduleVersion = m.moduleVersion;
            entry.moduleInfo = p.moduleInfo;
            dii.modules.push_back(entry);
            groupSize += entry.moduleSize;
            std::vector<Bytes> blocks = moduleDdbSections(
                options.downloadId, m.moduleId, m.moduleVersion, p.transmitted, options.blockSize);
            out.ddb.insert(out.ddb.end(), blocks.begin(), blocks.end());
        }
        out.dii.push_back(diiSection(dii));
        Group entry;
        // The group is known by the transactionId of its DII, which is how a receiver gets from an
        // entry in the DSI to the right DII.
        entry.groupId = g.transactionId;
        entry.groupSize = groupSize;
        entry.groupInfo = g.groupInfo;
        list.push_back(entry);
    }
    // With one layer no DSI is made and the group list is dropped, including each groupInfo.
    if (options.twoLayer) {
        Dsi dsi;
        dsi.transactionId = options.dsiTransactionId;
        dsi.privateData = groupInfoIndication(list);
        out.dsi.push_back(dsiSection(dsi));
    }
    return out;
}

}  // namespace dsmcc_writer
