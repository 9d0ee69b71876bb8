// carousel_probe.h - what `dsmcc info` shows of the DSM-CC carousels in a
// capture: the DSI and DII fields, every module announced and whether all of
// its blocks arrived with a good CRC32 descriptor and a good zlib stream, the
// versions seen, the stream-event objects, the stream-event sections and why
// things were dropped.
//
// The probe is a reader of its own, independent of the library: it is
// fed the whole sections that the reference host's demultiplexer delivers
// (DSI and DII in table 0x3B, DDB in 0x3C, stream descriptors in 0x3D) and
// reads DSM-CC messages (ISO/IEC 13818-6 clause 7, EN 301 192 clause 8) and
// BIOP messages (13818-6 clause 11, TR 101 202 clause 4.7) through the
// project's bounded cursor. Unlike a receiver it takes the blocks of a module
// in any order, across repetitions of the cycle, and keeps blocks that arrive
// before the DII that announces them; so "complete" means that this capture
// holds every block of the module's current version, and that the module's
// CRC32 descriptor and its compression check out.
//
// Bounded on any bytes: the limits cap what is held per module and in all
// (blocks of incomplete modules only; a complete module keeps a summary), how
// many carousels, DIIs, modules, versions and directory entries are followed,
// and how far an inflation is checked. Whatever a limit turns away is counted.
// Not thread-safe: one thread feeds one probe.
#ifndef DSMCC_ANALYSIS_CAROUSEL_PROBE_H
#define DSMCC_ANALYSIS_CAROUSEL_PROBE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/drop_counters.h"
#include "host/input_source.h"
#include "host/stream_clock.h"
#include "host/ts_demux.h"

namespace dsmcc_analysis {

struct ProbeLimits {
    size_t maxCarousels = 256;            // PIDs with DSI, DII or DDB sections followed
    size_t maxDiisPerCarousel = 64;       // DIIs (by identification) per PID
    size_t maxModules = 8192;             // modules announced, over all carousels
    size_t maxModuleBytes = 32u << 20;    // block bytes held for one module
    size_t maxHeldBytes = 128u << 20;     // block bytes held at once, in all
    size_t maxInflatedBytes = 64u << 20;  // original_size up to which inflation is checked
    size_t maxVersions = 32;              // versions listed per DSI, DII and module
    size_t maxPending = 1024;             // modules with blocks seen before their DII
    size_t maxBindings = 200000;          // directory entries kept to name stream-event objects
    size_t maxStreamEventObjects = 1024;
    size_t maxEventIds = 256;  // event ids listed per stream-event PID
};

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

class CarouselProbe {
  public:
    explicit CarouselProbe(const ProbeLimits& limits = {});
    ~CarouselProbe();
    CarouselProbe(const CarouselProbe&) = delete;
    CarouselProbe& operator=(const CarouselProbe&) = delete;

    // One whole section (table_id to the last CRC_32 byte) from `pid`. Tables
    // other than 0x3B, 0x3C and 0x3D are passed over; so is anything whose
    // section_length disagrees with `length`. The section CRC_32 is the
    // demultiplexer's to check.
    // `packet` is the index of the transport packet that ended it (for the
    // timing, by the clock of setClock).
    void section(uint16_t pid, const uint8_t* data, size_t length, uint64_t packet = 0);

    // The clock that dates the packets (null: no timing); it must outlive
    // the probe's reports.
    void setClock(const dsmcc_host::StreamClock* clock);

    // The state so far.
    ProbeReport report() const;

    // Modules complete and modules announced, so far.
    std::pair<size_t, size_t> moduleCounts() const;

    // Changes of version seen since the last call (a new DSI or DII
    // transactionId, a new moduleVersion), one line each.
    std::vector<std::string> takeChanges();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A probe fed with transport-stream bytes: the reference host's
// demultiplexer hands it the sections of the PIDs asked for, and a clock
// (host/stream_clock.h) times every packet. Not copyable (the demultiplexer
// calls back into it).
class ProbeFeed {
  public:
    ProbeFeed(std::set<uint16_t> pids, const ProbeLimits& limits = {},
              uint64_t fallbackBitRate = 0);
    ProbeFeed(const ProbeFeed&) = delete;
    ProbeFeed& operator=(const ProbeFeed&) = delete;

    void push(const uint8_t* data, size_t size) { demux_.push(data, size); }
    void flush() { demux_.flush(); }
    // The PIDs to follow from the next packet on.
    void setPids(std::set<uint16_t> pids) { pids_ = std::move(pids); }
    // The probe's report with the demultiplexer's counts and the timing.
    ProbeReport report() const;
    std::vector<std::string> takeChanges() { return probe_.takeChanges(); }
    std::pair<size_t, size_t> moduleCounts() const { return probe_.moduleCounts(); }
    const dsmcc_host::StreamClock& clock() const { return clock_; }
    const dsmcc_host::DemuxCounters& counters() const { return demux_.counters(); }

  private:
    CarouselProbe probe_;
    dsmcc_host::StreamClock clock_;
    std::set<uint16_t> pids_;
    uint64_t packet_ = 0;  // index of the packet being read
    dsmcc_host::TsDemux demux_;
};

// Reads records of the `.sections` form (PID in 2 bytes, length in 2 bytes,
// then the section) from any bytes into a probe, and renders its report
// both ways: the entry point of tests and fuzzing. A record cut short by the
// end of the bytes is passed over.
ProbeReport probeSectionRecords(const uint8_t* data, size_t size, const ProbeLimits& limits = {});

// Transport-stream bytes through the reference host's demultiplexer, the
// sections of `pids` into a probe; the report includes the
// demultiplexer's counts.
ProbeReport probeTransportStream(const uint8_t* data, size_t size, const std::set<uint16_t>& pids,
                                 const ProbeLimits& limits = {}, uint64_t fallbackBitRate = 0);
// The same over an input source (a file, a pipe, UDP: host/input_source.h),
// read until it ends or the deadline passes. False with `error` set when
// it cannot be read, or when it was interrupted (`out` then holds what was
// read until then).
// fallbackBitRate dates a stream without PCRs (bits per second, 0: none).
bool probeInput(dsmcc_host::InputSource& input, const std::set<uint16_t>& pids,
                const ProbeLimits& limits, ProbeReport& out, std::string& error,
                dsmcc_host::Deadline deadline = dsmcc_host::noDeadline(),
                uint64_t fallbackBitRate = 0,
                const std::function<void(const ProbeFeed&, uint64_t bytes)>& onChunk = nullptr);
// The same over an input opened by name (dsmcc_host::openInput).
bool probeFile(const std::string& path, const std::set<uint16_t>& pids, const ProbeLimits& limits,
               ProbeReport& out, std::string& error);

// The report as `dsmcc info` prints it: JSON members ("carousels",
// "stream_event_sections", "drops") and lines of text.
nlohmann::json reportJson(const ProbeReport& report);
std::string reportText(const ProbeReport& report);
// The timing alone: a JSON object, and one line of text.
nlohmann::json timingJson(const TimingReport& timing);
std::string timingText(const TimingReport& timing);

}  // namespace dsmcc_analysis

#endif  // DSMCC_ANALYSIS_CAROUSEL_PROBE_H
