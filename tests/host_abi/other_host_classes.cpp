// other_host_classes.cpp - a second implementation of the host classes of
// include/dsmcc/host_pmt.h and host_sha256.h, unlike the reference one in
// host/: the PMT keeps a copy of its section and its streams by value, the
// descriptors point into that copy instead of owning their bytes, and the
// hasher keeps everything fed and digests it only when asked. It defines the
// members the header marks as the library's and the two setters its own PMT
// builds streams with, nothing else: linking it with libdsmcc.so also shows
// that the library needs no more.
#include <nettle/sha2.h>

#include <cstring>
#include <list>
#include <vector>

#include "common/ByteReader.h"
#include "dsmcc/host_pmt.h"
#include "dsmcc/host_sha256.h"

namespace VornaHbbTV {

struct CarouselIdentifierDescriptor::Impl {
    unsigned long carouselId;
    const unsigned char* rest;  // inside the owning PMT's copy of the section
    size_t restLength;
};

CarouselIdentifierDescriptor::CarouselIdentifierDescriptor(uint32_t carouselId,
                                                           const unsigned char* rest,
                                                           size_t restLength)
    : impl_(new Impl{carouselId, rest, restLength}) {}

CarouselIdentifierDescriptor::~CarouselIdentifierDescriptor() { delete impl_; }

unsigned long CarouselIdentifierDescriptor::getCarouselId() const { return impl_->carouselId; }

bool CarouselIdentifierDescriptor::equals(CarouselIdentifierDescriptor* other) const {
    return other && impl_->carouselId == other->impl_->carouselId &&
           impl_->restLength == other->impl_->restLength &&
           (impl_->restLength == 0 ||
            std::memcmp(impl_->rest, other->impl_->rest, impl_->restLength) == 0);
}

struct ElementaryStream::Impl {
    uint16_t pid;
    int componentTag = -1;  // none
    uint8_t tagByte = 0;
    CarouselIdentifierDescriptor* carousel = nullptr;
};

ElementaryStream::ElementaryStream(uint8_t /*streamType*/, uint16_t pid) : impl_(new Impl{pid}) {}

ElementaryStream::~ElementaryStream() {
    delete impl_->carousel;
    delete impl_;
}

unsigned short ElementaryStream::getPid() const { return impl_->pid; }

const uint8_t* ElementaryStream::getStreamIdentifierDescriptor() const {
    return impl_->componentTag < 0 ? nullptr : &impl_->tagByte;
}

CarouselIdentifierDescriptor* ElementaryStream::getCarouselIdentifierDescriptor() const {
    return impl_->carousel;
}

void ElementaryStream::setComponentTag(uint8_t tag) {
    impl_->componentTag = tag;
    impl_->tagByte = tag;
}

void ElementaryStream::setCarouselIdentifierDescriptor(CarouselIdentifierDescriptor* descriptor) {
    delete impl_->carousel;
    impl_->carousel = descriptor;
}

namespace {

// The first stream identifier and carousel identifier descriptors of one
// ES_info loop.
void describe(ElementaryStream& stream, ByteReader descriptors) {
    bool carousel = false;
    while (descriptors.ok() && !descriptors.atEnd()) {
        const uint8_t tag = descriptors.u8();
        ByteReader body = descriptors.sub(descriptors.u8());
        if (tag == 0x52 && body.has(1) && !stream.getStreamIdentifierDescriptor()) {
            stream.setComponentTag(body.u8());
        } else if (tag == 0x13 && body.has(4) && !carousel) {
            const uint32_t carouselId = body.u32();
            const size_t restLength = body.remaining();
            stream.setCarouselIdentifierDescriptor(
                new CarouselIdentifierDescriptor(carouselId, body.bytes(restLength), restLength));
            carousel = true;
        }
    }
}

}  // namespace

struct PMT::Impl {
    std::vector<uint8_t> section;
    std::list<ElementaryStream> streams;  // by value, in loop order
    std::vector<ElementaryStream*> all;   // the same, as getAllElementaryStreams hands them out
    bool valid = false;                   // the loops fit in section_length
};

PMT::PMT(unsigned char* section) : impl_(new Impl) {
    ByteReader head(section, 3);
    if (head.u8() != 0x02) return;
    const size_t sectionLength = head.u16() & 0x0FFF;
    if (!head.ok() || sectionLength < 13) return;
    impl_->section.assign(section, section + 3 + sectionLength);
    ByteReader body(impl_->section.data() + 3, sectionLength - 4);  // up to CRC_32
    body.skip(7);                                                   // program_number .. PCR_PID
    body.skip(body.u16() & 0x0FFF);                                 // program descriptors
    while (body.ok() && !body.atEnd()) {
        body.u8();  // stream_type
        const uint16_t pid = body.u16() & 0x1FFF;
        ByteReader descriptors = body.sub(body.u16() & 0x0FFF);
        if (!body.ok()) break;
        impl_->streams.emplace_back(0, pid);
        describe(impl_->streams.back(), descriptors);
    }
    if (!body.ok()) return;
    impl_->valid = true;
    for (ElementaryStream& stream : impl_->streams) impl_->all.push_back(&stream);
}

bool PMT::isValid() const { return impl_->valid; }

const std::vector<ElementaryStream*>& PMT::getAllElementaryStreams() const { return impl_->all; }

PMT::~PMT() { delete impl_; }

ElementaryStream* PMT::getElementaryStream(unsigned char componentTag) {
    for (ElementaryStream& stream : impl_->streams) {
        const uint8_t* tag = stream.getStreamIdentifierDescriptor();
        if (tag && *tag == componentTag) return &stream;
    }
    return nullptr;
}

// The tagged stream only: the header leaves the others to the implementation.
bool PMT::getElementaryStreams(unsigned char componentTag,
                               std::vector<ElementaryStream*>& streams) {
    ElementaryStream* tagged = getElementaryStream(componentTag);
    if (!tagged) return false;
    streams.push_back(tagged);
    return true;
}

}  // namespace VornaHbbTV

struct SHA256::Impl {
    std::vector<uint8_t> fed;
};

SHA256::SHA256() : impl_(new Impl) {}

SHA256::~SHA256() { delete impl_; }

void SHA256::input(char byte) { impl_->fed.push_back(static_cast<uint8_t>(byte)); }

std::string SHA256::getResultString() {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, impl_->fed.size(), impl_->fed.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    std::string out;
    for (uint8_t b : digest) {
        out.push_back("0123456789abcdef"[b >> 4]);
        out.push_back("0123456789abcdef"[b & 0x0F]);
    }
    return out;
}
