// stream_event_xml.h - the XML description of stream events that an HbbTV
// application may name instead of a stream-event object (ETSI TS 102 796
// clause 8.2.1.2, namespace urn:dvb:mis:dsmcc:2009):
//
//     <dsmcc xmlns="urn:dvb:mis:dsmcc:2009">
//       <dsmcc_object component_tag="20">
//         <stream_event stream_event_id="1" stream_event_name="start"/>
//       </dsmcc_object>
//     </dsmcc>
//
// Read with expat; numbers in decimal or 0x-prefixed hexadecimal.
#ifndef DSMCC_TOOLS_SERVE_STREAM_EVENT_XML_H
#define DSMCC_TOOLS_SERVE_STREAM_EVENT_XML_H

#include <cstdint>
#include <string>
#include <vector>

namespace dsmcc_tool {
namespace serve {

struct XmlStreamEvent {
    uint8_t componentTag = 0;
    uint16_t eventId = 0;
    std::string name;
};

// The events the description lists. False when the bytes are not
// well-formed XML, the root element is not `dsmcc` of that namespace, or an
// event lacks a field or has one out of range.
bool readStreamEventXml(const std::string& bytes, std::vector<XmlStreamEvent>& out);

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_STREAM_EVENT_XML_H
