// host_pmt.h - the program map table model the library reads (ISO/IEC 13818-1).
//
// Declared here as the library's view of the host; implemented by the host
// (our reference implementation lives in host/ and ships as libdsmcc-host.so).
// An integrator may put their own implementation in its place, built against
// this header unchanged.
//
// What libdsmcc.so relies on, and nothing more:
// - PMT: constructed with `new PMT(section)` inside dvb_pmt_changed and
//   destroyed with `delete`, so the library compiles in sizeof(PMT) and
//   calls the global operator new and delete. That size is one pointer
//   (`impl_`), whatever the implementation keeps: each class here holds only
//   a pointer to an implementation-defined `Impl`, which its constructor
//   makes and its destructor releases.
// - The members marked "Library" below; the others serve hosts and tools and
//   an implementation may leave them out. Streams and descriptors belong to
//   their PMT: the library keeps no pointer to them beyond one call and never
//   creates or deletes one.
// - No member throws (see Exceptions in dsmcc.h), and none calls back into
//   the library. They run on the thread that called into the library, with
//   its mutex held; the library never uses one PMT from two threads at once.
// - getElementaryStreams fills a std::vector that the library owns: the host
//   classes must be built with the same C++ standard library, and the same
//   ABI of it, as libdsmcc.so (for Debian's GCC: libstdc++ with the C++11
//   ABI, _GLIBCXX_USE_CXX11_ABI=1, the default). host_sha256.h returns a
//   std::string under the same condition.
#ifndef DSMCC_HOST_PMT_H
#define DSMCC_HOST_PMT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace VornaHbbTV {

// carousel_identifier_descriptor (tag 0x13, ISO/IEC 13818-6 / EN 301 192 clause 7.2.1).
class CarouselIdentifierDescriptor {
  public:
    // carousel_id and the bytes after it (FormatID and what follows).
    CarouselIdentifierDescriptor(uint32_t carouselId, const unsigned char* rest, size_t restLength);
    ~CarouselIdentifierDescriptor();
    CarouselIdentifierDescriptor(const CarouselIdentifierDescriptor&) = delete;
    CarouselIdentifierDescriptor& operator=(const CarouselIdentifierDescriptor&) = delete;

    // Library: carousel_id.
    unsigned long getCarouselId() const;
    // Library: true when both name the same carousel (ours: equal carousel_id,
    // FormatID and format-specific bytes, the whole descriptor body).
    bool equals(CarouselIdentifierDescriptor* other) const;

  private:
    struct Impl;
    Impl* impl_;
};

// One entry of the PMT's elementary-stream loop.
class ElementaryStream {
  public:
    ElementaryStream(uint8_t streamType, uint16_t pid);
    ~ElementaryStream();
    ElementaryStream(const ElementaryStream&) = delete;
    ElementaryStream& operator=(const ElementaryStream&) = delete;

    // Library: elementary_PID.
    unsigned short getPid() const;
    uint8_t getStreamType() const;
    // Library (tested for null only): stream_identifier_descriptor (0x52),
    // ours a pointer to its component_tag byte inside this object, or null
    // when the stream has none.
    const uint8_t* getStreamIdentifierDescriptor() const;
    // Library: carousel_identifier_descriptor (0x13), or null.
    CarouselIdentifierDescriptor* getCarouselIdentifierDescriptor() const;
    // data_broadcast_id_descriptor (0x66): the data_broadcast_id, or -1.
    int getDataBroadcastId() const;

    void setComponentTag(uint8_t tag);
    void setCarouselIdentifierDescriptor(
        CarouselIdentifierDescriptor* descriptor);  // takes ownership
    void setDataBroadcastId(uint16_t id);

  private:
    struct Impl;
    Impl* impl_;
};

// One PMT section. The constructor gets only a pointer: it reads no further
// than the section's own section_length (at most 1021), and a section that is
// not a PMT (table_id 0x02), or whose loops run past it, is a table with no
// streams.
class PMT {
  public:
    // Library (with new and delete).
    explicit PMT(unsigned char* section);
    ~PMT();
    PMT(const PMT&) = delete;
    PMT& operator=(const PMT&) = delete;

    // Library: the first stream whose stream_identifier_descriptor carries
    // componentTag, or null.
    ElementaryStream* getElementaryStream(unsigned char componentTag);
    // Library: appends the stream of componentTag and then (ours), in loop
    // order, every other stream whose carousel_identifier_descriptor names the
    // same carousel_id (a carousel spread over several PIDs). False when no
    // stream has the tag.
    bool getElementaryStreams(unsigned char componentTag, std::vector<ElementaryStream*>& streams);

    // Library: every stream in loop order (whether a new table still carries
    // a carousel's streams).
    const std::vector<ElementaryStream*>& getAllElementaryStreams() const;
    // Library: a PMT section whose loops fit in section_length (a table that
    // is not is ignored).
    bool isValid() const;
    // For hosts and tools: the header fields.
    uint16_t getProgramNumber() const;
    uint8_t getVersion() const;

  private:
    struct Impl;
    Impl* impl_;
    void parse(unsigned char* section);  // ours; another implementation need not have it
};

}  // namespace VornaHbbTV

#endif  // DSMCC_HOST_PMT_H
