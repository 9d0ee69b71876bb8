// pmt_fuzzer.cpp - the host's program map table model over one section.
//
// VornaHbbTV::PMT gets only a pointer. Its contract: it reads the three
// header bytes, and no further than the section's own section_length when
// that lies in 13..1021 (anything else is a table with no streams). The
// target hands it exactly the bytes the contract lets it read, in an
// allocation of that size, so one byte more is caught; inputs shorter than
// the contract asks for are not valid calls and are passed over.
#include <cstring>
#include <memory>
#include <vector>

#include "dsmcc/host_pmt.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    size_t sectionLength = ((data[1] & 0x0F) << 8) | data[2];
    size_t need = (sectionLength >= 13 && sectionLength <= 1021) ? 3 + sectionLength : 3;
    if (size < need) return 0;
    std::unique_ptr<unsigned char[]> section(new unsigned char[need]);
    std::memcpy(section.get(), data, need);

    VornaHbbTV::PMT pmt(section.get());
    const auto& streams = pmt.getAllElementaryStreams();
    if (!pmt.isValid()) FUZZ_CHECK(streams.empty());
    if (pmt.isValid()) {
        FUZZ_CHECK(data[0] == 0x02);
        FUZZ_CHECK(pmt.getProgramNumber() == ((data[3] << 8) | data[4]));
        // Each stream takes at least five bytes of the loop.
        FUZZ_CHECK(streams.size() * 5 <= sectionLength);
    }
    for (VornaHbbTV::ElementaryStream* s : streams) {
        FUZZ_CHECK(s->getPid() <= 0x1FFF);
        const uint8_t* tag = s->getStreamIdentifierDescriptor();
        if (!tag) continue;
        VornaHbbTV::ElementaryStream* first = pmt.getElementaryStream(*tag);
        FUZZ_CHECK(first != nullptr);
        std::vector<VornaHbbTV::ElementaryStream*> group;
        FUZZ_CHECK(pmt.getElementaryStreams(*tag, group));
        FUZZ_CHECK(!group.empty() && group.front() == first && group.size() <= streams.size());
        VornaHbbTV::CarouselIdentifierDescriptor* c = first->getCarouselIdentifierDescriptor();
        if (c) FUZZ_CHECK(c->equals(c));
        for (VornaHbbTV::ElementaryStream* g : group) {
            if (g == first) continue;
            FUZZ_CHECK(c && g->getCarouselIdentifierDescriptor() &&
                       g->getCarouselIdentifierDescriptor()->getCarouselId() == c->getCarouselId());
        }
    }
    return 0;
}
