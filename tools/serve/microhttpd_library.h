// microhttpd_library.h - libmicrohttpd, loaded when the browser bridge first
// starts a server instead of when the tool starts.
//
// Debian's libmicrohttpd brings GnuTLS and eight more libraries with it;
// linked into the tool, every command paid their loading and relocation
// (some 3 million instructions, a third of an 8 MiB extract's overhead) for
// a server only `dsmcc serve` runs. The functions the bridge calls are taken
// from the library by name, typed from its own header.
#ifndef DSMCC_TOOLS_SERVE_MICROHTTPD_LIBRARY_H
#define DSMCC_TOOLS_SERVE_MICROHTTPD_LIBRARY_H

#include <microhttpd.h>

#include <string>

namespace dsmcc_tool {
namespace serve {

struct Microhttpd {
    decltype(&::MHD_start_daemon) startDaemon = nullptr;
    decltype(&::MHD_stop_daemon) stopDaemon = nullptr;
    decltype(&::MHD_get_daemon_info) getDaemonInfo = nullptr;
    decltype(&::MHD_get_connection_info) getConnectionInfo = nullptr;
    decltype(&::MHD_get_connection_values) getConnectionValues = nullptr;
    decltype(&::MHD_create_response_from_buffer) createResponseFromBuffer = nullptr;
    decltype(&::MHD_create_response_from_callback) createResponseFromCallback = nullptr;
    decltype(&::MHD_add_response_header) addResponseHeader = nullptr;
    decltype(&::MHD_queue_response) queueResponse = nullptr;
    decltype(&::MHD_destroy_response) destroyResponse = nullptr;
};

// The library's functions, loaded on the first call (thread-safe) and kept
// for the life of the process; null, with `error` saying why, when the
// library or one of the functions is not there.
const Microhttpd* loadMicrohttpd(std::string& error);

// After a successful loadMicrohttpd: the functions.
const Microhttpd& microhttpd();

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_MICROHTTPD_LIBRARY_H
