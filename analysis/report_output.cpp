// report_output.cpp - the carousel probe's report as JSON and as lines of
// text, the drops under the labels of common/drop_counters.h.
#include "analysis/report_output.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "analysis/probe_readers.h"

namespace dsmcc_analysis {

using dsmcc_common::DropKind;
using dsmcc_common::dropLabel;
using json = nlohmann::json;

namespace {

// Turns a finished ProbeReport into two outputs, a JSON tree for programs and indented lines for a
// reader. The JSON side builds each carousel from small converters that return a value; the text
// side passes one string down through helpers that append to it. Both take their drop counts from
// dropList, so the kinds and labels agree. Timing has its own pair of functions: the JSON report
// embeds it, while the text report leaves it out and its caller has to ask for timingText.
// Optional measurements such as periods become null in JSON and are left out of the text.
json optionalNumber(const std::optional<double>& v) { return v ? json(*v) : json(); }

// Keeps the key set the same for every module: an unknown CRC or timing is null instead of a
// missing key, so a consumer can index without testing first.
json moduleJson(const ModuleReport& m) {
    json j;
    j["download_id"] = m.downloadId;
    j["module_id"] = m.moduleId;
    j["version"] = m.version;
    j["size"] = m.size;
    j["block_size"] = m.blockSize;
    j["blocks"] = m.blocks;
    j["blocks_seen"] = m.blocksSeen;
    // Set to an empty array first, so a module with nothing missing gives [] and not null. Each
    // run then becomes a two-element array with both ends included: missing blocks 3, 4, 5 and 9
    // give [[3,5],[9,9]].
    j["blocks_missing"] = json::array();
    for (const auto& run : m.blocksMissing) j["blocks_missing"].push_back({run.first, run.second});
    j["compressed"] = m.compressed;
    j["original_size"] = m.originalSize;
    j["crc32"] = m.crc32 ? json(*m.crc32) : json();
    j["dii_transaction_id"] = m.diiTransactionId;
    // True for Complete alone. An Unchecked module has had every block seen and is still false
    // here, so the status name is needed to tell it from one that lacks blocks.
    j["complete"] = m.status == ModuleStatus::Complete;
    j["status"] = moduleStatusName(m.status);
    j["versions_seen"] = m.versionsSeen;
    j["versions_completed"] = m.versionsCompleted;
    j["objects"] = m.objects;
    j["repetitions"] = m.repetitions;
    j["period_s"] = optionalNumber(m.period);
    j["longest_gap_s"] = optionalNumber(m.longestGap);
    j["first_seen_s"] = optionalNumber(m.firstSeen);
    return j;
}

json dsiJson(const DsiReport& d) {
    json j;
    j["transaction_id"] = d.transactionId;
    j["transaction_ids_seen"] = d.transactionIdsSeen;
    j["object_carousel"] = d.objectCarousel;
    j["carousel_id"] = d.carouselId ? json(*d.carouselId) : json();
    // The two carousel kinds carry different keys: service_gateway appears only for an object
    // carousel, groups only otherwise. A consumer should test object_carousel before reading
    // either.
    if (d.objectCarousel) {
        j["service_gateway"] = {{"module_id", d.gatewayModuleId},
                                {"object_key", d.gatewayObjectKey},
                                {"association_tag", d.gatewayAssociationTag},
                                {"dii_transaction_id", d.gatewayDiiTransactionId}};
    } else {
        j["groups"] = json::array();
        for (const GroupReport& g : d.groups)
            j["groups"].push_back({{"group_id", g.groupId}, {"group_size", g.groupSize}});
    }
    return j;
}

json streamEventJson(const StreamEventObjectReport& e) {
    json j;
    // Path and name are null independently: an object bound in a complete directory has a name,
    // but gets a path only when the chain of directories reaches a service gateway.
    j["path"] = e.path.empty() ? json() : json(e.path);
    j["name"] = e.name.empty() ? json() : json(e.name);
    j["module_id"] = e.moduleId;
    j["object_key"] = e.objectKey;
    j["events"] = json::array();
    // Runs to the longer of the two lists and fills the shorter side with null, so a mismatch
    // stays visible. Three names with two ids give a third entry whose event_id is null.
    for (size_t i = 0; i < e.eventNames.size() || i < e.eventIds.size(); ++i)
        j["events"].push_back({{"name", i < e.eventNames.size() ? json(e.eventNames[i]) : json()},
                               {"event_id", i < e.eventIds.size() ? json(e.eventIds[i]) : json()}});
    j["taps"] = json::array();
    for (const TapReport& t : e.taps)
        j["taps"].push_back({{"use", t.use},
                             {"use_name", tapUseName(t.use)},
                             {"association_tag", t.associationTag}});
    return j;
}

// The kinds of drop that both outputs list, in their order, under their
// labels: the demultiplexer's (when it read the stream), then the probe's.
constexpr DropKind kDemuxDropsListed[] = {
    DropKind::SectionCrc,           DropKind::ContinuityBreak,  DropKind::SectionInterrupted,
    DropKind::SectionTruncated,     DropKind::SectionOversized, DropKind::SectionShort,
    DropKind::TransportErrorPacket, DropKind::BadHeaderPacket,  DropKind::ScrambledPacket,
    DropKind::DuplicatePacket,      DropKind::TruncatedPacket,  DropKind::SyncLoss,
    DropKind::SkippedBytes,
};
// A kind added here also needs its case in ProbeDrops::find, which returns null for kinds it does
// not know; dropList dereferences the result without a test.
constexpr DropKind kProbeDropsListed[] = {
    DropKind::MalformedSection,  DropKind::BlockOutOfSequence, DropKind::RepeatedBlock,
    DropKind::BlockWrongVersion, DropKind::BlockBadLength,     DropKind::BlockWithoutDii,
    DropKind::ModuleCrc,         DropKind::Inflation,          DropKind::OverLimits,
};

// Label and count of each kind listed.
std::vector<std::pair<const char*, uint64_t>> dropList(const ProbeReport& r) {
    std::vector<std::pair<const char*, uint64_t>> v;
    // Without demultiplexer counters these kinds are left out altogether, not listed as zero, so a
    // zero in the output means it was counted and did not occur.
    if (r.demux)
        for (const DropKind k : kDemuxDropsListed) v.push_back({dropLabel(k), *r.demux->find(k)});
    for (const DropKind k : kProbeDropsListed) v.push_back({dropLabel(k), *r.drops.find(k)});
    return v;
}

std::string hex(uint64_t v, int width) { return probe::hexNumber(v, width); }

// Three decimals, so 1.23456 becomes "1.235 s". snprintf bounds the write, and a number too long
// for the buffer is cut off.
std::string seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", s);
    return b;
}

// Joins the values with spaces. Width 0 selects decimal, any other width selects hex with that
// many digits: versions 1 and 3 at width 0 give "1 3". Byte-sized elements are promoted to int by
// std::to_string, so they print as numbers, not characters.
template <typename T>
std::string list(const std::vector<T>& v, int width) {
    std::string s;
    for (const T& x : v) s += (s.empty() ? "" : " ") + (width ? hex(x, width) : std::to_string(x));
    return s;
}

void moduleText(std::string& out, const ModuleReport& m) {
    // Holds only the fixed opening part, whose numbers have bounded lengths. The parts that vary
    // in length, such as the missing runs, are appended to the string instead.
    char line[256];
    // The string made by hex is a temporary that lives until the end of this full expression, so
    // its c_str() is valid during the call but must not be kept beyond it.
    std::snprintf(line, sizeof line, "    module %s v%u  %u bytes  blocks %u/%u",
                  hex(m.moduleId, 4).c_str(), m.version, m.size, m.blocksSeen, m.blocks);
    out += line;
    if (m.compressed) out += "  compressed, " + std::to_string(m.originalSize) + " inflated";
    if (m.crc32) out += "  crc32 " + hex(*m.crc32, 8);
    out += std::string("  ") + moduleStatusName(m.status);
    // A single version is already shown after the module number, so the list appears only once a
    // second one has been announced.
    if (m.versionsSeen.size() > 1) out += "  (versions seen " + list(m.versionsSeen, 0) + ")";
    // A run of one block is written as its number alone: runs (3,5) and (9,9) give "3-5,9". The
    // string stays empty for a Complete, Unchecked or Invalid module, because the report collects
    // no runs for those.
    std::string missing;
    for (const auto& run : m.blocksMissing)
        missing += (missing.empty() ? "" : ",") + std::to_string(run.first) +
                   (run.second == run.first ? "" : "-" + std::to_string(run.second));
    if (!missing.empty()) out += "  missing blocks " + missing;
    // The period needs a clock and two sendings, while repetitions are counted even without a
    // clock. That is why a module sent several times can fall through to the plain count; with
    // zero repetitions nothing is added.
    if (m.period)
        out += "  every " + seconds(*m.period) + " (" + std::to_string(m.repetitions) + " times)";
    else if (m.repetitions == 1)
        out += "  sent once";
    else if (m.repetitions > 1)
        out += "  sent " + std::to_string(m.repetitions) + " times";
    out += "\n";
}

// Appends one carousel's block: DSI, DIIs, modules, a summary, then warnings, unannounced modules
// and stream events. A missing DSI or DII gets a line of its own, since it explains why later
// parts are thin.
void carouselText(std::string& out, const CarouselReport& c) {
    out += "carousel on PID " + hex(c.pid, 4) + "\n";
    if (c.dsi) {
        const DsiReport& d = *c.dsi;
        out += "  DSI transaction_id " + hex(d.transactionId, 8);
        if (d.transactionIdsSeen.size() > 1) out += " (seen " + list(d.transactionIdsSeen, 8) + ")";
        if (d.objectCarousel) {
            out += ", object carousel";
            if (d.carouselId) out += " carousel_id " + hex(*d.carouselId, 8);
            out += ", service gateway in module " + hex(d.gatewayModuleId, 4) + " key " +
                   d.gatewayObjectKey + " (DII " + hex(d.gatewayDiiTransactionId, 8) + " on tag " +
                   hex(d.gatewayAssociationTag, 4) + ")";
        } else {
            out += ", data carousel, " + std::to_string(d.groups.size()) + " groups";
            for (const GroupReport& g : d.groups)
                out += " " + hex(g.groupId, 8) + "(" + std::to_string(g.groupSize) + " bytes)";
        }
        if (c.dsiPeriod) out += ", every " + seconds(*c.dsiPeriod);
        out += "\n";
    } else {
        out += "  no DSI in the capture\n";
    }
    if (c.diis.empty()) out += "  no DII in the capture\n";
    for (const DiiReport& d : c.diis) {
        out += "  DII transaction_id " + hex(d.transactionId, 8);
        if (d.transactionIdsSeen.size() > 1) out += " (seen " + list(d.transactionIdsSeen, 8) + ")";
        out += ", download_id " + hex(d.downloadId, 8) + ", block_size " +
               std::to_string(d.blockSize) + ", " + std::to_string(d.numberOfModules) + " modules" +
               (d.period ? ", every " + seconds(*d.period) : std::string()) + "\n";
    }
    size_t complete = 0;
    for (const ModuleReport& m : c.modules) {
        moduleText(out, m);
        // The comparison adds 0 or 1, so the total for the summary is gathered in the same pass
        // that prints the modules. Unchecked modules do not count.
        complete += m.status == ModuleStatus::Complete;
    }
    out += "  " + std::to_string(complete) + " of " + std::to_string(c.modules.size()) +
           " modules complete in this capture";
    // An estimated cycle is worded as approximate and names its basis, so it is not mistaken for a
    // measured period.
    if (c.cycle)
        out += c.cycleEstimated ? ", carousel cycle about " + seconds(*c.cycle) +
                                      " (estimated from the module sizes at the PID's bitrate)"
                                : ", carousel cycle " + seconds(*c.cycle);
    out += "\n";
    // Three outcomes: a known remainder, an unknown one when modules are unfinished and there is
    // no cycle, or no line at all. The last also covers a known cycle where the unfinished modules
    // are only Unchecked or Invalid, for which no remainder is computed.
    if (c.moreNeeded)
        out += "  a capture about " + seconds(*c.moreNeeded) + " longer would hold the rest\n";
    else if (complete < c.modules.size() && !c.cycle)
        out += "  how much longer a capture must be is unknown: no module went by twice\n";
    for (const std::string& w : c.warnings) out += "  warning: " + w + "\n";
    // The DDB count and the block list are separate figures: the list names the blocks kept for a
    // later DII, each number once.
    for (const UnannouncedModuleReport& u : c.unannounced)
        out += "    module " + hex(u.moduleId, 4) + " v" + std::to_string(u.version) +
               " of download_id " + hex(u.downloadId, 8) + ": no DII in the capture, " +
               std::to_string(u.ddbs) + " DDBs, blocks " + list(u.blockNumbers, 0) + "\n";
    for (const StreamEventObjectReport& e : c.streamEvents) {
        // Prefers the full path, then the bare binding name, then "(unnamed)", so an object whose
        // directories are incomplete still gets a line.
        out += "  stream event " +
               (e.path.empty() ? e.name.empty() ? "(unnamed)" : e.name : e.path) + " (module " +
               hex(e.moduleId, 4) + " key " + e.objectKey + "):";
        // Stops at the shorter list, because a name=id pair needs both halves; the JSON shows the
        // unpaired rest.
        for (size_t i = 0; i < e.eventNames.size() && i < e.eventIds.size(); ++i)
            out += " " + e.eventNames[i] + "=" + std::to_string(e.eventIds[i]);
        for (const TapReport& t : e.taps)
            out += std::string(", ") + tapUseName(t.use) + " tag " + hex(t.associationTag, 4);
        out += "\n";
    }
}

}  // namespace

