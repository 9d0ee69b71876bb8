// streams.cpp - reading the capture files of DSMCC_STREAMS_DIR.
#include "tests/support/streams.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#ifndef DSMCC_STREAMS_DIR
#define DSMCC_STREAMS_DIR "../shared/streams"
#endif

namespace dsmcc_test {

std::string streamsDir() { return DSMCC_STREAMS_DIR; }

bool streamsRequired() {
    const char* required = std::getenv("DSMCC_REQUIRE_STREAMS");
    return required && *required && std::strcmp(required, "0") != 0;
}

bool streamsDirExists() {
    std::error_code error;
    return std::filesystem::is_directory(streamsDir(), error);
}

std::string streamFile(const std::string& fileName) { return streamsDir() + "/" + fileName; }

bool streamFileExists(const std::string& fileName) {
    std::ifstream in(streamFile(fileName), std::ios::binary);
    return in.good();
}

std::vector<CapturedSection> loadSections(const std::string& name) {
    std::vector<CapturedSection> out;
    std::ifstream in(streamFile(name + ".sections"), std::ios::binary);
    if (!in) return out;
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    size_t at = 0;
    while (all.size() - at >= 4) {
        const uint16_t pid = static_cast<uint16_t>((all[at] << 8) | all[at + 1]);
        const size_t length = (static_cast<size_t>(all[at + 2]) << 8) | all[at + 3];
        at += 4;
        if (all.size() - at < length) break;
        out.push_back({pid, std::vector<uint8_t>(all.begin() + static_cast<long>(at),
                                                 all.begin() + static_cast<long>(at + length))});
        at += length;
    }
    return out;
}

std::vector<ExpectedObject> loadExpectedObjects(const std::string& name) {
    std::vector<ExpectedObject> out;
    std::ifstream in(streamFile(name + ".files.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        ExpectedObject object;
        std::string size;
        std::getline(fields, object.path, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, object.sha256, '\t');
        if (size == "<ste>") {
            object.streamEvent = true;
        } else {
            object.size = static_cast<size_t>(std::stoul(size));
        }
        object.directory = !object.path.empty() && object.path.back() == '/';
        out.push_back(object);
    }
    return out;
}

}  // namespace dsmcc_test
