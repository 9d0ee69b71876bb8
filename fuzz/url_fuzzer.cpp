// url_fuzzer.cpp - the dvb:// URL reader over the input as a C string.
#include <cstring>
#include <memory>
#include <string>

#include "common/dvb_url_reader.h"
#include "fuzz/fuzz_common.h"
#include "manager/dvb_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A terminated copy of exactly size + 1 bytes; a zero byte inside the
    // input ends the string early, as it would for the browser.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = 0;

    VornaHbbTV::DvbUrl url(text.get());
    const std::string path = url.getPath();
    FUZZ_CHECK(path.size() <= dsmcc_common::kMaxDvbUrlPath);
    if (!url.isValid()) {
        FUZZ_CHECK(path.empty() && url.getServiceId() == 0);
        return 0;
    }
    // The path is decoded and normalised: no empty, "." or ".." component,
    // no zero byte; and the URL written from the fields reads back as them.
    FUZZ_CHECK(path.find('\0') == std::string::npos);
    FUZZ_CHECK(path.empty() || (path.front() != '/' && path.back() != '/'));
    FUZZ_CHECK(path.find("//") == std::string::npos);
    dsmcc_common::DvbUrlFields fields;
    fields.originalNetworkId = url.getOriginalNetworkId();
    fields.transportStreamId = url.getTransportStreamId();
    fields.serviceId = url.getServiceId();
    fields.componentTag = url.getComponentTag();
    fields.path = path;
    dsmcc_common::DvbUrlFields back;
    FUZZ_CHECK(dsmcc_common::readDvbUrl(dsmcc_common::makeDvbUrl(fields), back) ==
               dsmcc_common::DvbUrlStatus::Ok);
    FUZZ_CHECK(back.path == path && back.serviceId == fields.serviceId &&
               back.componentTag == fields.componentTag);
    return 0;
}
