// probe_feed.cpp - the carousel probe fed from section records,
// transport-stream bytes, input sources and files.
#include "analysis/probe_feed.h"

#include <memory>

#include "common/ByteReader.h"

namespace dsmcc_analysis {

// Feeds a CarouselProbe from section records, memory, an input source or a file. Records go
// straight to the probe, while stream bytes pass through a ProbeFeed, whose demultiplexer calls
// back with whole sections and whose observer gives packets to the clock. The two callbacks share
// packet_, which ties a section to the packet that ended it. Each stream wrapper builds a feed for
// one call, pushes the bytes, flushes and only then takes the report.
ProbeReport probeSectionRecords(const uint8_t* data, size_t size, const ProbeLimits& limits) {
    CarouselProbe probe(limits);
    ByteReader r(data, size);
    while (r.remaining() >= 4) {
        // The mask keeps the 13 bits of a PID, so a record starting 0xE0 0x65 is taken as PID
        // 0x0065.
        const uint16_t pid = r.u16() & 0x1FFF;
        const uint16_t length = r.u16();
        const uint8_t* section = r.bytes(length);
        if (!section) break;
        probe.section(pid, section, length);
    }
    return probe.report();
}

ProbeFeed::ProbeFeed(std::set<uint16_t> pids, const ProbeLimits& limits, uint64_t fallbackBitRate)
    : probe_(limits),
      clock_(fallbackBitRate),
      pids_(std::move(pids)),
      demux_([this](uint16_t pid) { return pids_.count(pid) != 0; },
             [this](uint16_t pid, const uint8_t* s, size_t n) {
                 probe_.section(pid, s, n, packet_);
             }) {
    demux_.setPacketObserver([this](const uint8_t* p, uint64_t i) {
        // Stored for the section callback, which gets no packet index of its own.
        packet_ = i;
        clock_.packet(p, i);
    });
    probe_.setClock(&clock_);
}

ProbeReport ProbeFeed::report() const {
    ProbeReport out = probe_.report();
    out.demux = demux_.counters();
    out.timing = timingReport(clock_);
    return out;
}

ProbeReport probeTransportStream(const uint8_t* data, size_t size, const std::set<uint16_t>& pids,
                                 const ProbeLimits& limits, uint64_t fallbackBitRate) {
    ProbeFeed feed(pids, limits, fallbackBitRate);
    feed.push(data, size);
    feed.flush();
    return feed.report();
}

bool probeInput(dsmcc_host::InputSource& input, const std::set<uint16_t>& pids,
                const ProbeLimits& limits, ProbeReport& out, std::string& error,
                dsmcc_host::Deadline deadline, uint64_t fallbackBitRate,
                const std::function<void(const ProbeFeed&, uint64_t bytes)>& onChunk) {
    ProbeFeed feed(pids, limits, fallbackBitRate);
    std::vector<uint8_t> buffer(dsmcc_host::kInputChunk);
    uint64_t bytes = 0;
    const dsmcc_host::PumpResult result =
        dsmcc_host::pump(input, buffer, deadline, [&](const uint8_t* data, size_t n) {
            feed.push(data, n);
            bytes += n;
            if (onChunk) onChunk(feed, bytes);
            return true;
        });
    // A read error returns before the report is taken, so `out` keeps what the caller had in it;
    // an interruption fills it first.
    if (result == dsmcc_host::PumpResult::Error) {
        error = input.error();
        return false;
    }
    feed.flush();  // the end of the input, or of the time to read it
    out = feed.report();
    if (result == dsmcc_host::PumpResult::Interrupted) {
        error = input.name() + ": reading was interrupted";
        return false;
    }
    return true;
}

bool probeFile(const std::string& path, const std::set<uint16_t>& pids, const ProbeLimits& limits,
               ProbeReport& out, std::string& error) {
    std::shared_ptr<dsmcc_host::InputSource> input = dsmcc_host::openInput(path, error);
    return input && probeInput(*input, pids, limits, out, error);
}
}  // namespace dsmcc_analysis
