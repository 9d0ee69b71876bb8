// scale_steps_bench.cpp - what one step costs as the caller's numbers grow,
// through the exported C interface: closing one of N waiting handles, one
// module answering N waiting opens, unsubscribing N subscriptions newest
// first, dsmcc_stream_event_unsubscribe_all for each of N video ids. The
// counter per_step is the time of one step; it should stay flat from N = 4k
// to 32k. BM_CarouselMemory compares what the memory budget counts for
// mounted carousels with the heap they take.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/stub_host.h"
#include "dsmcc/dsmcc.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;

namespace {

constexpr uint16_t kPid = 0x0200;

// Root and a.txt in one module, big.txt alone in another.
struct TwoModules {
    std::vector<w::Bytes> withoutBig, bigDdbs;
    w::Bytes pmt;

    explicit TwoModules(uint32_t carouselId = 1, uint16_t serviceId = 1) {
        w::CarouselOptions o;
        o.carouselId = carouselId;
        o.associationTag = 0x0A;
        o.moduleSizeLimit = 1000;
        w::ObjectCarousel built = w::buildObjectCarousel(
            w::directory("", {w::file("a.txt", "alpha"), w::file("big.txt", w::Bytes(3000, 'b'))}),
            o);
        const uint16_t big = built.objects.at("big.txt").moduleId;
        for (const w::Bytes& s : built.sections.dsi) withoutBig.push_back(s);
        for (const w::Bytes& s : built.sections.dii) withoutBig.push_back(s);
        for (const w::Bytes& s : built.sections.ddb) {
            ((((s[20] << 8) | s[21]) == big) ? bigDdbs : withoutBig).push_back(s);
        }
        pmt = w::pmtSection(w::hbbtvProgram(serviceId, 0x0100, kPid, 0x0A, carouselId));
    }
};

void drop(const std::vector<w::Bytes>& sections, uint16_t pid = kPid) {
    std::vector<unsigned char> copy;
    for (const w::Bytes& s : sections) {
        copy.assign(s.begin(), s.end());
        dvb_drop_section(pid, copy.data(), static_cast<int>(copy.size()));
    }
}

void deliverPmt(uint16_t serviceId, const w::Bytes& pmt) {
    std::vector<unsigned char> copy(pmt.begin(), pmt.end());
    dvb_pmt_changed(serviceId, copy.data(), static_cast<int>(copy.size()));
}

// A started library with n opens of big.txt, mounted, waiting for its
// module (every open has its request with the stack).
void startWithWaitingOpens(const TwoModules& c, std::vector<char>& handles) {
    dsmcc_bench::setEventHook(nullptr);
    dsmcc_start();
    dsmcc_set_cached_reads(1);
    dsmcc_set_pmt_timeout(0);
    dsmcc_set_memory_budget(1ul << 30, 1ul << 30);  // a copy of big.txt for every open
    dsmcc_get_file("dvb://1.1.1.a/big.txt", &handles[0]);
    deliverPmt(1, c.pmt);
    drop(c.withoutBig);  // mounted; handles[0] requested
    for (size_t i = 1; i < handles.size(); ++i)
        dsmcc_get_file("dvb://1.1.1.a/big.txt", &handles[i]);
}

void setPerStep(benchmark::State& state, int64_t steps) {
    state.counters["per_step"] = benchmark::Counter(
        static_cast<double>(steps),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CloseWaitingHandles(benchmark::State& state) {
    const TwoModules c;
    std::vector<char> handles(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        startWithWaitingOpens(c, handles);
        state.ResumeTiming();
        for (char& h : handles) dsmcc_close_file(&h);
        state.PauseTiming();
        dsmcc_stop();
        state.ResumeTiming();
    }
    setPerStep(state, state.range(0));
}

void BM_ModuleAnswersWaitingOpens(benchmark::State& state) {
    const TwoModules c;
    std::vector<char> handles(static_cast<size_t>(state.range(0)));
    long answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        startWithWaitingOpens(c, handles);
        answered = 0;
        dsmcc_bench::setEventHook([&](int type, const DsmccEventRecord&) {
            if (type == DSMCC_EVENT_OBJECT_ACQUIRED) ++answered;
        });
        state.ResumeTiming();
        drop(c.bigDdbs);
        state.PauseTiming();
        dsmcc_stop();
        state.ResumeTiming();
    }
    if (answered != state.range(0)) {
        state.SkipWithError(("answered " + std::to_string(answered)).c_str());
    }
    setPerStep(state, state.range(0));
}

// n subscriptions by event id, each with its own listener and video id, on
// a service whose PMT is not delivered (they wait, listed).
void startWithSubscriptions(std::vector<char>& listeners) {
    dsmcc_bench::setEventHook(nullptr);
    dsmcc_start();
    dsmcc_set_pmt_timeout(0);
    for (char& l : listeners) dsmcc_xml_stream_event_subscribe("go", 1, 1, 0x0C, nullptr, &l, &l);
}

void BM_UnsubscribeNewestFirst(benchmark::State& state) {
    std::vector<char> listeners(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        startWithSubscriptions(listeners);
        state.ResumeTiming();
        for (size_t i = listeners.size(); i-- > 0;)
            dsmcc_stream_event_unsubscribe("go", &listeners[i]);
        state.PauseTiming();
        dsmcc_stop();
        state.ResumeTiming();
    }
    setPerStep(state, state.range(0));
}

void BM_UnsubscribeAllPerVideoId(benchmark::State& state) {
    std::vector<char> listeners(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        startWithSubscriptions(listeners);
        state.ResumeTiming();
        for (char& l : listeners) dsmcc_stream_event_unsubscribe_all(&l);
        state.PauseTiming();
        dsmcc_stop();
        state.ResumeTiming();
    }
    setPerStep(state, state.range(0));
}

BENCHMARK(BM_CloseWaitingHandles)
    ->RangeMultiplier(2)
    ->Range(4096, 32768)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModuleAnswersWaitingOpens)
    ->RangeMultiplier(2)
    ->Range(4096, 32768)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsubscribeNewestFirst)
    ->RangeMultiplier(2)
    ->Range(4096, 32768)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsubscribeAllPerVideoId)
    ->RangeMultiplier(2)
    ->Range(4096, 32768)
    ->Unit(benchmark::kMillisecond);

