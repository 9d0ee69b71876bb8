// ts_demux_fresh.h - one demultiplexer reused by the ts_demux target, put
// back into its constructed state before every input.
#ifndef DSMCC_FUZZ_TS_DEMUX_FRESH_H
#define DSMCC_FUZZ_TS_DEMUX_FRESH_H

#include <cstddef>
#include <cstdint>

#include "host/ts_demux.h"

namespace dsmcc_fuzz {

// The demultiplexer, in the state in which TsDemux(wanted, handler) leaves
// one: no packet size, zero counters, no gathered section, no continuity
// counter. The functions given on the first call are kept for all later ones.
dsmcc_host::TsDemux& FreshDemux(bool (*wanted)(uint16_t),
                                void (*handler)(uint16_t, const uint8_t*, size_t));

}  // namespace dsmcc_fuzz

#endif  // DSMCC_FUZZ_TS_DEMUX_FRESH_H
