// feeding.cpp - PMT sections, delivery helpers and the capture files.
#include <cstdio>

#include "dsmcc/dsmcc.h"
#include "dsmcc/host_sha256.h"
#include "tests/support/recording_host.h"

namespace dsmcc_test {

Bytes pmtSection(uint16_t serviceId, const std::vector<StreamDesc>& streams, uint8_t version) {
    dsmcc_writer::Program program;
    program.program_number = serviceId;
    for (const StreamDesc& stream : streams) {
        dsmcc_writer::EsInfo es;
        es.stream_type = stream.streamType;
        es.elementary_PID = stream.pid;
        es.component_tag = stream.componentTag;
        es.carousel_id = stream.carouselId;
        program.streams.push_back(es);
    }
    return dsmcc_writer::pmtSection(program, version);
}

void dropSection(uint16_t pid, const Bytes& section) {
    Bytes copy = section;  // the library takes a non-const pointer
    dvb_drop_section(pid, copy.data(), static_cast<int>(copy.size()));
}

void dropSections(uint16_t pid, const std::vector<Bytes>& sections) {
    for (const Bytes& section : sections) dropSection(pid, section);
}

void deliverPmt(uint16_t serviceId, const Bytes& section) {
    Bytes copy = section;
    dvb_pmt_changed(serviceId, copy.data(), static_cast<int>(copy.size()));
}

std::string sha256Hex(const void* data, size_t length) {
    SHA256 hash;
    const auto* bytes = static_cast<const char*>(data);
    for (size_t i = 0; i < length; ++i) hash.input(bytes[i]);
    return hash.getResultString();
}

size_t playSections(const std::vector<CapturedSection>& sections) {
    size_t delivered = 0;
    for (const CapturedSection& section : sections) {
        if (section.bytes.empty()) continue;
        if (section.bytes[0] == 0x02) {
            if (section.bytes.size() < 5) continue;
            const uint16_t program =
                static_cast<uint16_t>((section.bytes[3] << 8) | section.bytes[4]);
            if (requestedServices().count(program) == 0) continue;
            deliverPmt(program, section.bytes);
            ++delivered;
            continue;
        }
        if (filteredPids().count(section.pid) == 0) continue;
        dropSection(section.pid, section.bytes);
        ++delivered;
    }
    return delivered;
}

}  // namespace dsmcc_test

namespace dsmcc_test {

std::string TestCarousel::url(const std::string& path) const {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "dvb://1.1.%x.%x/", serviceId, componentTag);
    return prefix + path;
}

TestCarousel makeCarousel(const dsmcc_writer::Node& root, uint16_t serviceId, uint16_t pid,
                          uint8_t componentTag, uint32_t carouselId,
                          dsmcc_writer::CarouselOptions options,
                          const dsmcc_writer::ObjectCarousel* previous) {
    TestCarousel carousel;
    carousel.serviceId = serviceId;
    carousel.pid = pid;
    carousel.componentTag = componentTag;
    carousel.carouselId = carouselId;
    options.carouselId = carouselId;
    options.associationTag = componentTag;
    carousel.built = dsmcc_writer::buildObjectCarousel(root, options, previous);
    carousel.pmt = pmtSection(serviceId, {{pid, componentTag, carouselId, 0x0B}});
    return carousel;
}

void dropCycle(const TestCarousel& carousel) { dropSections(carousel.pid, carousel.built.cycle()); }

unsigned dropCyclesUntilDecided(const TestCarousel& carousel, const std::vector<void*>& handles,
                                unsigned maxCycles) {
    auto undecided = [&]() {
        for (void* h : handles) {
            if (objectEventsFor(h).empty()) return true;
        }
        return false;
    };
    unsigned cycles = 0;
    while (cycles < maxCycles && undecided()) {
        dropCycle(carousel);
        ++cycles;
    }
    return cycles;
}

TestCarousel assembleCarousel(const std::vector<HandmadeModule>& modules, uint16_t srgModule,
                              uint32_t srgKey, uint16_t serviceId, uint16_t pid,
                              uint8_t componentTag, uint32_t carouselId) {
    TestCarousel carousel;
    carousel.serviceId = serviceId;
    carousel.pid = pid;
    carousel.componentTag = componentTag;
    carousel.carouselId = carouselId;
    carousel.built.sections =
        handmadeSections(modules, srgModule, srgKey, componentTag, carouselId);
    carousel.pmt = pmtSection(serviceId, {{pid, componentTag, carouselId, 0x0B}});
    return carousel;
}

}  // namespace dsmcc_test
