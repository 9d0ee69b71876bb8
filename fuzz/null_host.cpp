// null_host.cpp - the host functions the manager layer imports, for targets
// that link the layer but must never reach the host (a call is a failure).
#include "dsmcc/dsmcc.h"
#include "fuzz/fuzz_common.h"

extern "C" {
int dvb_init(void) {
    FUZZ_CHECK(!"dvb_init called");
    return 0;
}
int dvb_shutdown(void) {
    FUZZ_CHECK(!"dvb_shutdown called");
    return 0;
}
int dvb_start_filter_pid(unsigned short) {
    FUZZ_CHECK(!"dvb_start_filter_pid called");
    return 0;
}
int dvb_stop_filter_pid(unsigned short) {
    FUZZ_CHECK(!"dvb_stop_filter_pid called");
    return 0;
}
int dvb_start_pmt_request(unsigned short) {
    FUZZ_CHECK(!"dvb_start_pmt_request called");
    return 0;
}
int dvb_stop_pmt_request(unsigned short) {
    FUZZ_CHECK(!"dvb_stop_pmt_request called");
    return 0;
}
int vorna_hbbtv_send_event(int, void*) {
    FUZZ_CHECK(!"vorna_hbbtv_send_event called");
    return 0;
}
}
