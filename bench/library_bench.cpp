// library_bench.cpp - one whole object carousel through the exported C
// interface: dsmcc_start, every file opened, the PMT and one cycle of
// sections delivered (repeated until every file is there), every file read
// and closed, dsmcc_stop. The DVB layer and the event sink are stubs here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/stub_host.h"
#include "dsmcc/dsmcc.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;

namespace {

long g_acquired = 0;
long g_failed = 0;

// Zeroes the counts of object events and has the stub sink count them.
void CountEventsFromZero() {
    g_acquired = g_failed = 0;
    dsmcc_bench::setEventHook([](int type, const DsmccEventRecord&) {
        if (type == DSMCC_EVENT_OBJECT_ACQUIRED) ++g_acquired;
        if (type == DSMCC_EVENT_OBJECT_FAILED) ++g_failed;
    });
}

}  // namespace

namespace {

constexpr uint16_t kCarouselPid = 0x0200;

// `files` files of `size` bytes in three directories; a typical HbbTV
// application (many small files), blocks of 4066 bytes.
struct LibraryFixture {
    w::Bytes pmt;
    std::vector<w::Bytes> cycle;
    std::vector<std::string> urls;
    size_t fileBytes = 0;

    LibraryFixture(int files, size_t size) {
        std::vector<w::Node> dirs[3];
        for (int i = 0; i < files; ++i) {
            w::Bytes content(size, static_cast<uint8_t>('a' + i % 26));
            dirs[i % 3].push_back(w::file("f" + std::to_string(i) + ".js", content));
            urls.push_back("dvb://1.1.1.a/d" + std::to_string(i % 3) + "/f" + std::to_string(i) +
                           ".js");
            fileBytes += size;
        }
        w::Node root = w::directory("", {w::directory("d0", dirs[0]), w::directory("d1", dirs[1]),
                                         w::directory("d2", dirs[2])});
        w::CarouselOptions o;
        o.carouselId = 1;
        o.associationTag = 0x0A;
        o.blockSize = w::kMaxBlockSize;
        cycle = w::buildObjectCarousel(root, o).cycle();
        pmt = w::pmtSection(w::hbbtvProgram(1, 0x0100, kCarouselPid, 0x0A, 1));
    }
};

void BM_LibraryWholeCarousel(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    LibraryFixture f(files, size);
    std::vector<char> handles(static_cast<size_t>(files));
    size_t wireBytes = 0;
    for (const auto& s : f.cycle) wireBytes += s.size();
    bool ok = true;
    long cycles = 0;
    for (auto _ : state) {
        CountEventsFromZero();
        dsmcc_bench::filteredPids().clear();
        dsmcc_start();
        for (int i = 0; i < files; ++i) dsmcc_get_file(f.urls[i].c_str(), &handles[i]);
        std::vector<unsigned char> pmt(f.pmt.begin(), f.pmt.end());
        dvb_pmt_changed(1, pmt.data(), static_cast<int>(pmt.size()));
        // The broadcast repeats the cycle until every file has arrived. A
        // module completed before the request that needs it is fetched anew
        // (the manager asks for fresh data), so a file that shares the
        // service gateway's module may wait for the second cycle.
        std::vector<unsigned char> section;
        for (int cycle = 0; cycle < 4 && g_acquired < files; ++cycle) {
            for (const auto& s : f.cycle) {
                section.assign(s.begin(), s.end());
                dvb_drop_section(kCarouselPid, section.data(), static_cast<int>(section.size()));
            }
            ++cycles;
        }
        size_t read = 0;
        for (int i = 0; i < files; ++i) {
            void* data = nullptr;
            int length = 0;
            if (dsmcc_read(&handles[i], &data, &length) == 0) read += static_cast<size_t>(length);
            dsmcc_close_file(&handles[i]);
        }
        dsmcc_stop();
        if (read != f.fileBytes || g_acquired != files || g_failed != 0) {
            if (ok && std::getenv("DSMCC_BENCH_VERBOSE")) {
                std::fprintf(stderr, "read %zu of %zu bytes, %ld acquired, %ld failed\n", read,
                             f.fileBytes, g_acquired, g_failed);
            }
            ok = false;
        }
    }
    if (!ok) state.SkipWithError("not every file arrived whole");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(f.fileBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * files);
    state.counters["sections_per_cycle"] = static_cast<double>(f.cycle.size());
    state.counters["cycles"] =
        static_cast<double>(cycles) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["wire_bytes"] = static_cast<double>(wireBytes);
}
BENCHMARK(BM_LibraryWholeCarousel)
    ->Args({30, 2048})
    ->Args({100, 8192})
    ->Unit(benchmark::kMillisecond);

// N empty directories, each in a module of its own, below the service
// gateway: every module completion could make the directory prefetch walk
// every complete module again. Two cycles delivered with the root open; the
// time should grow linearly with N.
void BM_LibraryDirectoriesInOwnModules(benchmark::State& state) {
    const int directories = static_cast<int>(state.range(0));
    std::vector<w::Node> children;
    for (int i = 0; i < directories; ++i) {
        w::Node d = w::directory("d" + std::to_string(i), {});
        d.ownModule = true;
        children.push_back(d);
    }
    w::CarouselOptions o;
    o.carouselId = 1;
    o.associationTag = 0x0A;
    const w::ObjectCarousel built = w::buildObjectCarousel(w::directory("", children), o);
    // The service gateway's module first: from then on every completion
    // finds it complete (the worst order for a walk over complete modules).
    const uint16_t rootModule = built.objects.at("").moduleId;
    auto moduleOf = [](const w::Bytes& ddb) { return (ddb[3] << 8) | ddb[4]; };
    std::vector<w::Bytes> cycle = built.sections.dsi;
    cycle.insert(cycle.end(), built.sections.dii.begin(), built.sections.dii.end());
    for (const w::Bytes& ddb : built.sections.ddb)
        if (moduleOf(ddb) == rootModule) cycle.push_back(ddb);
    for (const w::Bytes& ddb : built.sections.ddb)
        if (moduleOf(ddb) != rootModule) cycle.push_back(ddb);
    const w::Bytes pmtBytes = w::pmtSection(w::hbbtvProgram(1, 0x0100, kCarouselPid, 0x0A, 1));
    char root = 0;
    std::vector<unsigned char> section;
    for (auto _ : state) {
        CountEventsFromZero();
        dsmcc_start();
        dsmcc_get_file("dvb://1.1.1.a/", &root);
        std::vector<unsigned char> pmt(pmtBytes.begin(), pmtBytes.end());
        dvb_pmt_changed(1, pmt.data(), static_cast<int>(pmt.size()));
        // Two cycles: the DIIs that the service gateway's bindings name are
        // asked for during the first and arrive in the second.
        for (int repeat = 0; repeat < 2; ++repeat) {
            for (const auto& s : cycle) {
                section.assign(s.begin(), s.end());
                dvb_drop_section(kCarouselPid, section.data(), static_cast<int>(section.size()));
            }
        }
        dsmcc_stop();
        if (g_acquired != 1) state.SkipWithError("the root did not arrive");
    }
    state.SetComplexityN(directories);
    state.counters["sections_per_cycle"] = static_cast<double>(cycle.size());
}
BENCHMARK(BM_LibraryDirectoriesInOwnModules)
    ->RangeMultiplier(2)
    ->Range(250, 4000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