json timingJson(const TimingReport& t) {
    json j;
    // PCRs take precedence. A bitrate without them means the rate was given by the user, and null
    // means that there is no time base.
    j["source"] = t.fromPcr ? json("pcr") : t.bitRate ? json("rate") : json();
    j["pcr_pid"] = t.pcrPid ? json(*t.pcrPid) : json();
    j["packets"] = t.packets;
    j["bitrate"] = optionalNumber(t.bitRate);
    j["duration_s"] = optionalNumber(t.duration);
    j["pids"] = json::array();
    for (const PidTiming& p : t.pids)
        j["pids"].push_back(
            {{"pid", p.pid}, {"packets", p.packets}, {"bitrate", optionalNumber(p.bitRate)}});
    return j;
}

std::string timingText(const TimingReport& t) {
    char line[160];
    std::string out;
    // Both values are needed for the full line; if either is absent, only the packet count is
    // given, with a hint on how to supply a rate.
    if (t.bitRate && t.duration) {
        std::snprintf(line, sizeof line, "%" PRIu64 " packets, %.3f s at %.0f bit/s", t.packets,
                      *t.duration, *t.bitRate);
        out += line;
        // Relies on pcrPid being set whenever fromPcr is true, since it is dereferenced without a
        // test.
        out += t.fromPcr ? " (by the PCRs on PID " + hex(*t.pcrPid, 4) + ")"
                         : std::string(" (by --rate: no PCRs)");
    } else {
        out += std::to_string(t.packets) + " packets; no PCRs (give --rate for times and bitrates)";
    }
    return out + "\n";
}

