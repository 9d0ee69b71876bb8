// ait.h - the application information table (ETSI TS 102 809
// clause 5.3.4: table_id 0x74, on the PMT's streams of stream_type 0x05):
// which applications a service signals, their control codes (AUTOSTART,
// PRESENT, ...), names, transport (the object carousel or the HTTP base they
// come from) and where they start (the initial path of an HbbTV or DVB-HTML
// application, the base directory and initial class of a DVB-J one).
//
// The analysis library's own reader over the project's bounded cursor, fed whole
// sections as the reference demultiplexer delivers them (CRC_32 checked
// there). A table counts once every section of one version has been seen;
// the latest complete version of each (PID, application_type) is reported.
#ifndef DSMCC_ANALYSIS_AIT_H
#define DSMCC_ANALYSIS_AIT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/input_source.h"

namespace dsmcc_analysis {

constexpr uint8_t kAitTableId = 0x74;
constexpr uint8_t kAitStreamType = 0x05;

// application_control_code (TS 102 809 table 2).
enum AitControlCode : uint8_t {
    kAitAutostart = 0x01,
    kAitPresent = 0x02,
    kAitDestroy = 0x03,
    kAitKill = 0x04,
    kAitPrefetch = 0x05,
    kAitRemote = 0x06,
    kAitDisabled = 0x07,
    kAitPlaybackAutostart = 0x08,
};
const char* aitControlName(uint8_t code);  // "AUTOSTART", ...; "unknown" for others

// transport_protocol_descriptor (TS 102 809 5.3.6).
struct AitTransport {
    uint16_t protocolId = 0;  // 0x0001 object carousel, 0x0003 HTTP
    uint8_t label = 0;
    // Object carousel: the carousel's stream, in another service when remote.
    bool remote = false;
    uint16_t originalNetworkId = 0, transportStreamId = 0, serviceId = 0;
    std::optional<uint8_t> componentTag;
    // HTTP: the base URL and its extensions.
    std::string urlBase;
    std::vector<std::string> urlExtensions;
};
const char* aitProtocolName(uint16_t protocolId);

struct AitApplication {
    uint32_t organisationId = 0;
    uint16_t applicationId = 0;
    uint8_t controlCode = 0;
    std::vector<std::pair<std::string, std::string>> names;  // ISO 639 language, UTF-8 name
    // application_descriptor
    uint8_t priority = 0;
    uint8_t visibility = 0;
    bool serviceBound = false;
    std::vector<uint8_t> transportLabels;
    // The transports the application names by label (its own descriptors
    // first, then the table's common ones); all of them when it names none.
    std::vector<AitTransport> transports;
    // simple_application_location_descriptor (0x15)
    std::string initialPath;
    // dvb_j_application_location_descriptor (0x04)
    std::string baseDirectory, classPath, initialClass;
};

struct AitTable {
    uint16_t pid = 0;
    uint16_t applicationType = 0;  // 0x0001 DVB-J, 0x0002 DVB-HTML, 0x0010 HbbTV
    bool testApplication = false;
    uint8_t version = 0;
    std::vector<AitApplication> applications;
};

// One AIT section (table_id .. CRC_32) read into the table it belongs to:
// the applications it carries are appended to out.applications. False when
// it is no AIT section or a length field runs past its bounds (nothing is
// appended then).
struct AitSectionHeader {
    uint16_t applicationType = 0;
    bool testApplication = false;
    uint8_t version = 0;
    bool current = false;
    uint8_t sectionNumber = 0, lastSectionNumber = 0;
};
bool readAitSection(const uint8_t* data, size_t length, AitSectionHeader& header,
                    std::vector<AitApplication>& applications);

class AitCollector {
  public:
    void section(uint16_t pid, const uint8_t* data, size_t length);
    // The latest complete table of each PID and application type, by PID.
    std::vector<AitTable> tables() const;
    // Whether every PID given has shown at least one complete table.
    bool complete(const std::vector<uint16_t>& pids) const;

  private:
    struct Gathering {
        uint8_t version = 0;
        bool testApplication = false;
        uint8_t lastSectionNumber = 0;
        std::map<uint8_t, std::vector<AitApplication>> sections;
    };
    using Key = std::pair<uint16_t, uint16_t>;  // pid, application_type
    std::map<Key, Gathering> gathering_;
    std::map<Key, AitTable> complete_;
};

// The AIT sections of `pids` in an input, read from where it stands until
// every PID has a complete table, `maxBytes` have been read, the input ends
// or the deadline passes. With putBack, what was read is given back to the
// input (InputSource::unread), for a live input that a player takes over.
// False with `error` set when the input cannot be read.
bool collectApplications(dsmcc_host::InputSource& input, const std::vector<uint16_t>& pids,
                         size_t maxBytes, dsmcc_host::Deadline deadline, bool putBack,
                         std::vector<AitTable>& out, std::string& error);

// The same over bytes already read (a kept copy of a live input).
std::vector<AitTable> collectApplications(const uint8_t* data, size_t size,
                                          const std::vector<uint16_t>& pids);

// The carousel an object-carousel transport names: dvb://onid.tsid.sid.tag/
// with the service's own onid, tsid and sid unless it is remote; "" for
// another protocol.
std::string aitCarouselUrl(const AitTransport& t, uint16_t onid, uint16_t tsid, uint16_t sid);

// The tables as `dsmcc info --json` lists them ("applications"), each
// application with its carousel URL; serviceOf maps an AIT PID to the
// service whose PMT lists it.
nlohmann::json aitJson(const std::vector<AitTable>& tables,
                       const std::map<uint16_t, uint16_t>& serviceOf, uint16_t onid, uint16_t tsid);
std::string aitText(const std::vector<AitTable>& tables,
                    const std::map<uint16_t, uint16_t>& serviceOf, uint16_t onid, uint16_t tsid);

}  // namespace dsmcc_analysis

#endif  // DSMCC_ANALYSIS_AIT_H
