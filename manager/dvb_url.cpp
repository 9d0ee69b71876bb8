// dvb_url.cpp - the manager's view of a dvb:// URL, read by the one reader
// of common/ that the tool uses as well.
#include "manager/dvb_url.h"

#include "common/dvb_url_reader.h"

namespace VornaHbbTV {

DvbUrl::DvbUrl(const char* url)
    : originalNetworkId(0), transportStreamId(0), serviceId(0), componentTag(0), valid(false) {
    if (!url) return;
    dsmcc_common::DvbUrlFields fields;
    if (dsmcc_common::readDvbUrl(url, fields) != dsmcc_common::DvbUrlStatus::Ok) return;
    originalNetworkId = fields.originalNetworkId;
    transportStreamId = fields.transportStreamId;
    serviceId = fields.serviceId;
    componentTag = fields.componentTag;
    path = std::move(fields.path);
    valid = true;
}

DvbUrl::~DvbUrl() = default;

}  // namespace VornaHbbTV
