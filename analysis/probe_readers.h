// probe_readers.h - the stateless readers under the carousel
// probe: IORs, module descriptors, BIOP message chains and a bounded
// inflation check. Every byte is read through ByteReader; a field outside the
// bytes given makes the reader answer false (or stop its walk), never read.
#ifndef DSMCC_ANALYSIS_PROBE_READERS_H
#define DSMCC_ANALYSIS_PROBE_READERS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/probe_report.h"
#include "common/ByteReader.h"

namespace dsmcc_analysis {
namespace probe {

// An IOR (13818-6 clause 11.3.1 / TR 101 202 clause 4.7.3.1), reduced to
// what the probe shows: the type and, for a BIOP profile, the object
// location and the first tap of the connection binder.
struct Ior {
    uint32_t typeId = 0;  // the first four type_id bytes, big-endian
    bool biopProfile = false;
    uint32_t carouselId = 0;
    uint16_t moduleId = 0;
    std::string objectKey;  // the bytes
    bool hasTap = false;
    uint16_t associationTag = 0;
    uint32_t transactionId = 0;  // of the BIOP_DELIVERY_PARA_USE selector
};
// Reads one IOR from r (r moves past it). False when it does not lie wholly
// in r's bytes.
bool readIor(ByteReader& r, Ior& out);

// What a module's moduleInfo announces: EN 301 192 clause 9 descriptors
// (CRC32 0x05, compressed module 0x09), carried bare in a data carousel and
// in the userInfo of a BIOP::ModuleInfo (TR 101 202 clause 4.7.4) in an
// object carousel.
struct ModuleInfo {
    bool compressed = false;
    uint32_t originalSize = 0;
    std::optional<uint32_t> crc32;
};
// biopModuleInfo: the bytes are a BIOP::ModuleInfo. False when they are not
// what the form says (the descriptors found before the fault are kept).
bool readModuleInfo(const uint8_t* data, size_t size, bool biopModuleInfo, ModuleInfo& out);
// Whether the bytes read as a BIOP::ModuleInfo that uses them exactly (how a
// module of a carousel whose DSI has not been seen is told apart).
bool looksLikeBiopModuleInfo(const uint8_t* data, size_t size);

// The objects of one complete module of an object carousel.
struct Binding {
    uint16_t parentModule = 0;
    std::string parentKey;
    uint16_t childModule = 0;
    std::string childKey;
    std::string name;
};
struct StreamEventObject {
    uint16_t moduleId = 0;
    std::string objectKey;
    std::vector<std::string> eventNames;
    std::vector<uint16_t> eventIds;
    std::vector<TapReport> taps;
};
struct ModuleObjects {
    uint32_t messages = 0;
    std::vector<std::string> gatewayKeys;  // object keys of "srg" messages
    std::vector<Binding> bindings;         // of directories and stream events only
    std::vector<StreamEventObject> streamEvents;
};
// Walks the BIOP message chain (13818-6 clause 11.3.2) of a module's data,
// stopping at the first message that does not fit. At most maxBindings
// bindings and maxStreamEvents objects are kept; *overLimit counts the rest.
void readModuleObjects(uint16_t moduleId, const uint8_t* data, size_t size, size_t maxBindings,
                       size_t maxStreamEvents, ModuleObjects& out, uint64_t* overLimit);

// Inflates a zlib stream (RFC 1950) and says whether it ends and yields
// exactly originalSize bytes. The output is grown as it is produced, never
// past originalSize; it is kept in *output when that is not null.
bool inflateExactly(const uint8_t* data, size_t size, uint32_t originalSize,
                    std::vector<uint8_t>* output);

std::string hexBytes(const std::string& bytes);
// 0x and `width` lower-case hex digits.
std::string hexNumber(uint64_t value, int width);

}  // namespace probe
}  // namespace dsmcc_analysis

#endif  // DSMCC_ANALYSIS_PROBE_READERS_H
