// stub_host.cpp - the benchmarks' DVB layer and event sink.
#include "bench/stub_host.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace dsmcc_bench {

namespace {

std::vector<unsigned short> g_filtered;
std::function<void(int, const DsmccEventRecord&)> g_hook;

}  // namespace

std::vector<unsigned short>& filteredPids() { return g_filtered; }

void setEventHook(std::function<void(int type, const DsmccEventRecord& record)> hook) {
    // The hook stays installed until the next call replaces it, so anything it captures by
    // reference must outlive the last event.
    g_hook = std::move(hook);
}

}  // namespace dsmcc_bench

extern "C" {
int dvb_init(void) { return 0; }
int dvb_shutdown(void) { return 0; }
int dvb_start_filter_pid(unsigned short pid) {
    // Duplicates are kept: a PID started twice is listed twice.
    dsmcc_bench::g_filtered.push_back(pid);
    return 0;
}
int dvb_stop_filter_pid(unsigned short pid) {
    auto& filtered = dsmcc_bench::g_filtered;
    auto it = std::find(filtered.begin(), filtered.end(), pid);
    // Removes one entry per stop, so two starts and one stop leave the PID listed; an unlisted PID
    // changes nothing.
    if (it != filtered.end()) filtered.erase(it);
    return 0;
}
int dvb_start_pmt_request(unsigned short) { return 0; }
int dvb_stop_pmt_request(unsigned short) { return 0; }
int vorna_hbbtv_send_event(int type, void* payload) {
    auto* r = static_cast<DsmccEventRecord*>(payload);
    // Calling an empty std::function would throw, hence the test.
    if (dsmcc_bench::g_hook) dsmcc_bench::g_hook(type, *r);
    // The strings go before the record that holds their pointers; free accepts null ones.
    std::free(r->name);
    std::free(r->data);
    std::free(r->text);
    std::free(r->status);
    std::free(r);
    return 0;
}
}
