// url_fuzzer.cpp - the dvb:// URL parser over the input as a C string.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "manager/lumeq_dsmcc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A terminated copy of exactly size + 1 bytes; a zero byte inside the
    // input ends the string early, as it would for the browser.
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = 0;

    VornaHbbTV::DvbUrl url(text.get());
    std::string path = url.getPath();
    size_t length = std::strlen(text.get());
    FUZZ_CHECK(path.size() < length || path.empty());
    // The path is what follows the first "/" after the component tag, so it
    // is always a suffix of the URL.
    if (!path.empty()) {
        FUZZ_CHECK(std::memcmp(text.get() + length - path.size(), path.data(), path.size()) == 0);
    }
    return 0;
}
