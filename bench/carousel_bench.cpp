// carousel_bench.cpp - throughput of the carousel stack's inner loops:
// CRC-32/MPEG-2, data-carousel module acquisition, object-carousel path
// resolution, and the host's PMT parse. Carousels are built by the writer
// once, outside the timed loops.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/MPEG2_CRC.h"
#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_Filesystem.h"
#include "carousel/oc/DSMCC_OC_internal.h"
#include "dsmcc/host_pmt.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;

namespace {

w::Bytes Pattern(size_t n, uint32_t seed) {
    w::Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// Words of a small vocabulary in a pseudo-random order: compresses like
// markup and script files do.
w::Bytes Text(size_t n, uint32_t seed) {
    static const char* const words[] = {"function ", "var ",     "return ",   "<div class=\"",
                                        "\">",       "</div>\n", "document.", "getElementById(",
                                        "); ",       "if (",     ") {\n",     "}\n",
                                        "app",       "video",    "key",       "0x"};
    w::Bytes b;
    uint32_t x = seed * 2654435761u + 7;
    while (b.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* word = words[(x >> 16) % 16];
        for (const char* c = word; *c && b.size() < n; ++c) b.push_back(static_cast<uint8_t>(*c));
        if ((x >> 8) % 5 == 0) b.push_back(static_cast<uint8_t>('a' + (x >> 20) % 26));
    }
    return b;
}

// --- CRC-32/MPEG-2 ---------------------------------------------------------

void BM_Crc32Mpeg2(benchmark::State& state) {
    const w::Bytes data = Pattern(static_cast<size_t>(state.range(0)), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Calc_MPEG2_CRC(data.data(), static_cast<uint32_t>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Crc32Mpeg2)->Arg(188)->Arg(4096)->Arg(1 << 20);

// --- data-carousel module acquisition --------------------------------------

// 1 MB in 16 modules of 64 KB, blocks of 4066 bytes (the largest a DDB
// section carries, the usual "4 KB" block), one group, DSI first.
struct DcFixture {
    w::Sections sections;
    std::vector<w::Bytes> cycle;
    std::vector<w::Bytes> contents;  // by moduleId - 1
    size_t payloadBytes = 0;
    uint32_t modules = 0;

    DcFixture(bool compress, bool crc) {
        w::DcGroup group;
        for (uint16_t id = 1; id <= 16; ++id) {
            w::DcModule m;
            m.moduleId = id;
            // Text-like content for the zlib case (about 3:1), noise otherwise.
            m.data = compress ? Text(64 * 1024, id) : Pattern(64 * 1024, id);
            m.compress = compress;
            m.crc32 = crc;
            payloadBytes += m.data.size();
            contents.push_back(m.data);
            group.modules.push_back(m);
        }
        modules = 16;
        w::DataCarouselOptions o;
        o.blockSize = w::kMaxBlockSize;
        sections = w::buildDataCarousel({group}, o);
        cycle = sections.cycle();
    }
};

void AcquireDataCarousel(benchmark::State& state, bool compress, bool crc) {
    const DcFixture f(compress, crc);
    size_t wireBytes = 0;
    for (const auto& s : f.cycle) wireBytes += s.size();
    {
        // Once, untimed: every module arrives with the content that was sent.
        DSMCCDC_HANDLE* h = DSMCCDC_StartDownload(0xFFFFFFFF, nullptr, nullptr);
        for (const auto& s : f.cycle) {
            DSMCCDC_DropSection(h, s.data(), static_cast<uint16_t>(s.size()));
        }
        uint32_t good = 0;
        for (uint32_t i = 0; i < h->moduleCount; ++i) {
            const DSMCCDC_MODULE& m = h->moduleTable[i];
            const w::Bytes& want = f.contents.at(m.moduleId - 1u);
            good += m.complete && m.data && m.dataSize == want.size() &&
                    std::memcmp(m.data, want.data(), want.size()) == 0;
        }
        DSMCCDC_StopDownload(h);
        if (good != f.modules) {
            state.SkipWithError("modules differ from what was sent");
            return;
        }
    }
    for (auto _ : state) {
        DSMCCDC_HANDLE* h = DSMCCDC_StartDownload(0xFFFFFFFF, nullptr, nullptr);
        for (const auto& s : f.cycle) {
            DSMCCDC_DropSection(h, s.data(), static_cast<uint16_t>(s.size()));
        }
        uint32_t complete = 0;
        for (uint32_t i = 0; i < h->moduleCount; ++i) complete += h->moduleTable[i].complete;
        if (complete != f.modules) {
            state.SkipWithError("not every module was acquired");
            DSMCCDC_StopDownload(h);
            break;
        }
        DSMCCDC_StopDownload(h);
    }
    // Bytes of module content delivered per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(f.payloadBytes));
    state.counters["sections"] = static_cast<double>(f.cycle.size());
    state.counters["wire_bytes"] = static_cast<double>(wireBytes);
}

void BM_DcAcquire1MB(benchmark::State& state) { AcquireDataCarousel(state, false, false); }
void BM_DcAcquire1MB_Crc(benchmark::State& state) { AcquireDataCarousel(state, false, true); }
void BM_DcAcquire1MB_Zlib(benchmark::State& state) { AcquireDataCarousel(state, true, false); }
BENCHMARK(BM_DcAcquire1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DcAcquire1MB_Crc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DcAcquire1MB_Zlib)->Unit(benchmark::kMillisecond);

// --- DII churn and DDB routing ----------------------------------------------

// A two-layer data carousel of `groups` DIIs of `perDii` modules each (all
// complete), and two versions of the first DII with the same modules. A
// broadcaster that bumps the DII version every repetition without changing
// a module makes every DII section an update: its cost must follow the
// DII's own size, not the square of it, nor the size of the module table.
struct ChurnFixture {
    DSMCCDC_HANDLE* h = nullptr;
    w::Bytes versions[2];

    ChurnFixture(uint32_t groups, uint32_t perDii, bool changeModules = false) {
        h = DSMCCDC_StartDownload(0xFFFFFFFF, nullptr, nullptr);
        std::vector<w::Group> list(groups);
        for (uint32_t g = 0; g < groups; ++g) list[g].groupId = 0x80000002 + 2 * g;
        w::Dsi dsi;
        dsi.privateData = w::groupInfoIndication(list);
        Drop(w::dsiSection(dsi));
        for (uint32_t g = 0; g < groups; ++g) {
            w::Dii dii;
            dii.transactionId = list[g].groupId;
            dii.downloadId = 7;
            dii.blockSize = w::kMaxBlockSize;
            for (uint32_t m = 0; m < perDii; ++m) {
                // Module ids repeat across DIIs, as two-layer groups may.
                dii.modules.push_back({static_cast<uint16_t>(m), 4, 0, {}});
            }
            Drop(w::diiSection(dii));
            if (g == 0) {
                for (int v = 0; v < 2; ++v) {
                    dii.transactionId = list[0].groupId | (static_cast<uint32_t>(v + 1) << 16);
                    if (changeModules) {
                        for (auto& m : dii.modules) m.moduleVersion = static_cast<uint8_t>(v + 1);
                    }
                    versions[v] = w::diiSection(dii);
                }
            }
        }
    }
    ~ChurnFixture() { DSMCCDC_StopDownload(h); }
    void Drop(const w::Bytes& s) {
        DSMCCDC_DropSection(h, s.data(), static_cast<uint16_t>(s.size()));
    }
};

void DiiChurn(benchmark::State& state, bool changeModules) {
    const uint32_t perDii = static_cast<uint32_t>(state.range(0));
    const uint32_t groups = static_cast<uint32_t>(state.range(1));
    ChurnFixture f(groups, perDii, changeModules);
    if (f.h->moduleCount != groups * perDii) state.SkipWithError("modules not all added");
    uint32_t diiCalls = 0;
    int v = 0;
    for (auto _ : state) {
        f.Drop(f.versions[v]);
        v ^= 1;
        ++diiCalls;
    }
    if (f.h->moduleCount != groups * perDii) state.SkipWithError("churn changed the modules");
    state.SetItemsProcessed(static_cast<int64_t>(diiCalls));
    state.SetBytesProcessed(static_cast<int64_t>(diiCalls) *
                            static_cast<int64_t>(f.versions[0].size()));
    state.counters["modules"] = static_cast<double>(f.h->moduleCount);
}
void BM_DcDiiVersionChurn(benchmark::State& state) { DiiChurn(state, false); }
// Every version also changes every module: each is removed and added again.
void BM_DcDiiModuleChurn(benchmark::State& state) { DiiChurn(state, true); }
// Modules per DII (up to the 490 one section holds) x DIIs in the table.
void ChurnSizes(benchmark::internal::Benchmark* b) {
    for (const auto& size : {std::vector<int64_t>{32, 1}, {128, 1}, {490, 1}, {490, 4}, {490, 16}})
        b->Args(size);
    b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_DcDiiVersionChurn)->Apply(ChurnSizes);
BENCHMARK(BM_DcDiiModuleChurn)->Apply(ChurnSizes);

// One DDB routed to its module in a table of n modules (the module is
// complete, so nothing is copied: the lookup is what is measured).
void BM_DcDdbLookup(benchmark::State& state) {
    const uint32_t groups = static_cast<uint32_t>(state.range(0));
    ChurnFixture f(groups, 490);
    w::Ddb ddb;
    ddb.downloadId = 7;
    ddb.moduleId = 489;  // present in every DII: the last entry is the deepest match
    ddb.blockData = w::Bytes(4, 0);
    const w::Bytes section = w::ddbSection(ddb);
    for (auto _ : state) f.Drop(section);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["modules"] = static_cast<double>(f.h->moduleCount);
}
BENCHMARK(BM_DcDdbLookup)->Arg(1)->Arg(4)->Arg(16);

// --- memory under hostile carousels ------------------------------------------

// Bytes live and their peak, through the handle's allocation functions.
struct PeakCounter {
    static inline long long live = 0, peak = 0;
    static void* Alloc(size_t size) {
        auto* p = static_cast<size_t*>(malloc(size + sizeof(std::max_align_t)));
        if (!p) return nullptr;
        *p = size;
        live += static_cast<long long>(size);
        if (live > peak) peak = live;
        return reinterpret_cast<uint8_t*>(p) + sizeof(std::max_align_t);
    }
    static void Free(void* q) {
        if (!q) return;
        auto* p = reinterpret_cast<size_t*>(static_cast<uint8_t*>(q) - sizeof(std::max_align_t));
        live -= static_cast<long long>(*p);
        free(p);
    }
};

// One-layer carousels that would take far more memory than a set-top box
// has: 490 modules of the largest size 16-bit block numbers reach, a zlib
// module that truly inflates to 64 MiB, and 40 plain modules of 1 MiB. The
// counters give the peak of bytes the handle allocated beyond its own
// record against the default budget of 16 MiB per carousel; time is that
// of one cycle.
void BM_DcHostilePeakMemory(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    w::Dii dii;
    dii.transactionId = 0x80000000;
    dii.downloadId = 3;
    dii.blockSize = w::kMaxBlockSize;
    std::vector<w::Bytes> ddbs;
    auto block0 = [&](uint16_t id, const w::Bytes& data) {
        w::Ddb ddb;
        ddb.downloadId = 3;
        ddb.moduleId = id;
        ddb.blockData = data;
        ddbs.push_back(w::ddbSection(ddb));
    };
    if (kind == 0) {
        for (uint16_t id = 0; id < 490; ++id) {
            dii.modules.push_back({id, w::kMaxBlockSize * 65536u, 0, {}});
            block0(id, w::Bytes(w::kMaxBlockSize, 0));
        }
    } else if (kind == 1) {
        const w::Bytes z = w::zlibCompress(w::Bytes(64u << 20, 0));
        dii.modules.push_back(
            {1, static_cast<uint32_t>(z.size()), 0, w::compressedModuleDescriptor(64u << 20)});
        for (const auto& s : w::moduleDdbSections(3, 1, 0, z, w::kMaxBlockSize)) ddbs.push_back(s);
    } else {
        for (uint16_t id = 1; id <= 40; ++id) {
            dii.modules.push_back({id, 1u << 20, 0, {}});
            for (const auto& s :
                 w::moduleDdbSections(3, id, 0, Pattern(1u << 20, id), w::kMaxBlockSize))
                ddbs.push_back(s);
        }
    }
    const w::Bytes diiSection = w::diiSection(dii);
    long long peak = 0;
    uint32_t refused = 0, complete = 0;
    for (auto _ : state) {
        PeakCounter::live = PeakCounter::peak = 0;
        DSMCCDC_HANDLE* h =
            DSMCCDC_StartDownload(0xFFFFFFFF, PeakCounter::Alloc, PeakCounter::Free);
        const long long record = PeakCounter::live;
        DSMCCDC_DropSection(h, diiSection.data(), static_cast<uint16_t>(diiSection.size()));
        for (const auto& s : ddbs)
            DSMCCDC_DropSection(h, s.data(), static_cast<uint16_t>(s.size()));
        peak = PeakCounter::peak - record;
        refused = h->refusedModuleCount;
        complete = 0;
        for (uint32_t i = 0; i < h->moduleCount; ++i) complete += h->moduleTable[i].complete;
        DSMCCDC_StopDownload(h);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["budget_MiB"] = DSMCCDC_DEFAULT_CAROUSEL_BUDGET / double(1 << 20);
    state.counters["refused"] = refused;
    state.counters["complete"] = complete;
}
// 0: 490 modules of 266 MB; 1: zlib bomb of 64 MiB; 2: 40 modules of 1 MiB.
BENCHMARK(BM_DcHostilePeakMemory)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// --- object-carousel path resolution ---------------------------------------

// A tree four directories deep, `fanout` entries (directories and files) on
// every level; the file looked for is the last binding of the deepest one.
w::Node Level(int depth, int fanout) {
    std::vector<w::Node> children;
    for (int i = 0; i < fanout; ++i) {
        children.push_back(
            w::file("file" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
    }
    if (depth < 4) {
        for (int i = 0; i < fanout; ++i) {
            // Only the last directory of a level goes deeper, the others stay small.
            children.push_back(i == fanout - 1 ? Level(depth + 1, fanout)
                                               : w::directory("dir" + std::to_string(i), {}));
        }
        children.back().name = "d" + std::to_string(depth + 1);
    }
    return w::directory(depth == 0 ? "" : "d" + std::to_string(depth), children);
}

struct Mounted {
    DSMCCOC_CAROUSEL* h = nullptr;
    int acquired = 0;
    int failed = 0;
    std::string path;
};

void ObjectNotify(void* context, void* key, DSMCCOCDL_OBJSTATE objectState, const unsigned char*,
                  unsigned long, unsigned long) {
    auto* m = static_cast<Mounted*>(context);
    if (objectState == DSMCCOCDL_OBJECT_ACQUIRED) {
        ++m->acquired;
    } else {
        ++m->failed;
    }
    // As the manager does: the request ends with its report.
    DSMCCOC_CancelObjectRequest(m->h, m->path.c_str(), key);
}

void BM_OcResolvePath4Deep(benchmark::State& state) {
    const int fanout = static_cast<int>(state.range(0));
    w::CarouselOptions o;
    o.blockSize = w::kMaxBlockSize;
    w::ObjectCarousel oc = w::buildObjectCarousel(Level(0, fanout), o);
    Mounted m;
    m.path = "d1/d2/d3/d4/file" + std::to_string(fanout - 1) + ".txt";
    m.h = DSMCCOC_StartDownload(0xFFFFFFFF, 1, nullptr, nullptr);
    DSMCCOC_SetCallbacks(m.h, &m, nullptr, nullptr, ObjectNotify, nullptr);
    for (const auto& s : oc.cycle()) {
        DSMCCDC_DropSection(&m.h->dc, s.data(), static_cast<uint16_t>(s.size()));
    }
    if (m.h->oc.ocState < DSMCCOCDL_MOUNTED) state.SkipWithError("carousel not mounted");
    int key = 0;
    for (auto _ : state) {
        DSMCCOC_RequestObject(m.h, m.path.c_str(), &key, 1);
    }
    if (m.acquired != static_cast<int>(state.iterations()) || m.failed != 0) {
        state.SkipWithError("the file was not acquired on every request");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["modules"] = static_cast<double>(oc.modules.size());
    DSMCCOC_StopDownload(m.h);
}
BENCHMARK(BM_OcResolvePath4Deep)->Arg(4)->Arg(32);

// The filesystem view's lookup of the same path (no request record, no callback).
void BM_OcFilesystemIsAvailable4Deep(benchmark::State& state) {
    const int fanout = static_cast<int>(state.range(0));
    w::CarouselOptions o;
    o.blockSize = w::kMaxBlockSize;
    w::ObjectCarousel oc = w::buildObjectCarousel(Level(0, fanout), o);
    DSMCCOC_CAROUSEL* h = DSMCCOC_StartDownload(0xFFFFFFFF, 1, nullptr, nullptr);
    for (const auto& s : oc.cycle()) {
        DSMCCDC_DropSection(&h->dc, s.data(), static_cast<uint16_t>(s.size()));
    }
    const std::string path = "d1/d2/d3/d4/file" + std::to_string(fanout - 1) + ".txt";
    DSMCC_OC_Filesystem_SetCarousel(h);
    if (!DSMCC_OC_Filesystem_IsObjectAvailable(path.c_str())) state.SkipWithError("path not found");
    for (auto _ : state) {
        benchmark::DoNotOptimize(DSMCC_OC_Filesystem_IsObjectAvailable(path.c_str()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    DSMCC_OC_Filesystem_SetCarousel(nullptr);
    DSMCCOC_StopDownload(h);
}
BENCHMARK(BM_OcFilesystemIsAvailable4Deep)->Arg(4)->Arg(32);

// --- PMT parse -------------------------------------------------------------

void BM_PmtParse(benchmark::State& state) {
    std::vector<w::EsInfo> extra;
    for (uint16_t i = 0; i < 7; ++i) {
        w::EsInfo es;
        es.stream_type = i % 2 ? 0x0C : 0x06;
        es.elementary_PID = static_cast<uint16_t>(0x300 + i);
        es.component_tag = static_cast<uint8_t>(0x20 + i);
        if (i % 3 == 0) es.carousel_id = 1;
        extra.push_back(es);
    }
    w::Bytes section = w::pmtSection(w::hbbtvProgram(1, 0x100, 0x200, 0x0A, 1, extra));
    size_t found = 0;
    for (auto _ : state) {
        VornaHbbTV::PMT pmt(section.data());
        std::vector<VornaHbbTV::ElementaryStream*> streams;
        pmt.getElementaryStreams(0x0A, streams);
        found += streams.size();
        benchmark::DoNotOptimize(found);
    }
    if (found != 4 * static_cast<size_t>(state.iterations())) state.SkipWithError("wrong streams");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(section.size()));
}
BENCHMARK(BM_PmtParse);

}  // namespace
