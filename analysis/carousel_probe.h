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
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/probe_report.h"
#include "host/stream_clock.h"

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

}  // namespace dsmcc_analysis

#endif  // DSMCC_ANALYSIS_CAROUSEL_PROBE_H
