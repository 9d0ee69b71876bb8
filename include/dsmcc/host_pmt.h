// host_pmt.h - the program map table model the library reads (ISO/IEC 13818-1).
//
// Declared here as the library's view of the host; implemented by the host
// (our reference implementation lives in host/). An integrator may put their
// own implementation in its place: the library uses exactly these members.
#ifndef DSMCC_HOST_PMT_H
#define DSMCC_HOST_PMT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VornaHbbTV {

// carousel_identifier_descriptor (tag 0x13, ISO/IEC 13818-6 / EN 301 192 clause 7.2.1).
class CarouselIdentifierDescriptor {
  public:
    CarouselIdentifierDescriptor(uint32_t carouselId, const unsigned char* rest, size_t restLength);

    // carousel_id.
    unsigned long getCarouselId() const;
    // True when both name the same carousel: equal carousel_id, FormatID and
    // format-specific bytes (the whole descriptor body).
    bool equals(CarouselIdentifierDescriptor* other) const;

  private:
    uint32_t carouselId_;
    std::vector<unsigned char> rest_;  // FormatID and what follows it
};

// One entry of the PMT's elementary-stream loop.
class ElementaryStream {
  public:
    ElementaryStream(uint8_t streamType, uint16_t pid);
    ~ElementaryStream();
    ElementaryStream(const ElementaryStream&) = delete;
    ElementaryStream& operator=(const ElementaryStream&) = delete;

    unsigned short getPid() const;
    uint8_t getStreamType() const;
    // stream_identifier_descriptor (0x52): pointer to its component_tag byte
    // inside this object, or null when the stream has none.
    const uint8_t* getStreamIdentifierDescriptor() const;
    // carousel_identifier_descriptor (0x13), or null.
    CarouselIdentifierDescriptor* getCarouselIdentifierDescriptor() const;
    // data_broadcast_id_descriptor (0x66): the data_broadcast_id, or -1.
    int getDataBroadcastId() const;

    void setComponentTag(uint8_t tag);
    void setCarouselIdentifierDescriptor(
        CarouselIdentifierDescriptor* descriptor);  // takes ownership
    void setDataBroadcastId(uint16_t id);

  private:
    uint8_t streamType_;
    uint16_t pid_;
    bool hasComponentTag_ = false;
    uint8_t componentTag_ = 0;
    int dataBroadcastId_ = -1;
    CarouselIdentifierDescriptor* carouselDescriptor_ = nullptr;
};

// One PMT section. The constructor gets only a pointer: it reads no further
// than the section's own section_length (at most 1021), and a section that is
// not a PMT (table_id 0x02), or whose loops run past it, is a table with no
// streams.
class PMT {
  public:
    explicit PMT(unsigned char* section);
    ~PMT();
    PMT(const PMT&) = delete;
    PMT& operator=(const PMT&) = delete;

    // The first stream whose stream_identifier_descriptor carries componentTag, or null.
    ElementaryStream* getElementaryStream(unsigned char componentTag);
    // Appends the stream of componentTag and then, in loop order, every other
    // stream whose carousel_identifier_descriptor names the same carousel_id
    // (a carousel spread over several PIDs). False when no stream has the tag.
    bool getElementaryStreams(unsigned char componentTag, std::vector<ElementaryStream*>& streams);

    // For hosts and tools: every stream in loop order, and the header fields.
    const std::vector<ElementaryStream*>& getAllElementaryStreams() const;
    uint16_t getProgramNumber() const;
    uint8_t getVersion() const;
    bool isValid() const;  // a PMT section whose loops fit in section_length

  private:
    std::vector<ElementaryStream*> streams_;
    uint16_t programNumber_ = 0;
    uint8_t version_ = 0;
    bool valid_ = false;
};

}  // namespace VornaHbbTV

#endif  // DSMCC_HOST_PMT_H
