// The kinds of drop (common/drop_counters.h) against the counters that the
// demultiplexer and the carousel probe keep, and what `dsmcc info` prints of
// them: one counter per kind, one kind per counter, every label printed once
// with its own count.
#include "common/drop_counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "analysis/probe_report.h"
#include "analysis/report_output.h"
#include "host/ts_demux.h"

namespace {

using dsmcc_analysis::ProbeDrops;
using dsmcc_analysis::ProbeReport;
using dsmcc_common::kDropDefinitions;
using dsmcc_host::DemuxCounters;

// The demultiplexer's counters that count no drop: packets and sections seen.
constexpr size_t kDemuxTotals = 2;

TEST(DropKinds, EachCounterCountsOneKindAndEachLabelOneCounter) {
    const DemuxCounters demux;
    const ProbeDrops probe;
    std::set<const uint64_t*> demuxCounters, probeCounters;
    std::set<std::string> labels;
    for (const dsmcc_common::DropDefinition& d : kDropDefinitions) {
        const uint64_t* inDemux = demux.find(d.kind);
        const uint64_t* inProbe = probe.find(d.kind);
        const std::string name = d.label ? d.label : d.meaning;
        EXPECT_FALSE(inDemux && inProbe) << name << ": counted by both";
        if (inDemux) {
            EXPECT_TRUE(demuxCounters.insert(inDemux).second) << name << ": a counter twice";
        }
        if (inProbe) {
            EXPECT_TRUE(probeCounters.insert(inProbe).second) << name << ": a counter twice";
        }
        if (d.label) {
            EXPECT_TRUE(labels.insert(d.label).second) << name << ": label given twice";
            EXPECT_TRUE(inDemux || inProbe) << name << ": printed, but counted by neither";
        }
    }
    // A counter added to either record without a kind is found here.
    EXPECT_EQ(demuxCounters.size(), sizeof(DemuxCounters) / sizeof(uint64_t) - kDemuxTotals);
    EXPECT_EQ(probeCounters.size(), sizeof(ProbeDrops) / sizeof(uint64_t));
}

TEST(DropKinds, InfoPrintsEveryCountUnderItsLabel) {
    ProbeReport r;
    r.demux = DemuxCounters();
    // A count of its own for every kind, set through the lookup the report
    // reads by.
    uint64_t next = 1;
    std::set<std::string> printed;
    for (const dsmcc_common::DropDefinition& d : kDropDefinitions) {
        const uint64_t* c = r.demux->find(d.kind) ? r.demux->find(d.kind) : r.drops.find(d.kind);
        if (!c) continue;
        *const_cast<uint64_t*>(c) = next++;
        if (d.label) printed.insert(d.label);
    }
    const nlohmann::json drops = dsmcc_analysis::reportJson(r)["drops"];
    EXPECT_EQ(drops.size(), printed.size());
    const std::string text = dsmcc_analysis::reportText(r);
    for (const dsmcc_common::DropDefinition& d : kDropDefinitions) {
        if (!d.label) continue;
        const uint64_t* c = r.demux->find(d.kind) ? r.demux->find(d.kind) : r.drops.find(d.kind);
        ASSERT_NE(c, nullptr) << d.label;
        EXPECT_EQ(drops.value(d.label, uint64_t(0)), *c) << d.label;
        const std::string shown = std::string(d.label) + " " + std::to_string(*c);
        EXPECT_TRUE(text.find(shown + ",") != std::string::npos ||
                    text.find(shown + "\n") != std::string::npos)
            << shown << "\n"
            << text;
    }
}

}  // namespace
