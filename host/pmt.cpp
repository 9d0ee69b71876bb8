// pmt.cpp - the reference host's program map table model (ISO/IEC 13818-1
// clause 2.4.4.8, table 2-28).
//
// The section is parsed into locals first and committed only when every loop
// fits in section_length, so a malformed table has no streams at all rather
// than some of them.
#include <memory>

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

CarouselIdentifierDescriptor::CarouselIdentifierDescriptor(uint32_t carouselId,
                                                           const unsigned char* rest,
                                                           size_t restLength)
    : carouselId_(carouselId) {
    if (rest && restLength) rest_.assign(rest, rest + restLength);
}

unsigned long CarouselIdentifierDescriptor::getCarouselId() const { return carouselId_; }

bool CarouselIdentifierDescriptor::equals(CarouselIdentifierDescriptor* other) const {
    if (!other) return false;
    return carouselId_ == other->carouselId_ && rest_ == other->rest_;
}

// ---------------------------------------------------------------------------
// ElementaryStream

ElementaryStream::ElementaryStream(uint8_t streamType, uint16_t pid)
    : streamType_(streamType), pid_(pid) {}

ElementaryStream::~ElementaryStream() { delete carouselDescriptor_; }

unsigned short ElementaryStream::getPid() const { return pid_; }

uint8_t ElementaryStream::getStreamType() const { return streamType_; }

const uint8_t* ElementaryStream::getStreamIdentifierDescriptor() const {
    return hasComponentTag_ ? &componentTag_ : nullptr;
}

CarouselIdentifierDescriptor* ElementaryStream::getCarouselIdentifierDescriptor() const {
    return carouselDescriptor_;
}

int ElementaryStream::getDataBroadcastId() const { return dataBroadcastId_; }

void ElementaryStream::setComponentTag(uint8_t tag) {
    componentTag_ = tag;
    hasComponentTag_ = true;
}

void ElementaryStream::setCarouselIdentifierDescriptor(CarouselIdentifierDescriptor* descriptor) {
    if (descriptor == carouselDescriptor_) return;
    delete carouselDescriptor_;
    carouselDescriptor_ = descriptor;
}

void ElementaryStream::setDataBroadcastId(uint16_t id) { dataBroadcastId_ = id; }

// ---------------------------------------------------------------------------
// PMT

PMT::PMT(unsigned char* section) {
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

    programNumber_ = program_number;
    version_ = static_cast<uint8_t>((versionByte >> 1) & 0x1F);
    // Room first: a push_back that throws must not leave a released stream
    // owned by no one.
    streams_.reserve(parsed.size());
    for (auto& s : parsed) streams_.push_back(s.release());
    valid_ = true;
}

PMT::~PMT() {
    for (ElementaryStream* s : streams_) delete s;
}

ElementaryStream* PMT::getElementaryStream(unsigned char componentTag) {
    for (ElementaryStream* s : streams_) {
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
    for (ElementaryStream* s : streams_) {
        if (s == tagged) continue;
        CarouselIdentifierDescriptor* other = s->getCarouselIdentifierDescriptor();
        if (other && other->getCarouselId() == carousel->getCarouselId()) streams.push_back(s);
    }
    return true;
}

const std::vector<ElementaryStream*>& PMT::getAllElementaryStreams() const { return streams_; }

uint16_t PMT::getProgramNumber() const { return programNumber_; }

uint8_t PMT::getVersion() const { return version_; }

bool PMT::isValid() const { return valid_; }

}  // namespace VornaHbbTV
