// latency_bench.cpp - time from dsmcc_get_file to its event on a mounted
// carousel played at a broadcast rate, in units of the module's repetition
// period.
//
// A writer-made object carousel is played into the library through its C
// interface, cycle after cycle, on a simulated clock: each section takes its
// air time at --rate bits per second (188/184 for the transport packets) and
// is handed over once it has arrived and the receiver is free. The receiver
// is one thread: the time the library spends in each call (measured, times
// --cpu-scale to stand in for a slower processor) keeps it busy, so sections
// and requests queue behind slow code and the latency shows it. Only
// sections of PIDs the library filters are delivered. The library's clock
// (which tells data received before a request from data received after it)
// is the simulated one.
//
// Once the root has arrived (the carousel is mounted), files are opened at
// random moments over several cycles (one at a time: "single") or all at
// once (a page load: "burst"), each read and closed when its event comes.
// Every module goes by once per cycle, so the repetition period of each
// module is the cycle's air time; a request that needs fresh data should be
// answered within one period plus the module's own air time, and with
// cached reads of a held module at once.
//
//   latency_bench [--rate BPS] [--cpu-scale X] [--seed N]
//
// Prints one Markdown row per carousel, mode and pattern: p50 and max in
// periods, the period in seconds, the share of the air time the receiver
// was busy in the library, and how many requests failed or never ended.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/stub_host.h"
#include "dsmcc/dsmcc.h"
#include "manager/lumeq_dsmcc.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;

namespace {

struct Arrival {
    void* handle;
    bool acquired;
};
std::vector<Arrival> g_arrivals;
// The stack's clock follows the simulated one: whether module data predates
// a request is decided by these ticks (milliseconds; 0 would mean no clock).
uint32_t g_tick = 1;
uint32_t SimulatedTick() { return g_tick; }

}  // namespace

