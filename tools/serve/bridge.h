// bridge.h - what each request of `dsmcc serve` is answered with: carousel
// objects (files as they are, HTML with the shim first, directories as
// pages), the shim itself, the pages' event streams and their
// subscriptions, and the server's state.
//
//   /                      the served directory, or a redirect to the
//                          autostart application's initial path
//   /PATH                  PATH under the served directory
//   /dvb/ONID.TSID.SID.TAG/PATH   any carousel of the input
//   /_dsmcc/hbbtv.js       the shim
//   /_dsmcc/events         a page's event stream (text/event-stream)
//   /_dsmcc/subscribe?client=C&listener=N&url=U&name=E
//   /_dsmcc/unsubscribe?client=C&listener=N
//   /_dsmcc/status         open handles, pages and subscriptions (JSON)
#ifndef DSMCC_TOOLS_SERVE_BRIDGE_H
#define DSMCC_TOOLS_SERVE_BRIDGE_H

#include <functional>
#include <string>

#include "tools/serve/event_hub.h"
#include "tools/serve/http_server.h"
#include "tools/serve/open_table.h"

namespace dsmcc_tool {
namespace serve {

struct BridgeOptions {
    // dvb:// URL of the directory served at / (ends with '/').
    std::string base;
    // Where / sends the browser (the autostart application's initial path,
    // a path under base); "" to list base.
    std::string startPath;
    double timeout = 20;  // seconds a request waits for its object
    // The service an XML stream-event description's events are looked for on.
    uint16_t serviceId = 1;
    // The carousel version as the answers' ETag tells it.
    std::function<std::string()> version;
    // Seconds between the comment lines that keep an idle event stream open.
    double keepAlive = 15;
};

class Bridge {
  public:
    Bridge(BridgeOptions options, OpenTable& opens, EventHub& hub, const Signal& stop);
    HttpResponse handle(const HttpRequest& request);

  private:
    HttpResponse object(const HttpRequest& request);
    HttpResponse events(const HttpRequest& request);
    HttpResponse subscribe(const HttpRequest& request);
    HttpResponse unsubscribe(const HttpRequest& request);
    HttpResponse status();
    // Subscribes listener N of client C to the event `name` of the object at
    // `target` (a dvb:// URL or a path of this server); false when there is
    // no such object or event.
    bool subscribeTo(uint64_t client, uint64_t listener, const std::string& target,
                     const std::string& name, int peerFd);
    Clock::time_point deadline() const;

    BridgeOptions options_;
    OpenTable& opens_;
    EventHub& hub_;
    const Signal& stop_;
};

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_BRIDGE_H
