/*
 * Looks up the libmicrohttpd functions the bridge calls with dlopen and dlsym, one time per
 * process. loadMicrohttpd and microhttpd both go through loaded(), whose static keeps the function
 * table or the error text. A failure is kept as well, so later calls report the same error without
 * trying again. Callers need a non-null answer from loadMicrohttpd before they use microhttpd(),
 * which hands out the table without consulting `ok`.
 */
#include "tools/serve/microhttpd_library.h"

#include <dlfcn.h>

namespace dsmcc_tool {
namespace serve {
namespace {

struct Loaded {
    Microhttpd functions;
    std::string error;
    bool ok = false;
};

template <typename F>
bool take(void* library, const char* name, F& slot, std::string& error) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
    if (!slot) error = std::string("no ") + name + " in " + DSMCC_MICROHTTPD_SONAME;
    return slot != nullptr;
}

Loaded load() {
    Loaded l;
    // Never closed: the server's threads run in it until the process ends.
    void* library = ::dlopen(DSMCC_MICROHTTPD_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        // dlerror() clears its message when read and may answer null, so it is called once and its
        // result checked.
        const char* why = ::dlerror();
        l.error = std::string("cannot load the HTTP server library ") + DSMCC_MICROHTTPD_SONAME +
                  (why ? std::string(": ") + why : std::string());
        return l;
    }
    Microhttpd& f = l.functions;
    // The && chain stops at the first name not found: `error` names that one and the slots after
    // it stay null.
    l.ok =
        take(library, "MHD_start_daemon", f.startDaemon, l.error) &&
        take(library, "MHD_stop_daemon", f.stopDaemon, l.error) &&
        take(library, "MHD_get_daemon_info", f.getDaemonInfo, l.error) &&
        take(library, "MHD_get_connection_info", f.getConnectionInfo, l.error) &&
        take(library, "MHD_get_connection_values", f.getConnectionValues, l.error) &&
        take(library, "MHD_create_response_from_buffer", f.createResponseFromBuffer, l.error) &&
        take(library, "MHD_create_response_from_callback", f.createResponseFromCallback, l.error) &&
        take(library, "MHD_add_response_header", f.addResponseHeader, l.error) &&
        take(library, "MHD_queue_response", f.queueResponse, l.error) &&
        take(library, "MHD_destroy_response", f.destroyResponse, l.error);
    return l;
}

const Loaded& loaded() {
    static const Loaded l = load();
    return l;
}

}  // namespace

const Microhttpd* loadMicrohttpd(std::string& error) {
    const Loaded& l = loaded();
    if (!l.ok) {
        error = l.error;
        return nullptr;
    }
    return &l.functions;
}

const Microhttpd& microhttpd() { return loaded().functions; }

}  // namespace serve
}  // namespace dsmcc_tool
