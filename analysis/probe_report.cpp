// probe_report.cpp - the carousel probe's report: its records made from
// the probe's state, the modules' timing and the warnings, and the names of
// module states and tap uses.
#include "analysis/probe_report.h"

#include <algorithm>
#include <map>
#include <set>

#include "analysis/carousel_probe.h"
#include "analysis/probe_state.h"

namespace dsmcc_analysis {

using dsmcc_common::DropKind;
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
}  // namespace dsmcc_analysis
