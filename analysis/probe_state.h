// probe_state.h - the carousel probe's own records, shared by its intake
// (carousel_probe.cpp) and its report (probe_report.cpp). Not for use
// outside analysis/.
#ifndef DSMCC_ANALYSIS_PROBE_STATE_H
#define DSMCC_ANALYSIS_PROBE_STATE_H

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/carousel_probe.h"
#include "analysis/probe_readers.h"
#include "common/ByteReader.h"

namespace dsmcc_analysis {
namespace probe {

template <typename T>
void noteVersion(std::vector<T>& seen, T value, size_t max) {
    if (std::find(seen.begin(), seen.end(), value) == seen.end() && seen.size() < max)
        seen.push_back(value);
}

// When something went by: the packet indexes of its first and last sending,
// how many there were and the longest gap between two.
struct Arrivals {
    uint64_t first = 0, last = 0, count = 0, longestGap = 0;
    void note(uint64_t packet) {
        if (count == 0)
            first = packet;
        else
            longestGap = std::max(longestGap, packet - last);
        last = packet;
        ++count;
    }
};

struct ModuleKey {
    uint16_t pid;
    uint32_t downloadId;
    uint16_t moduleId;
    bool operator<(const ModuleKey& o) const {
        if (pid != o.pid) return pid < o.pid;
        if (downloadId != o.downloadId) return downloadId < o.downloadId;
        return moduleId < o.moduleId;
    }
    bool operator==(const ModuleKey& o) const {
        return pid == o.pid && downloadId == o.downloadId && moduleId == o.moduleId;
    }
};

struct Module {
    ModuleReport r;
    std::vector<uint8_t> moduleInfo;
    std::vector<uint8_t> seen;  // one bit per block, LSB first
    std::map<uint16_t, std::vector<uint8_t>> held;
    size_t heldBytes = 0;
    bool notHeld = false;  // a block was seen but not kept (limits)
    int lastBlock = -1;    // number of the module's previous block, for sequence counts
    ModuleObjects objects;
    // Sendings of the module's reference block (the first block number
    // seen of it, whatever the version): one each repetition.
    Arrivals starts;
    int referenceBlock = -1;
    std::optional<uint64_t> firstBlock;  // packet of the first block seen
};

// What a kept block counts against the byte limits at least: an empty block
// still costs its record, so that the limits also bound how many are kept.
constexpr size_t kMinBlockCost = 64;
inline size_t blockCost(size_t length) { return std::max(length, kMinBlockCost); }

// Blocks of a module (and version) whose DII the capture has not shown yet,
// by block number, so that a repetition is found without a scan.
struct Pending {
    std::map<uint16_t, std::vector<uint8_t>> blocks;
    size_t bytes = 0;  // the blocks' cost (blockCost)
    uint64_t ddbs = 0;
    // Timing of these blocks, handed to the module with them.
    Arrivals starts;
    int referenceBlock = -1;
    std::optional<uint64_t> firstBlock;
};

struct Dii {
    DiiReport r;
    std::vector<ModuleKey> modules;
    Arrivals arrivals;
    uint64_t firstPacket = 0;
};

struct Carousel {
    std::optional<DsiReport> dsi;
    std::map<uint16_t, Dii> diis;  // by identification
    Arrivals dsiArrivals;
};

struct Message {
    uint16_t messageId = 0;
    uint32_t transactionId = 0;  // downloadId of a DDB
    ByteReader body;
};

}  // namespace probe

struct CarouselProbe::State {
    ProbeLimits limits;
    ProbeDrops drops;
    std::map<uint16_t, probe::Carousel> carousels;
    std::map<probe::ModuleKey, probe::Module> modules;
    // downloadId and moduleId -> the PIDs of the DIIs that announce them.
    std::map<std::pair<uint32_t, uint16_t>, std::vector<uint16_t>> byId;
    std::map<std::pair<probe::ModuleKey, uint8_t>, probe::Pending> pending;
    std::map<uint16_t, StreamDescriptorReport> streamDescriptors;
    size_t heldBytes = 0;  // block bytes of modules and pending blocks
    size_t bindings = 0;   // kept in the modules' objects
    uint64_t packet = 0;   // of the section being read
    const dsmcc_host::StreamClock* clock = nullptr;
    std::vector<std::string> changes;  // since the last takeChanges

    probe::Carousel* carousel(uint16_t pid);
    bool readMessage(const uint8_t* data, size_t length, probe::Message& out);
    void dsi(uint16_t pid, const probe::Message& m);
    void dii(uint16_t pid, const probe::Message& m);
    void announce(probe::Dii& dii, const probe::ModuleKey& key, uint8_t version, uint32_t size,
                  const uint8_t* info, size_t infoLength, bool biopModuleInfo);
    void adoptPending(probe::Module& mod, const probe::ModuleKey& key);
    void ddb(uint16_t pid, const probe::Message& m);
    void block(probe::Module& mod, uint16_t number, const uint8_t* data, size_t length,
               bool inOrder);
    void finish(probe::Module& mod);
    void restart(probe::Module& mod);
    void release(probe::Module& mod);
    void remove(const probe::ModuleKey& key);
    void streamDescriptorSection(uint16_t pid, ByteReader body);
};

}  // namespace dsmcc_analysis

#endif  // DSMCC_ANALYSIS_PROBE_STATE_H