json reportJson(const ProbeReport& r) {
    json j;
    j["carousels"] = json::array();
    for (const CarouselReport& c : r.carousels) {
        json jc;
        jc["pid"] = c.pid;
        jc["dsi"] = c.dsi ? dsiJson(*c.dsi) : json();
        jc["diis"] = json::array();
        for (const DiiReport& d : c.diis)
            jc["diis"].push_back({{"transaction_id", d.transactionId},
                                  {"transaction_ids_seen", d.transactionIdsSeen},
                                  {"download_id", d.downloadId},
                                  {"block_size", d.blockSize},
                                  {"number_of_modules", d.numberOfModules},
                                  {"period_s", optionalNumber(d.period)}});
        jc["modules"] = json::array();
        for (const ModuleReport& m : c.modules) jc["modules"].push_back(moduleJson(m));
        jc["modules_without_dii"] = json::array();
        for (const UnannouncedModuleReport& u : c.unannounced)
            jc["modules_without_dii"].push_back({{"download_id", u.downloadId},
                                                 {"module_id", u.moduleId},
                                                 {"version", u.version},
                                                 {"ddbs", u.ddbs},
                                                 {"block_numbers", u.blockNumbers}});
        jc["stream_events"] = json::array();
        for (const StreamEventObjectReport& e : c.streamEvents)
            jc["stream_events"].push_back(streamEventJson(e));
        jc["dsi_period_s"] = optionalNumber(c.dsiPeriod);
        jc["cycle_s"] = optionalNumber(c.cycle);
        jc["cycle_estimated"] = c.cycleEstimated;
        jc["more_needed_s"] = optionalNumber(c.moreNeeded);
        jc["warnings"] = c.warnings;
        j["carousels"].push_back(jc);
    }
    j["stream_event_sections"] = json::array();
    for (const StreamDescriptorReport& s : r.streamDescriptors)
        j["stream_event_sections"].push_back(
            {{"pid", s.pid}, {"sections", s.sections}, {"event_ids", s.eventIds}});
    j["drops"] = json::object();
    // Labels serve as keys, so they must differ between kinds: a repeated label would overwrite
    // the earlier count. Zero counts are written too, unlike in the text.
    for (const auto& d : dropList(r)) j["drops"][d.first] = d.second;
    // The key is left out when no timing was attached, so consumers must check that it exists.
    if (r.timing) j["timing"] = timingJson(*r.timing);
    return j;
}

std::string reportText(const ProbeReport& r) {
    std::string out;
    for (const CarouselReport& c : r.carousels) carouselText(out, c);
    for (const StreamDescriptorReport& s : r.streamDescriptors)
        out += "stream-event sections on PID " + hex(s.pid, 4) + ": " + std::to_string(s.sections) +
               ", event ids " + list(s.eventIds, 0) + "\n";
    // Collects only the counts above zero. The first entry starts with a space and later ones with
    // a comma, so counts of 2 and 5 read "dropped: a 2, b 5" for labels a and b; with none the
    // line says "dropped: nothing".
    std::string dropped;
    for (const auto& d : dropList(r))
        if (d.second)
            dropped += (dropped.empty() ? " " : ", ") + std::string(d.first) + " " +
                       std::to_string(d.second);
    out += "dropped:" + (dropped.empty() ? std::string(" nothing") : dropped) + "\n";
    return out;
}

}  // namespace dsmcc_analysis
