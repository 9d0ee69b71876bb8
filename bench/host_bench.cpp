// host_bench.cpp - the reference host's input path: transport packets to
// whole, CRC-checked sections (TsDemux), and the same over a file read in
// chunks of a given size and through an input source, against a plain read of the file with one CRC
// over its bytes (what no demultiplexer can beat). The stream is an object carousel built by the
// writer once, outside the timed loops.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/crc32_mpeg2.h"
#include "host/input_source.h"
#include "host/ts_demux.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;

namespace {

// Bytes that do not compress (no module of the carousel is smaller for it).
w::Bytes Noise(size_t n, uint32_t seed) {
    std::minstd_rand random(seed + 1);
    w::Bytes b(n);
    std::generate(b.begin(), b.end(), [&] { return static_cast<uint8_t>(random() >> 8); });
    return b;
}

// About 8 MB: eight 1 MiB files in one carousel, PSI every 100 packets.
const w::Bytes& Stream() {
    static const w::Bytes bytes = [] {
        std::vector<w::Node> files;
        for (uint32_t i = 0; i < 8; ++i)
            files.push_back(w::file("f" + std::to_string(i), Noise(1u << 20, i)));
        w::CarouselOptions co;
        const w::ObjectCarousel oc = w::buildObjectCarousel(w::directory("", files), co);
        w::TsOptions to;
        to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 1, 1)};
        to.repetitions = 1;
        return w::makeTransportStream(to, {w::TsStream{0x200, oc.cycle()}});
    }();
    return bytes;
}

// The stream in a temporary file (in the page cache once written).
const std::string& StreamFile() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/dsmcc-host-bench-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        const w::Bytes& s = Stream();
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        std::atexit([] { std::remove(StreamFile().c_str()); });
        return std::string(tmpl);
    }();
    return path;
}

uint64_t sectionBytes = 0;

dsmcc_host::TsDemux MakeDemux() {
    return dsmcc_host::TsDemux(
        [](uint16_t pid) { return pid == 0 || pid == 0x100 || pid == 0x200; },
        [](uint16_t, const uint8_t* s, size_t n) {
            sectionBytes += n;
            benchmark::DoNotOptimize(s);
        });
}

// The demultiplexer alone, fed from memory in chunks of range(0) bytes.
void BM_TsDemuxPush(benchmark::State& state) {
    const w::Bytes& s = Stream();
    const size_t chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        dsmcc_host::TsDemux demux = MakeDemux();
        for (size_t i = 0; i < s.size(); i += chunk)
            demux.push(s.data() + i, std::min(chunk, s.size() - i));
        demux.flush();
        if (demux.counters().crcErrors) state.SkipWithError("CRC errors in a clean stream");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_TsDemuxPush)->Arg(188)->Arg(1504)->Arg(65536)->Unit(benchmark::kMillisecond);

// A file read with read() in chunks of range(0) bytes, each pushed into the
// demultiplexer: the player's loop.
void BM_FileReadDemux(benchmark::State& state) {
    const std::string& path = StreamFile();
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> buf(chunk);
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        dsmcc_host::TsDemux demux = MakeDemux();
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
            demux.push(buf.data(), static_cast<size_t>(n));
            bytes += static_cast<uint64_t>(n);
        }
        demux.flush();
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FileReadDemux)->Arg(1504)->Arg(65536)->Unit(benchmark::kMillisecond);

// The player's way: the file through an input source in 64 KiB reads
// (host/input_source.h), fed to the demultiplexer in slices of 8 packets with
// the player's request check between them.
void BM_InputSourceDemux(benchmark::State& state) {
    const std::string& path = StreamFile();
    std::vector<uint8_t> buf(dsmcc_host::kInputChunk);
    uint64_t bytes = 0;
    for (auto _ : state) {
        std::string error;
        std::shared_ptr<dsmcc_host::InputSource> input = dsmcc_host::openInput(path, error);
        if (!input) state.SkipWithError(error.c_str());
        dsmcc_host::TsDemux demux = MakeDemux();
        dsmcc_host::pump(*input, buf, dsmcc_host::noDeadline(), [&](const uint8_t* d, size_t n) {
            for (size_t i = 0; i < n; i += 188 * 8)
                demux.push(d + i, std::min<size_t>(188 * 8, n - i));
            bytes += n;
            return true;
        });
        demux.flush();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_InputSourceDemux)->Unit(benchmark::kMillisecond);

// The floor: read the file in 64 KiB chunks and run one CRC over every byte.
void BM_FileReadCrc(benchmark::State& state) {
    const std::string& path = StreamFile();
    std::vector<uint8_t> buf(65536);
    uint64_t bytes = 0;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        uint32_t crc = dsmcc_common::kCrc32Mpeg2Init;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
            crc = dsmcc_common::crc32Mpeg2Update(crc, buf.data(), static_cast<size_t>(n));
            bytes += static_cast<uint64_t>(n);
        }
        benchmark::DoNotOptimize(crc);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FileReadCrc)->Unit(benchmark::kMillisecond);

}  // namespace
