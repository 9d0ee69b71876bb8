// probe_report.cpp - the carousel probe's report (records,
// JSON, text) and its feeding from section records, transport-stream bytes
// and files.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "analysis/carousel_probe.h"
#include "analysis/probe_state.h"
#include "host/ts_demux.h"

namespace dsmcc_analysis {

using dsmcc_common::DropKind;
using dsmcc_common::dropLabel;
using json = nlohmann::json;
using probe::hexBytes;

namespace {

using ObjectId = std::pair<uint16_t, std::string>;  // moduleId, object key

// Names the stream-event objects of one carousel through the bindings of its
// complete directories: the path from the service gateway when every
// directory on the way is complete.
void nameStreamEvents(const std::map<ObjectId, std::pair<ObjectId, std::string>>& parent,
                      const std::set<ObjectId>& gateways, StreamEventObjectReport& ste,
                      const ObjectId& self) {
    auto it = parent.find(self);
    if (it == parent.end()) return;
    ste.name = it->second.second;
    std::string path = ste.name;
    ObjectId at = it->second.first;
    for (int depth = 0; depth < 64; ++depth) {
        if (gateways.count(at)) {
            ste.path = path;
            return;
        }
        auto up = parent.find(at);
        if (up == parent.end()) return;
        path = up->second.second + "/" + path;
        at = up->second.first;
    }
}

// The module's record with the runs of blocks it still lacks.
ModuleReport moduleReport(const probe::Module& mod) {
    constexpr size_t kMaxRuns = 32;
    ModuleReport r = mod.r;
    const bool gathering = r.status == ModuleStatus::Incomplete ||
                           r.status == ModuleStatus::CrcError ||
                           r.status == ModuleStatus::InflateError;
    auto seen = [&](uint32_t n) {
        return !mod.seen.empty() && (mod.seen[n / 8] & (1u << (n % 8)));
    };
    for (uint32_t n = 0; gathering && n < r.blocks && r.blocksMissing.size() < kMaxRuns; ++n) {
        if (seen(n)) continue;
        uint32_t last = n;
        while (last + 1 < r.blocks && !seen(last + 1)) ++last;
        r.blocksMissing.push_back({n, last});
        n = last;
    }
    return r;
}

// Seconds by the probe's clock between the first and the last of `a`, over
// the sendings between them; none without a clock or a second sending.
std::optional<double> meanPeriod(const dsmcc_host::StreamClock* clock, const probe::Arrivals& a) {
    if (!clock || a.count < 2 || a.last == a.first) return std::nullopt;
    const std::optional<double> t0 = clock->secondsAt(a.first), t1 = clock->secondsAt(a.last);
    if (!t0 || !t1) return std::nullopt;
    return (*t1 - *t0) / double(a.count - 1);
}

void moduleTiming(const dsmcc_host::StreamClock* clock, const probe::Module& mod, ModuleReport& r) {
    r.repetitions = static_cast<uint32_t>(std::min<uint64_t>(mod.starts.count, UINT32_MAX));
    if (!clock) return;
    if (mod.firstBlock) r.firstSeen = clock->secondsAt(*mod.firstBlock);
    r.period = meanPeriod(clock, mod.starts);
    if (r.period)
        r.longestGap = *r.period * double(mod.starts.count - 1) * double(mod.starts.longestGap) /
                       double(mod.starts.last - mod.starts.first);
}

// About how much longer the capture would have to be for the modules it
// lacks: a module goes by once in each of its periods, so a capture that
// holds one whole period of it from its first block on holds it, unless
// something was lost, which takes one period more.
void carouselTiming(const dsmcc_host::StreamClock* clock, const probe::Carousel& c,
                    CarouselReport& cr) {
    cr.dsiPeriod = meanPeriod(clock, c.dsiArrivals);
    if (!clock) return;
    bool allMeasured = !cr.modules.empty();
    for (const ModuleReport& m : cr.modules) {
        if (m.period) cr.cycle = std::max(cr.cycle.value_or(0), *m.period);
        allMeasured = allMeasured && m.period;
    }
    const std::optional<double> rate = clock->bitRate();
    if (!allMeasured && !cr.modules.empty() && rate && clock->packets() &&
        clock->pidPackets(cr.pid)) {
        // A module's DDBs cost their block and 30 bytes of headers and CRC
        // (13818-6 tables 9-2, 7-3 and 7-7), in packets of 184 payload bytes
        // for 188; every module goes by at least once a cycle.
        double bits = 0;
        for (const ModuleReport& m : cr.modules)
            bits += (double(m.size) + 30.0 * m.blocks) * 188 / 184 * 8;
        const double pidRate = *rate * double(clock->pidPackets(cr.pid)) / double(clock->packets());
        cr.cycle = std::max(cr.cycle.value_or(0), bits / pidRate);
        cr.cycleEstimated = true;
    }
    const std::optional<double> end = clock->secondsAt(clock->packets());
    std::optional<double> diiSeen;
    for (const auto& d : c.diis) {
        const std::optional<double> t = clock->secondsAt(d.second.firstPacket);
        if (t) diiSeen = std::min(diiSeen.value_or(*t), *t);
    }
    double more = 0;
    bool lacking = false;
    for (const ModuleReport& m : cr.modules) {
        if (m.status != ModuleStatus::Incomplete && m.status != ModuleStatus::CrcError &&
            m.status != ModuleStatus::InflateError)
            continue;
        lacking = true;
        const std::optional<double> period = m.period ? m.period : cr.cycle;
        const std::optional<double> since = m.firstSeen ? m.firstSeen : diiSeen;
        if (!period || !since || !end) return;
        const double held = *end - *since;
        more = std::max(more, held >= *period ? *period : *period - held);
    }
    if (lacking) cr.moreNeeded = more;
}

// A receiver follows the DSI's service-gateway tap to the DII whose
// transactionId it names; TR 101 202 4.7.5 lets it match only the
// identification, but a receiver that compares the whole transactionId waits
// for a DII that never comes.
void gatewayWarnings(const probe::Carousel& c, CarouselReport& cr) {
    if (!c.dsi || !c.dsi->objectCarousel || !c.dsi->carouselId) return;
    const uint32_t named = c.dsi->gatewayDiiTransactionId;
    auto it = c.diis.find(named & 0xFFFE);
    if (it == c.diis.end()) {
        if (c.diis.empty()) return;  // no DII in the capture: said elsewhere
        std::string going;
        for (const auto& d : c.diis)
            going += (going.empty() ? "" : ", ") + probe::hexNumber(d.second.r.transactionId, 8);
        cr.warnings.push_back("the DSI names DII transactionId " + probe::hexNumber(named, 8) +
                              ", which does not go by (DIIs: " + going + ")");
    } else if (it->second.r.transactionId != named) {
        cr.warnings.push_back("the DSI names DII transactionId " + probe::hexNumber(named, 8) +
                              ", the DII that goes by has " +
                              probe::hexNumber(it->second.r.transactionId, 8) +
                              " (same identification, other version bits)");
    }
}

}  // namespace

const uint64_t* ProbeDrops::find(DropKind kind) const {
    switch (kind) {
        case DropKind::MalformedSection:
            return &malformedSections;
        case DropKind::BlockOutOfSequence:
            return &blocksOutOfSequence;
        case DropKind::RepeatedBlock:
            return &blocksRepeated;
        case DropKind::BlockWrongVersion:
            return &blocksWrongVersion;
        case DropKind::BlockBadLength:
            return &blocksBadLength;
        case DropKind::BlockWithoutDii:
            return &blocksWithoutDii;
        case DropKind::ModuleCrc:
            return &moduleCrcErrors;
        case DropKind::Inflation:
            return &inflationErrors;
        case DropKind::OverLimits:
            return &overLimits;
        default:
            return nullptr;
    }
}

TimingReport timingReport(const dsmcc_host::StreamClock& clock) {
    TimingReport t;
    t.fromPcr = clock.fromPcr();
    t.pcrPid = clock.pcrPid();
    t.packets = clock.packets();
    t.bitRate = clock.bitRate();
    t.duration = clock.duration();
    for (uint32_t pid = 0; pid < 0x2000; ++pid) {
        const uint64_t n = clock.pidPackets(static_cast<uint16_t>(pid));
        if (n == 0) continue;
        PidTiming p;
        p.pid = static_cast<uint16_t>(pid);
        p.packets = n;
        if (t.bitRate && t.packets) p.bitRate = *t.bitRate * double(n) / double(t.packets);
        t.pids.push_back(p);
    }
    return t;
}

ProbeReport CarouselProbe::report() const {
    const State& s = *state_;
    ProbeReport out;
    out.drops = s.drops;
    for (const auto& p : s.pending) out.drops.blocksWithoutDii += p.second.ddbs;
    for (const auto& c : s.carousels) {
        CarouselReport cr;
        cr.pid = c.first;
        cr.dsi = c.second.dsi;
        std::set<probe::ModuleKey> listed;
        for (const auto& d : c.second.diis) {
            cr.diis.push_back(d.second.r);
            cr.diis.back().period = meanPeriod(s.clock, d.second.arrivals);
            for (const probe::ModuleKey& key : d.second.modules) {
                auto m = s.modules.find(key);
                if (m != s.modules.end() && listed.insert(key).second) {
                    cr.modules.push_back(moduleReport(m->second));
                    moduleTiming(s.clock, m->second, cr.modules.back());
                }
            }
        }
        carouselTiming(s.clock, c.second, cr);
        gatewayWarnings(c.second, cr);
        for (auto p = s.pending.lower_bound({{c.first, 0, 0}, 0});
             p != s.pending.end() && p->first.first.pid == c.first; ++p) {
            UnannouncedModuleReport u;
            u.downloadId = p->first.first.downloadId;
            u.moduleId = p->first.first.moduleId;
            u.version = p->first.second;
            u.ddbs = p->second.ddbs;
            for (const auto& b : p->second.blocks) u.blockNumbers.push_back(b.first);  // ascending
            cr.unannounced.push_back(std::move(u));
        }
        std::map<ObjectId, std::pair<ObjectId, std::string>> parent;
        std::set<ObjectId> gateways;
        std::vector<const probe::StreamEventObject*> events;
        for (const probe::ModuleKey& key : listed) {
            const probe::ModuleObjects& o = s.modules.at(key).objects;
            for (const std::string& g : o.gatewayKeys) gateways.insert({key.moduleId, g});
            for (const probe::Binding& b : o.bindings)
                parent.emplace(ObjectId{b.childModule, b.childKey},
                               std::make_pair(ObjectId{b.parentModule, b.parentKey}, b.name));
            for (const probe::StreamEventObject& e : o.streamEvents) events.push_back(&e);
        }
        for (const probe::StreamEventObject* e : events) {
            StreamEventObjectReport r;
            r.moduleId = e->moduleId;
            r.objectKey = hexBytes(e->objectKey);
            r.eventNames = e->eventNames;
            r.eventIds = e->eventIds;
            r.taps = e->taps;
            nameStreamEvents(parent, gateways, r, {e->moduleId, e->objectKey});
            cr.streamEvents.push_back(std::move(r));
        }
        out.carousels.push_back(std::move(cr));
    }
    for (const auto& d : s.streamDescriptors) out.streamDescriptors.push_back(d.second);
    return out;
}

const char* moduleStatusName(ModuleStatus status) {
    switch (status) {
        case ModuleStatus::Incomplete:
            return "incomplete";
        case ModuleStatus::Complete:
            return "complete";
        case ModuleStatus::CrcError:
            return "crc_error";
        case ModuleStatus::InflateError:
            return "inflate_error";
        case ModuleStatus::Unchecked:
            return "unchecked";
        case ModuleStatus::Invalid:
            return "invalid";
    }
    return "?";
}

const char* tapUseName(uint16_t use) {
    switch (use) {
        case 0x000B:
            return "STR_NPT_USE";
        case 0x000C:
            return "STR_STATUS_AND_EVENT_USE";
        case 0x000D:
            return "STR_EVENT_USE";
        case 0x000E:
            return "STR_STATUS_USE";
        case 0x0016:
            return "BIOP_DELIVERY_PARA_USE";
        case 0x0017:
            return "BIOP_OBJECT_USE";
        case 0x0018:
            return "BIOP_ES_USE";
        case 0x0019:
            return "BIOP_PROGRAM_USE";
    }
    return "unknown";
}

namespace {

json optionalNumber(const std::optional<double>& v) { return v ? json(*v) : json(); }

json moduleJson(const ModuleReport& m) {
    json j;
    j["download_id"] = m.downloadId;
    j["module_id"] = m.moduleId;
    j["version"] = m.version;
    j["size"] = m.size;
    j["block_size"] = m.blockSize;
    j["blocks"] = m.blocks;
    j["blocks_seen"] = m.blocksSeen;
    j["blocks_missing"] = json::array();
    for (const auto& run : m.blocksMissing) j["blocks_missing"].push_back({run.first, run.second});
    j["compressed"] = m.compressed;
    j["original_size"] = m.originalSize;
    j["crc32"] = m.crc32 ? json(*m.crc32) : json();
    j["dii_transaction_id"] = m.diiTransactionId;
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
    j["path"] = e.path.empty() ? json() : json(e.path);
    j["name"] = e.name.empty() ? json() : json(e.name);
    j["module_id"] = e.moduleId;
    j["object_key"] = e.objectKey;
    j["events"] = json::array();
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
constexpr DropKind kProbeDropsListed[] = {
    DropKind::MalformedSection,  DropKind::BlockOutOfSequence, DropKind::RepeatedBlock,
    DropKind::BlockWrongVersion, DropKind::BlockBadLength,     DropKind::BlockWithoutDii,
    DropKind::ModuleCrc,         DropKind::Inflation,          DropKind::OverLimits,
};

// Label and count of each kind listed.
std::vector<std::pair<const char*, uint64_t>> dropList(const ProbeReport& r) {
    std::vector<std::pair<const char*, uint64_t>> v;
    if (r.demux)
        for (const DropKind k : kDemuxDropsListed) v.push_back({dropLabel(k), *r.demux->find(k)});
    for (const DropKind k : kProbeDropsListed) v.push_back({dropLabel(k), *r.drops.find(k)});
    return v;
}

std::string hex(uint64_t v, int width) { return probe::hexNumber(v, width); }

std::string seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f s", s);
    return b;
}

template <typename T>
std::string list(const std::vector<T>& v, int width) {
    std::string s;
    for (const T& x : v) s += (s.empty() ? "" : " ") + (width ? hex(x, width) : std::to_string(x));
    return s;
}

void moduleText(std::string& out, const ModuleReport& m) {
    char line[256];
    std::snprintf(line, sizeof line, "    module %s v%u  %u bytes  blocks %u/%u",
                  hex(m.moduleId, 4).c_str(), m.version, m.size, m.blocksSeen, m.blocks);
    out += line;
    if (m.compressed) out += "  compressed, " + std::to_string(m.originalSize) + " inflated";
    if (m.crc32) out += "  crc32 " + hex(*m.crc32, 8);
    out += std::string("  ") + moduleStatusName(m.status);
    if (m.versionsSeen.size() > 1) out += "  (versions seen " + list(m.versionsSeen, 0) + ")";
    std::string missing;
    for (const auto& run : m.blocksMissing)
        missing += (missing.empty() ? "" : ",") + std::to_string(run.first) +
                   (run.second == run.first ? "" : "-" + std::to_string(run.second));
    if (!missing.empty()) out += "  missing blocks " + missing;
    if (m.period)
        out += "  every " + seconds(*m.period) + " (" + std::to_string(m.repetitions) + " times)";
    else if (m.repetitions == 1)
        out += "  sent once";
    else if (m.repetitions > 1)
        out += "  sent " + std::to_string(m.repetitions) + " times";
    out += "\n";
}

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
        complete += m.status == ModuleStatus::Complete;
    }
    out += "  " + std::to_string(complete) + " of " + std::to_string(c.modules.size()) +
           " modules complete in this capture";
    if (c.cycle)
        out += c.cycleEstimated ? ", carousel cycle about " + seconds(*c.cycle) +
                                      " (estimated from the module sizes at the PID's bitrate)"
                                : ", carousel cycle " + seconds(*c.cycle);
    out += "\n";
    if (c.moreNeeded)
        out += "  a capture about " + seconds(*c.moreNeeded) + " longer would hold the rest\n";
    else if (complete < c.modules.size() && !c.cycle)
        out += "  how much longer a capture must be is unknown: no module went by twice\n";
    for (const std::string& w : c.warnings) out += "  warning: " + w + "\n";
    for (const UnannouncedModuleReport& u : c.unannounced)
        out += "    module " + hex(u.moduleId, 4) + " v" + std::to_string(u.version) +
               " of download_id " + hex(u.downloadId, 8) + ": no DII in the capture, " +
               std::to_string(u.ddbs) + " DDBs, blocks " + list(u.blockNumbers, 0) + "\n";
    for (const StreamEventObjectReport& e : c.streamEvents) {
        out += "  stream event " +
               (e.path.empty() ? e.name.empty() ? "(unnamed)" : e.name : e.path) + " (module " +
               hex(e.moduleId, 4) + " key " + e.objectKey + "):";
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
    if (t.bitRate && t.duration) {
        std::snprintf(line, sizeof line, "%" PRIu64 " packets, %.3f s at %.0f bit/s", t.packets,
                      *t.duration, *t.bitRate);
        out += line;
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
    for (const auto& d : dropList(r)) j["drops"][d.first] = d.second;
    if (r.timing) j["timing"] = timingJson(*r.timing);
    return j;
}

std::string reportText(const ProbeReport& r) {
    std::string out;
    for (const CarouselReport& c : r.carousels) carouselText(out, c);
    for (const StreamDescriptorReport& s : r.streamDescriptors)
        out += "stream-event sections on PID " + hex(s.pid, 4) + ": " + std::to_string(s.sections) +
               ", event ids " + list(s.eventIds, 0) + "\n";
    std::string dropped;
    for (const auto& d : dropList(r))
        if (d.second)
            dropped += (dropped.empty() ? " " : ", ") + std::string(d.first) + " " +
                       std::to_string(d.second);
    out += "dropped:" + (dropped.empty() ? std::string(" nothing") : dropped) + "\n";
    return out;
}

ProbeReport probeSectionRecords(const uint8_t* data, size_t size, const ProbeLimits& limits) {
    CarouselProbe probe(limits);
    ByteReader r(data, size);
    while (r.remaining() >= 4) {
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
