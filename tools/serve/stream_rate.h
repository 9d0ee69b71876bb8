// stream_rate.h - the rate a capture was broadcast at, from its program
// clock references: a file is played to the browser at that rate, as the
// broadcast would come.
#ifndef DSMCC_TOOLS_SERVE_STREAM_RATE_H
#define DSMCC_TOOLS_SERVE_STREAM_RATE_H

#include <cstddef>
#include <cstdint>

#include "host/input_source.h"

namespace dsmcc_tool {
namespace serve {

// Bits per second between the first and the last PCR of one PID (the PID
// with the most PCRs) in the first `maxBytes` of a 188-byte packet stream,
// or 0 when fewer than two PCRs of one PID are there, they do not increase,
// or the rate comes out absurd (below 10 kbit/s or above 1 Gbit/s).
uint64_t bitRateFromPcrs(const uint8_t* data, size_t size);
// The same over a source read from where it stands (a file: rewind it after).
uint64_t bitRateFromPcrs(dsmcc_host::InputSource& input, size_t maxBytes,
                         dsmcc_host::Deadline deadline);

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_STREAM_RATE_H
