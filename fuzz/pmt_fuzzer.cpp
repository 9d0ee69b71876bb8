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

namespace {

// Walks the elementary-stream loop of a table the model took as valid, on
// its own, and checks each stream's carousel_identifier_descriptor (the
// first 0x13 with at least its four carousel_id bytes) against one built
// from those bytes: equal to it, unequal to one with another carousel_id or
// another body, and to none.
void CheckCarouselDescriptors(const uint8_t* s, size_t sectionLength,
                              const std::vector<VornaHbbTV::ElementaryStream*>& streams) {
    const size_t end = 3 + sectionLength - 4;  // CRC_32
    size_t at = 12 + (((s[10] & 0x0F) << 8) | s[11]);
    for (VornaHbbTV::ElementaryStream* stream : streams) {
        FUZZ_CHECK(at + 5 <= end);
        FUZZ_CHECK(stream->getPid() == (((s[at + 1] & 0x1F) << 8) | s[at + 2]));
        const size_t infoEnd = at + 5 + (((s[at + 3] & 0x0F) << 8) | s[at + 4]);
        FUZZ_CHECK(infoEnd <= end);
        const uint8_t* body = nullptr;
        size_t bodyLength = 0;
        for (size_t d = at + 5; d + 2 <= infoEnd && !body; d += 2 + s[d + 1]) {
            if (s[d] == 0x13 && s[d + 1] >= 4 && d + 2 + s[d + 1] <= infoEnd) {
                body = s + d + 2;
                bodyLength = s[d + 1];
            }
        }
        VornaHbbTV::CarouselIdentifierDescriptor* c = stream->getCarouselIdentifierDescriptor();
        at = infoEnd;
        if (!body) {
            FUZZ_CHECK(c == nullptr);
            continue;
        }
        FUZZ_CHECK(c != nullptr);
        const uint32_t id =
            static_cast<uint32_t>(body[0]) << 24 | body[1] << 16 | body[2] << 8 | body[3];
        FUZZ_CHECK(c->getCarouselId() == id);
        VornaHbbTV::CarouselIdentifierDescriptor same(id, body + 4, bodyLength - 4);
        FUZZ_CHECK(c->equals(&same) && same.equals(c));
        VornaHbbTV::CarouselIdentifierDescriptor otherId(id ^ 1, body + 4, bodyLength - 4);
        FUZZ_CHECK(!c->equals(&otherId));
        std::vector<unsigned char> longer(body + 4, body + bodyLength);
        longer.push_back(0);
        VornaHbbTV::CarouselIdentifierDescriptor otherBody(id, longer.data(), longer.size());
        FUZZ_CHECK(!c->equals(&otherBody));
        FUZZ_CHECK(!c->equals(nullptr));
    }
}

}  // namespace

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
        for (VornaHbbTV::ElementaryStream* g : group) {
            if (g == first) continue;
            FUZZ_CHECK(c && g->getCarouselIdentifierDescriptor() &&
                       g->getCarouselIdentifierDescriptor()->getCarouselId() == c->getCarouselId());
        }
    }
    if (pmt.isValid()) CheckCarouselDescriptors(section.get(), sectionLength, streams);
    return 0;
}
