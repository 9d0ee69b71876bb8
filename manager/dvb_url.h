// dvb_url.h - a dvb:// URL as the manager reads it.
#ifndef DSMCC_MANAGER_DVB_URL_H
#define DSMCC_MANAGER_DVB_URL_H

#include <cstdint>
#include <string>

namespace VornaHbbTV {

// dvb://<original_network_id>.<transport_stream_id>.<service_id>.<component_tag>/<path>
// with hexadecimal numbers, read by dsmcc_common::readDvbUrl (the path
// percent-decoded, "." and empty components dropped). A URL the reader
// refuses (null included) is not valid: every field keeps its default (0,
// empty path) and no table may be requested for it.
class DvbUrl {
  public:
    explicit DvbUrl(const char* url);
    ~DvbUrl();

    unsigned short getOriginalNetworkId() const { return originalNetworkId; }
    unsigned short getTransportStreamId() const { return transportStreamId; }
    unsigned short getServiceId() const { return serviceId; }
    unsigned char getComponentTag() const { return componentTag; }
    std::string getPath() const { return path; }
    bool isValid() const { return valid; }

  private:
    uint16_t originalNetworkId;
    uint16_t transportStreamId;
    uint16_t serviceId;
    uint8_t componentTag;
    std::string path;
    bool valid;
};

}  // namespace VornaHbbTV

#endif  // DSMCC_MANAGER_DVB_URL_H
