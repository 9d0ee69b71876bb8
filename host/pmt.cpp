// pmt.cpp - the reference host's program map table model (ISO/IEC 13818-1
// clause 2.4.4.8, table 2-28).
//
// The section is parsed into locals first and committed only when every loop
// fits in section_length, so a malformed table has no streams at all rather
// than some of them.
#include <memory>
#include <vector>

#include "common/ByteReader.h"
#include "dsmcc/host_pmt.h"

namespace VornaHbbTV {

namespace {

constexpr uint8_t kPmtTableId = 0x02;
constexpr size_t kMaxSectionLength = 1021;
// program_number .. program_info_length (9 bytes) plus CRC_32 (4 bytes).
constexpr size_t kMinSectionLength = 13;

constexpr uint8_t kCarouselIdentifierTag = 0x13;  // ISO/IEC 13818-6 clause 11.4.1
constexpr uint8_t kStreamIdentifierTag = 0x52;    // EN 300 468 clause 6.2.39
constexpr uint8_t kDataBroadcastIdTag = 0x66;     // EN 300 468 clause 6.2.12

// Reads the descriptors of one ES_info loop into stream. A descriptor whose
// length runs past the loop fails the reader. Of each kind the first counts.
void readStreamDescriptors(ByteReader& loop, ElementaryStream& stream) {
    bool haveCarousel = false;
    bool haveBroadcastId = false;
    while (loop.ok() && !loop.atEnd()) {
        uint8_t descriptor_tag = loop.u8();
        uint8_t descriptor_length = loop.u8();
        ByteReader body = loop.sub(descriptor_length);
        if (!loop.ok()) return;
        switch (descriptor_tag) {
            case kStreamIdentifierTag:
                if (!stream.getStreamIdentifierDescriptor() && body.has(1))
                    stream.setComponentTag(body.u8());
                break;
            case kCarouselIdentifierTag:
                if (!haveCarousel && body.has(4)) {
                    uint32_t carousel_id = body.u32();
                    size_t restLength = body.remaining();
                    const uint8_t* rest = body.bytes(restLength);
                    stream.setCarouselIdentifierDescriptor(
                        new CarouselIdentifierDescriptor(carousel_id, rest, restLength));
                    haveCarousel = true;
                }
                break;
            case kDataBroadcastIdTag:
                if (!haveBroadcastId && body.has(2)) {
                    stream.setDataBroadcastId(body.u16());
                    haveBroadcastId = true;
                }
                break;
            default:
                break;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CarouselIdentifierDescriptor

struct CarouselIdentifierDescriptor::Impl {
    uint32_t carouselId;
    std::vector<unsigned char> rest;  // FormatID and what follows it
};

CarouselIdentifierDescriptor::CarouselIdentifierDescriptor(uint32_t carouselId,
                                                           const unsigned char* rest,
                                                           size_t restLength)
    : impl_(new Impl{carouselId, {}}) {
    // A constructor that throws runs no destructor: the Impl goes back here.
    try {
        if (rest && restLength) impl_->rest.assign(rest, rest + restLength);
    } catch (...) {
        delete impl_;
        throw;
    }
}

CarouselIdentifierDescriptor::~CarouselIdentifierDescriptor() { delete impl_; }

unsigned long CarouselIdentifierDescriptor::getCarouselId() const { return impl_->carouselId; }

bool CarouselIdentifierDescriptor::equals(CarouselIdentifierDescriptor* other) const {
    if (!other) return false;
    return impl_->carouselId == other->impl_->carouselId && impl_->rest == other->impl_->rest;
}

// ---------------------------------------------------------------------------
// ElementaryStream

struct ElementaryStream::Impl {
    uint8_t streamType;
    uint16_t pid;
    bool hasComponentTag = false;
    uint8_t componentTag = 0;
    int dataBroadcastId = -1;
    CarouselIdentifierDescriptor* carouselDescriptor = nullptr;
};

ElementaryStream::ElementaryStream(uint8_t streamType, uint16_t pid)
    : impl_(new Impl{streamType, pid}) {}

ElementaryStream::~ElementaryStream() {
    delete impl_->carouselDescriptor;
    delete impl_;
}

unsigned short ElementaryStream::getPid() const { return impl_->pid; }

uint8_t ElementaryStream::getStreamType() const { return impl_->streamType; }

const uint8_t* ElementaryStream::getStreamIdentifierDescriptor() const {
    return impl_->hasComponentTag ? &impl_->componentTag : nullptr;
}

CarouselIdentifierDescriptor* ElementaryStream::getCarouselIdentifierDescriptor() const {
    return impl_->carouselDescriptor;
}

int ElementaryStream::getDataBroadcastId() const { return impl_->dataBroadcastId; }

void ElementaryStream::setComponentTag(uint8_t tag) {
    impl_->componentTag = tag;
    impl_->hasComponentTag = true;
}

void ElementaryStream::setCarouselIdentifierDescriptor(CarouselIdentifierDescriptor* descriptor) {
    if (descriptor == impl_->carouselDescriptor) return;
    delete impl_->carouselDescriptor;
    impl_->carouselDescriptor = descriptor;
}

void ElementaryStream::setDataBroadcastId(uint16_t id) { impl_->dataBroadcastId = id; }

// ---------------------------------------------------------------------------
// PMT

struct PMT::Impl {
    std::vector<ElementaryStream*> streams;
    uint16_t programNumber = 0;
    uint8_t version = 0;
    bool valid = false;
};

PMT::PMT(unsigned char* section) : impl_(new Impl) {
    // A constructor that throws runs no destructor: the Impl goes back here.
    try {
        parse(section);
    } catch (...) {
        delete impl_;
        throw;
    }
}

void PMT::parse(unsigned char* section) {
    if (!section) return;
    // The first three bytes are always there (a caller hands at least a
    // section header); section_length then bounds everything else.
    ByteReader head(section, 3);
    uint8_t table_id = head.u8();
    uint16_t section_length = head.u16() & 0x0FFF;
    if (!head.ok() || table_id != kPmtTableId) return;
    if (section_length < kMinSectionLength || section_length > kMaxSectionLength) return;

    ByteReader body(section + 3, section_length);
    uint16_t program_number = body.u16();
    uint8_t versionByte = body.u8();
    body.u8();   // section_number
    body.u8();   // last_section_number
    body.u16();  // reserved, PCR_PID
    uint16_t program_info_length = body.u16() & 0x0FFF;
    body.skip(program_info_length);  // program descriptors: nothing here needs them
    if (!body.ok() || body.remaining() < 4) return;
    ByteReader loop = body.sub(body.remaining() - 4);  // up to CRC_32

    std::vector<std::unique_ptr<ElementaryStream>> parsed;
    while (loop.ok() && !loop.atEnd()) {
        uint8_t stream_type = loop.u8();
        uint16_t elementary_PID = loop.u16() & 0x1FFF;
        uint16_t ES_info_length = loop.u16() & 0x0FFF;
        ByteReader info = loop.sub(ES_info_length);
        if (!loop.ok()) break;
        auto stream = std::make_unique<ElementaryStream>(stream_type, elementary_PID);
        readStreamDescriptors(info, *stream);
        if (!info.ok()) {
            loop.fail();
            break;
        }
        parsed.push_back(std::move(stream));
    }
    if (!loop.ok()) return;

    impl_->programNumber = program_number;
    impl_->version = static_cast<uint8_t>((versionByte >> 1) & 0x1F);
    // Room first: a push_back that throws must not leave a released stream
    // owned by no one.
    impl_->streams.reserve(parsed.size());
    for (auto& s : parsed) impl_->streams.push_back(s.release());
    impl_->valid = true;
}

PMT::~PMT() {
    for (ElementaryStream* s : impl_->streams) delete s;
    delete impl_;
}

ElementaryStream* PMT::getElementaryStream(unsigned char componentTag) {
    for (ElementaryStream* s : impl_->streams) {
        const uint8_t* tag = s->getStreamIdentifierDescriptor();
        if (tag && *tag == componentTag) return s;
    }
    return nullptr;
}

bool PMT::getElementaryStreams(unsigned char componentTag,
                               std::vector<ElementaryStream*>& streams) {
    ElementaryStream* tagged = getElementaryStream(componentTag);
    if (!tagged) return false;
    streams.push_back(tagged);
    CarouselIdentifierDescriptor* carousel = tagged->getCarouselIdentifierDescriptor();
    if (!carousel) return true;
    for (ElementaryStream* s : impl_->streams) {
        if (s == tagged) continue;
        CarouselIdentifierDescriptor* other = s->getCarouselIdentifierDescriptor();
        if (other && other->getCarouselId() == carousel->getCarouselId()) streams.push_back(s);
    }
    return true;
}

const std::vector<ElementaryStream*>& PMT::getAllElementaryStreams() const {
    return impl_->streams;
}

uint16_t PMT::getProgramNumber() const { return impl_->programNumber; }

uint8_t PMT::getVersion() const { return impl_->version; }

bool PMT::isValid() const { return impl_->valid; }

}  // namespace VornaHbbTV
