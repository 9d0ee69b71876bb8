// cmd_make.h - `dsmcc make`: a transport stream (PAT, SDT, PMT, object
// carousel, stream-event sections) from a directory tree, built with the
// project's carousel writer.
#ifndef DSMCC_TOOLS_CMD_MAKE_H
#define DSMCC_TOOLS_CMD_MAKE_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace dsmcc_tool {

struct MakeOptions {
    std::string dir;
    std::string output;
    std::string manifest;  // stream-event objects and the events to send (JSON)
    uint16_t serviceId = 1;
    uint16_t transportStreamId = 1;
    uint16_t originalNetworkId = 1;
    uint16_t pmtPid = 0x0100;
    uint16_t pid = 0x0200;  // the carousel's PID
    uint8_t componentTag = 0x01;
    uint32_t carouselId = 1;
    uint16_t blockSize = 4066;
    uint32_t moduleSize = 65536;
    bool compress = false;
    unsigned repetitions = 3;
    uint8_t moduleVersion = 0;     // moduleVersion of every module
    uint16_t diiVersion = 0;       // version bits (14) of the DII transactionIds
    uint64_t bitRate = 0;          // paced stream with PCRs and null packets; 0: unpaced
    uint64_t carouselBitRate = 0;  // of the carousel and event PIDs; 0: what is left
    uint16_t pcrPid = 0x1FFE;
    std::vector<std::string> repeat;  // PATH=N: the module holding PATH N times a cycle
};

void addMakeOptions(CLI::App* app, MakeOptions& options);
int runMake(const MakeOptions& options);

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_CMD_MAKE_H
