// probe_report.h - the records of what the carousel probe
// (analysis/carousel_probe.h) found in a capture: per carousel its DSI, DIIs,
// modules with their state and timing, unannounced modules and stream-event
// objects; the stream-descriptor sections; the drops, the probe's and the
// demultiplexer's; the capture's timing.
#ifndef DSMCC_ANALYSIS_PROBE_REPORT_H
#define DSMCC_ANALYSIS_PROBE_REPORT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/drop_counters.h"
#include "host/stream_clock.h"
#include "host/ts_demux.h"

namespace dsmcc_analysis {

// Why a section, a block or a module was turned away or found out of order
// (the probe's own counts; the demultiplexer's counts come beside them in
// the report). Each counts one kind of common/drop_counters.h, named beside
// it.
struct ProbeDrops {
    using DropKind = dsmcc_common::DropKind;

    uint64_t malformedSections = 0;    // DropKind::MalformedSection
    uint64_t blocksOutOfSequence = 0;  // DropKind::BlockOutOfSequence
    uint64_t blocksRepeated = 0;       // DropKind::RepeatedBlock
    uint64_t blocksWrongVersion = 0;   // DropKind::BlockWrongVersion
    uint64_t blocksBadLength = 0;      // DropKind::BlockBadLength
    uint64_t blocksWithoutDii = 0;     // DropKind::BlockWithoutDii
    uint64_t moduleCrcErrors = 0;      // DropKind::ModuleCrc
    uint64_t inflationErrors = 0;      // DropKind::Inflation
    uint64_t overLimits = 0;           // DropKind::OverLimits

