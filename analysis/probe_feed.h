// probe_feed.h - the carousel probe fed from transport-stream bytes, an
// input source or a file through the reference host's demultiplexer, or from
// records of whole sections.
#ifndef DSMCC_ANALYSIS_PROBE_FEED_H
#define DSMCC_ANALYSIS_PROBE_FEED_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/carousel_probe.h"
#include "analysis/probe_report.h"
#include "host/input_source.h"
#include "host/stream_clock.h"
#include "host/ts_demux.h"

namespace dsmcc_analysis {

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

}  // namespace dsmcc_analysis

#endif  // DSMCC_ANALYSIS_PROBE_FEED_H