namespace {

constexpr uint16_t kPid = 0x0200;
constexpr uint8_t kTag = 0x0A;

struct Carousel {
    std::string name;
    std::vector<w::Bytes> cycle;
    std::vector<std::string> paths;  // files
    w::Bytes pmt;
};

w::Bytes Pattern(size_t n, std::mt19937& rng) {
    w::Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// `files` files of minSize..maxSize bytes, `perFolder` to a folder.
Carousel MakeCarousel(const std::string& name, int files, size_t minSize, size_t maxSize,
                      int perFolder, std::mt19937& rng) {
    Carousel c;
    c.name = name;
    std::vector<w::Node> folders;
    std::uniform_int_distribution<size_t> size(minSize, maxSize);
    for (int i = 0; i < files; ++i) {
        const std::string folder = "d" + std::to_string(i / perFolder);
        if (i % perFolder == 0) folders.push_back(w::directory(folder, {}));
        const std::string file = "f" + std::to_string(i) + ".bin";
        folders.back().children.push_back(w::file(file, Pattern(size(rng), rng)));
        c.paths.push_back(folder + "/" + file);
    }
    w::CarouselOptions o;
    o.carouselId = 1;
    o.associationTag = kTag;
    c.cycle = w::buildObjectCarousel(w::directory("", folders), o).cycle();
    c.pmt = w::pmtSection(w::hbbtvProgram(1, 0x0100, kPid, kTag, 1));
    return c;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Result {
    double p50 = 0, max = 0, period = 0, busy = 0;
    size_t requests = 0, failed = 0, unanswered = 0;
};

// Plays the carousel on the simulated clock. `pattern` "single": `requests`
// opens at uniform random moments over `spread` cycles after the mount;
// "burst": that many distinct files opened together at one random moment.
Result Run(const Carousel& c, bool cached, bool burst, size_t requests, double spread, double rate,
           double cpuScale, std::mt19937& rng) {
    std::vector<double> airtime;
    double period = 0;
    for (const w::Bytes& s : c.cycle) {
        airtime.push_back(static_cast<double>(s.size()) * 188.0 / 184.0 * 8.0 / rate);
        period += airtime.back();
    }

    dsmcc_bench::filteredPids().clear();
    g_arrivals.clear();
    dsmcc_bench::setEventHook([](int type, const DsmccEventRecord& r) {
        if (type == DSMCC_EVENT_OBJECT_ACQUIRED || type == DSMCC_EVENT_OBJECT_FAILED)
            g_arrivals.push_back({r.handle, type == DSMCC_EVENT_OBJECT_ACQUIRED});
    });
    g_tick = 1;
    VornaHbbTV::LumeqDSMCC::clockSource = SimulatedTick;
    dsmcc_start();
    if (cached) dsmcc_set_cached_reads(1);

    double busyUntil = 0;  // when the receiver's thread is next free
    double busyTotal = 0;
    // Runs one call into the library at simulated time `at` (or once the
    // receiver is free) and answers when it returned.
    auto call = [&](double at, auto&& f) {
        const double start = std::max(at, busyUntil);
        g_tick = 1 + static_cast<uint32_t>(start * 1000);
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double spent = Seconds(std::chrono::steady_clock::now() - t0) * cpuScale;
        busyTotal += spent;
        busyUntil = start + spent;
        return busyUntil;
    };

    char root = 0;
    std::vector<char> handles(requests);
    std::unordered_map<void*, size_t> index;
    for (size_t i = 0; i < requests; ++i) index[&handles[i]] = i;
    std::vector<double> asked(requests, -1), answered(requests, -1);
    std::vector<size_t> file(requests);
    std::vector<bool> failed(requests, false);

    call(0, [&] { dsmcc_get_file("dvb://1.1.1.a/", &root); });
    std::vector<unsigned char> pmt(c.pmt.begin(), c.pmt.end());
    call(0, [&] { dvb_pmt_changed(1, pmt.data(), static_cast<int>(pmt.size())); });

    // The broadcast starts at a random point of its cycle.
    size_t next = std::uniform_int_distribution<size_t>(0, c.cycle.size() - 1)(rng);
    double clock = 0;  // when the section `next` has arrived whole
    std::vector<unsigned char> section;
    bool mounted = false;
    double mountedAt = 0;
    std::vector<size_t> order;  // requests by time
    size_t issued = 0, done = 0;
    const double limit = spread + 40;  // cycles after the mount before giving up
    std::uniform_real_distribution<double> moment(0, spread);

    while (done < requests) {
        clock += airtime[next];
        // Requests due before this section is whole go first.
        while (mounted && issued < requests && mountedAt + asked[order[issued]] <= clock) {
            const size_t r = order[issued++];
            asked[r] += mountedAt;
            const std::string url = "dvb://1.1.1.a/" + c.paths[file[r]];
            call(asked[r], [&] { dsmcc_get_file(url.c_str(), &handles[r]); });
        }
        const std::vector<unsigned short>& filtered = dsmcc_bench::filteredPids();
        if (std::find(filtered.begin(), filtered.end(), kPid) != filtered.end()) {
            section.assign(c.cycle[next].begin(), c.cycle[next].end());
            call(clock,
                 [&] { dvb_drop_section(kPid, section.data(), static_cast<int>(section.size())); });
        }
        next = (next + 1) % c.cycle.size();
        // Events came during the calls just made: stamp them, read, close.
        std::vector<Arrival> arrivals;
        arrivals.swap(g_arrivals);
        for (const Arrival& a : arrivals) {
            if (a.handle == &root) {
                if (!a.acquired) {
                    std::fprintf(stderr, "%s: the root failed\n", c.name.c_str());
                    std::exit(1);
                }
                mounted = true;
                mountedAt = busyUntil;
                // Choose the requests now: times relative to the mount.
                std::vector<size_t> pick(c.paths.size());
                for (size_t i = 0; i < pick.size(); ++i) pick[i] = i;
                std::shuffle(pick.begin(), pick.end(), rng);
                const double once = moment(rng) * period;
                for (size_t r = 0; r < requests; ++r) {
                    file[r] = pick[r % pick.size()];
                    asked[r] = burst ? once : moment(rng) * period;
                    order.push_back(r);
                }
                std::stable_sort(order.begin(), order.end(),
                                 [&](size_t a, size_t b) { return asked[a] < asked[b]; });
                continue;
            }
            auto it = index.find(a.handle);
            if (it == index.end() || answered[it->second] >= 0) continue;
            const size_t r = it->second;
            answered[r] = busyUntil;
            failed[r] = !a.acquired;
            ++done;
            call(busyUntil, [&] {
                void* data = nullptr;
                int length = 0;
                dsmcc_read(&handles[r], &data, &length);
                dsmcc_close_file(&handles[r]);
            });
        }
        if (mounted && clock > mountedAt + limit * period) break;
        if (!mounted && clock > 10 * period) {
            std::fprintf(stderr, "%s: not mounted after 10 cycles\n", c.name.c_str());
            std::exit(1);
        }
    }
    const double total = clock;
    dsmcc_stop();

    Result res;
    res.period = period;
    res.requests = requests;
    res.busy = busyTotal / total;
    std::vector<double> latency;
    for (size_t r = 0; r < requests; ++r) {
        if (answered[r] < 0) {
            ++res.unanswered;
            continue;
        }
        if (failed[r]) ++res.failed;
        latency.push_back((answered[r] - asked[r]) / period);
    }
    if (!latency.empty()) {
        std::sort(latency.begin(), latency.end());
        res.p50 = latency[latency.size() / 2];
        res.max = latency.back();
    }
    if (res.unanswered) res.max = INFINITY;
    return res;
}

double Arg(int argc, char** argv, const char* name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf("usage: %s [--rate BITS_PER_SECOND] [--cpu-scale X] [--seed N]\n", argv[0]);
            return 0;
        }
    }
    const double rate = Arg(argc, argv, "--rate", 2e6);
    const double cpuScale = Arg(argc, argv, "--cpu-scale", 1);
    std::mt19937 rng(static_cast<unsigned>(Arg(argc, argv, "--seed", 1)));

    std::vector<Carousel> carousels;
    carousels.push_back(MakeCarousel("app: 300 files of 1-16 KiB", 300, 1024, 16384, 50, rng));
    carousels.push_back(MakeCarousel("5,000 files of 1 KiB", 5000, 1024, 1024, 100, rng));

    std::printf("rate %.0f bit/s, cpu scale %g; latency in periods of the module (one cycle)\n\n",
                rate, cpuScale);
    std::printf(
        "| carousel | reads | requests | period s | p50 | max | receiver busy | failed | "
        "unanswered |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const Carousel& c : carousels) {
        for (int cached = 0; cached < 2; ++cached) {
            struct Pattern {
                const char* name;
                bool burst;
                size_t requests;
            };
            const size_t all = c.paths.size();
            for (const Pattern& p : {Pattern{"single", false, 200}, Pattern{"burst", true, 50},
                                     Pattern{"burst", true, all}}) {
                const Result r =
                    Run(c, cached != 0, p.burst, p.requests, p.burst ? 1 : 8, rate, cpuScale, rng);
                std::printf("| %s | %s | %zu %s | %.2f | %.2f | %.2f | %.2f %% | %zu | %zu |\n",
                            c.name.c_str(), cached ? "cached" : "fresh", r.requests, p.name,
                            r.period, r.p50, r.max, 100 * r.busy, r.failed, r.unanswered);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