    // The counter of one kind of drop; null for a kind the probe does not
    // count.
    const uint64_t* find(DropKind kind) const;
};

enum class ModuleStatus {
    Incomplete,    // blocks of the current version still missing
    Complete,      // every block, CRC32 descriptor (if any) and inflation good
    CrcError,      // last whole copy failed its CRC32 descriptor; collecting again
    InflateError,  // last whole copy did not inflate to original_size; collecting again
    Unchecked,     // every block seen, but too large to hold or inflate within the limits
    Invalid,       // the DII entry cannot be acquired (block size 0, too many blocks)
};
const char* moduleStatusName(ModuleStatus status);

struct ModuleReport {
    uint32_t downloadId = 0;
    uint16_t moduleId = 0;
    uint8_t version = 0;
    uint32_t size = 0;  // moduleSize: bytes transmitted
    uint16_t blockSize = 0;
    uint32_t blocks = 0;  // blocks of moduleSize at blockSize
    uint32_t blocksSeen = 0;
    // Runs of block numbers not seen yet (first, last), for a module still
    // being gathered; at most 32 runs are listed.
    std::vector<std::pair<uint32_t, uint32_t>> blocksMissing;
    bool compressed = false;
    uint32_t originalSize = 0;      // after inflation; moduleSize when not compressed
    std::optional<uint32_t> crc32;  // CRC32 descriptor
    uint32_t diiTransactionId = 0;
    ModuleStatus status = ModuleStatus::Incomplete;
    std::vector<uint8_t> versionsSeen;       // announced, in order of first sight
    std::vector<uint8_t> versionsCompleted;  // of those, the ones this capture completed
    uint32_t objects = 0;                    // BIOP messages in the complete module
    // Timing by the stream's clock (none without one): the module's
    // repetition period (the mean time between two sendings of the first
    // block of it that the capture holds), the longest such gap, how many
    // times that block went by, and when the module's first block was seen
    // (seconds from the first PCR).
    std::optional<double> period, longestGap, firstSeen;
    uint32_t repetitions = 0;
};

struct DiiReport {
    uint32_t transactionId = 0;
    std::vector<uint32_t> transactionIdsSeen;
    uint32_t downloadId = 0;
    uint16_t blockSize = 0;
    uint16_t numberOfModules = 0;
    std::optional<double> period;  // mean time between two of its sections
};

struct GroupReport {
    uint32_t groupId = 0;
    uint32_t groupSize = 0;
};

struct DsiReport {
    uint32_t transactionId = 0;
    std::vector<uint32_t> transactionIdsSeen;
    bool objectCarousel = false;  // privateData is a ServiceGatewayInfo
    // Object carousel: the service gateway's IOR (BIOP profile).
    std::optional<uint32_t> carouselId;
    uint16_t gatewayModuleId = 0;
    std::string gatewayObjectKey;  // hex
    uint16_t gatewayAssociationTag = 0;
    uint32_t gatewayDiiTransactionId = 0;
    // Data carousel (two layers): the GroupInfoIndication.
    std::vector<GroupReport> groups;
};

struct TapReport {
    uint16_t use = 0;
    uint16_t associationTag = 0;
};
const char* tapUseName(uint16_t use);

struct StreamEventObjectReport {
    std::string path;  // from the service gateway, when the directories are complete
    std::string name;  // its binding name, when a complete directory binds it
    uint16_t moduleId = 0;
    std::string objectKey;  // hex
    std::vector<std::string> eventNames;
    std::vector<uint16_t> eventIds;  // eventIds[n] belongs to eventNames[n]
    std::vector<TapReport> taps;
};

// DDBs of a module that no DII of the capture announced (so far).
struct UnannouncedModuleReport {
    uint32_t downloadId = 0;
    uint16_t moduleId = 0;
    uint8_t version = 0;
    uint64_t ddbs = 0;
    std::vector<uint16_t> blockNumbers;  // of the blocks kept for a DII, ascending
};

struct CarouselReport {
    uint16_t pid = 0;
    std::optional<DsiReport> dsi;
    std::vector<DiiReport> diis;
    std::vector<ModuleReport> modules;
    std::vector<UnannouncedModuleReport> unannounced;
    std::vector<StreamEventObjectReport> streamEvents;
    // Timing by the stream's clock: the mean time between two DSIs; the
    // carousel's cycle (the longest module period: every module goes by
    // within it), estimated when a module did not go by twice (at least the
    // time the announced modules take at the PID's bitrate); for a carousel
    // with modules still incomplete, about how much longer a capture would
    // have to be to hold them (one period of each from its first block on,
    // one more when a whole period went by and it is still incomplete).
    std::optional<double> dsiPeriod, cycle, moreNeeded;
    bool cycleEstimated = false;
    // What a receiver would trip over (the DSI naming a DII transaction other
    // than the one that goes by, ...), one sentence each.
    std::vector<std::string> warnings;
};

// table 0x3D sections of one PID (13818-6 clause 8: stream descriptors).
struct StreamDescriptorReport {
    uint16_t pid = 0;
    uint64_t sections = 0;
    std::vector<uint16_t> eventIds;  // of stream_event_descriptors, ascending
};

// Bitrate of one PID, by the stream's clock.
struct PidTiming {
    uint16_t pid = 0;
    uint64_t packets = 0;
    std::optional<double> bitRate;  // bits per second
};

// The capture's time: from its PCRs, else from a rate given by the user.
struct TimingReport {
    bool fromPcr = false;
    std::optional<uint16_t> pcrPid;
    uint64_t packets = 0;
    std::optional<double> bitRate, duration;  // bits per second, seconds
    std::vector<PidTiming> pids;              // every PID that carried packets, ascending
};
TimingReport timingReport(const dsmcc_host::StreamClock& clock);

struct ProbeReport {
    std::vector<CarouselReport> carousels;  // by PID
    std::vector<StreamDescriptorReport> streamDescriptors;
    ProbeDrops drops;
    // What the reference demultiplexer counted on the PIDs it was asked for.
    std::optional<dsmcc_host::DemuxCounters> demux;
    std::optional<TimingReport> timing;
};

}  // namespace dsmcc_analysis

#endif  // DSMCC_ANALYSIS_PROBE_REPORT_H