// n mounted carousels (one service each, all modules in): the heap they
// take (malloc's bytes in use, the library's own bookkeeping included)
// against what dsmcc_get_memory_use counts for them.
void BM_CarouselMemory(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<TwoModules> carousels;
    for (int i = 0; i < n; ++i)
        carousels.emplace_back(static_cast<uint32_t>(i + 1), static_cast<uint16_t>(i + 1));
    double heap = 0, counted = 0;
    for (auto _ : state) {
        dsmcc_bench::setEventHook(nullptr);
        dsmcc_bench::filteredPids().clear();
        dsmcc_start();
        dsmcc_set_memory_budget(0xFFFFFFFFul, 0xFFFFFFFFul);
        const size_t before = mallinfo2().uordblks;
        unsigned long heldBefore = 0;
        dsmcc_get_memory_use(&heldBefore, nullptr);
        for (int i = 0; i < n; ++i) {
            const uint16_t service = static_cast<uint16_t>(i + 1);
            const std::string url = "dvb://1.1." + std::to_string(service) + ".a/";
            dsmcc_get_file(url.c_str(), &carousels[static_cast<size_t>(i)]);
            deliverPmt(service, carousels[static_cast<size_t>(i)].pmt);
            // Carousel i alone on a PID of its own: the PMT says kPid for
            // all, so they are fed one after the other.
            drop(carousels[static_cast<size_t>(i)].withoutBig);
            drop(carousels[static_cast<size_t>(i)].bigDdbs);
        }
        heap = static_cast<double>(mallinfo2().uordblks - before);
        unsigned long held = 0;
        dsmcc_get_memory_use(&held, nullptr);
        counted = static_cast<double>(held - heldBefore);
        for (int i = 0; i < n; ++i) dsmcc_close_file(&carousels[static_cast<size_t>(i)]);
        dsmcc_stop();
    }
    state.counters["heap_per_carousel"] = heap / n;
    state.counters["counted_per_carousel"] = counted / n;
    state.counters["counted_of_heap"] = heap > 0 ? counted / heap : 0;
}

BENCHMARK(BM_CarouselMemory)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
