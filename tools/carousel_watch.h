// carousel_watch.h - what the tool sees of the carousels it plays: the DSM-CC
// sections the reference host hands to the library, read a second time here
// (the library's browser interface does not say which module is missing or
// which version a file came from).
//
// From DSIs and DIIs (table 0x3B) the transactionIds and the modules they
// announce, from DDBs (table 0x3C) which blocks of which module version went
// by, from stream descriptor sections (0x3D) the stream_event_descriptors.
// Sections arrive on the player thread; the questions come from the tool's.
#ifndef DSMCC_TOOLS_CAROUSEL_WATCH_H
#define DSMCC_TOOLS_CAROUSEL_WATCH_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace dsmcc_tool {

// One stream_event_descriptor (ISO/IEC 13818-6 8.3) of a 0x3D section.
struct StreamEventDescriptor {
    uint16_t eventId = 0;
    std::string privateData;
};

// A stream descriptor section as it went to the library.
struct StreamEventSection {
    uint16_t pid = 0;
    uint16_t tableIdExtension = 0;
    uint8_t versionByte = 0;  // byte 5: reserved, version_number, current_next_indicator
    uint64_t packet = 0;      // index of the packet that ended it in the input
    std::vector<StreamEventDescriptor> events;
};
// Reads a 0x3D section (false when it is none or is malformed).
bool readStreamEventSection(const uint8_t* section, size_t length, StreamEventSection& out);

class CarouselWatch {
  public:
    // Player thread: one section handed to the library.
    void onSection(uint16_t pid, const uint8_t* section, size_t length);

    // Grows whenever a section shows something not seen before in this run:
    // a DSI or DII transactionId, a block of a module version a DII
    // announced (up to kMaxKeys of each).
    uint64_t novelty() const;
    // Grows whenever a DSI or DII is seen again with other version bits than
    // the last time (a new version of the carousel, or the input played
    // again from an older one).
    uint64_t generation() const;
    // Grows each time about one cycle of the carousels went by: as many DDBs
    // of blocks seen before as there are distinct blocks seen (whatever
    // plays them: a file in a loop, a live input). For a tool that asks for
    // more objects than the library takes at once, a measure of "long enough
    // to have seen every module go by" that needs no clock.
    uint64_t cycles() const;
    // The version being broadcast, as the transactionIds say it.
    std::string versionText() const;
    // For every module of the DIIs last seen that is not wholly seen: which
    // module and how many of its blocks went by; a line saying so when no
    // DSI or DII went by at all; empty when every block was seen.
    std::vector<std::string> missingModules() const;
    // Modules of the DIIs last seen whose every block went by, and all of
    // them.
    std::pair<size_t, size_t> moduleCounts() const;
    // Blocks that came again with other bytes under the same module version:
    // content that changed without a new version (a receiver that holds the
    // module keeps the old bytes). One line per module, the first few.
    std::vector<std::string> unversionedChanges() const;

  private:
    struct Module {
        uint32_t size = 0;
        uint8_t version = 0;
        uint16_t blockSize = 0;
    };
    struct Dii {
        uint32_t transactionId = 0;
        uint16_t blockSize = 0;
        std::map<uint16_t, Module> modules;
    };
    using BlockKey = std::tuple<uint16_t, uint16_t, uint8_t>;  // pid, moduleId, moduleVersion

    void onDsi(uint16_t pid, uint32_t transactionId);
    void onDii(uint16_t pid, uint32_t transactionId, Dii dii);
    void onDdb(uint16_t pid, uint16_t moduleId, uint8_t version, uint16_t blockNumber,
               uint32_t digest);
    void noteTransaction(std::map<std::pair<uint16_t, uint16_t>, uint32_t>& last, uint16_t pid,
                         uint32_t transactionId);
    size_t seenBlocks(const BlockKey& key) const;
    bool announced(uint16_t pid, uint16_t moduleId, uint8_t version) const;

    // Module versions and transactionIds remembered, at most.
    static constexpr size_t kMaxKeys = 4096;

    mutable std::mutex mutex_;
    uint64_t novelty_ = 0, generation_ = 0;
    uint64_t distinctBlocks_ = 0, repeatsSinceCycle_ = 0, cycles_ = 0;
    // Last transactionId per PID and identification (bits 1..15).
    std::map<std::pair<uint16_t, uint16_t>, uint32_t> dsi_, diiIds_;
    std::map<std::pair<uint16_t, uint16_t>, Dii> dii_;
    std::map<BlockKey, std::vector<bool>> blocks_;
    std::map<std::tuple<uint16_t, char, uint32_t>, bool> seenMessages_;
    // A digest of each block's bytes as first seen, by module version and
    // block number (up to kMaxDigests slots in all), and the modules whose
    // blocks changed (up to kMaxKeys).
    struct BlockDigests {
        std::vector<uint32_t> digest;  // by block number
        std::vector<bool> have;
    };
    static constexpr size_t kMaxDigests = 1u << 18;
    std::map<BlockKey, BlockDigests> digests_;
    size_t digestSlots_ = 0;
    std::map<BlockKey, uint16_t> changed_;  // -> the first block that changed
};

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_CAROUSEL_WATCH_H
