// ts_demux_fresh.cpp - see ts_demux_fresh.h.
//
// Constructing a demultiplexer allocates its PID index and copies the two
// functions; assigning a pristine copy over the one in use restores the same
// state into the storage already there. This file is built without
// coverage instrumentation or sanitizers (in the libFuzzer build): the copy
// is the same for every input, touches no input byte and says nothing about
// the code under test, and instrumented it still cost as much as the rest
// of an input.
#include "fuzz/ts_demux_fresh.h"

namespace dsmcc_fuzz {

dsmcc_host::TsDemux& FreshDemux(bool (*wanted)(uint16_t),
                                void (*handler)(uint16_t, const uint8_t*, size_t)) {
    static const dsmcc_host::TsDemux pristine(wanted, handler);
    static dsmcc_host::TsDemux demux(pristine);
    demux = pristine;
    return demux;
}

}  // namespace dsmcc_fuzz
