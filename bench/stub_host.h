// stub_host.h - the DVB layer and event sink of the benchmarks that drive
// the library through its C interface (static library `dsmcc_bench_host`).
//
// Linking it provides the imported functions of include/dsmcc/dsmcc.h: the
// dvb_* functions answer 0 and keep only the PIDs being filtered;
// vorna_hbbtv_send_event hands each event to the hook, if one is set, and
// frees the record and its strings as a host must. Not thread-safe: the
// benchmarks call the library from one thread.
#ifndef DSMCC_BENCH_STUB_HOST_H
#define DSMCC_BENCH_STUB_HOST_H

#include <functional>
#include <vector>

#include "dsmcc/dsmcc.h"

namespace dsmcc_bench {

// The PIDs started and not stopped since, in the order they were started.
std::vector<unsigned short>& filteredPids();

// Called with each event's type and record before the record is freed (the
// hook must not keep it); an empty hook drops events.
void setEventHook(std::function<void(int type, const DsmccEventRecord& record)> hook);

}  // namespace dsmcc_bench

#endif  // DSMCC_BENCH_STUB_HOST_H
