// http_server.h - the HTTP side of `dsmcc serve`, over libmicrohttpd: one
// thread per connection (a request may wait for the carousel), a bounded
// number of connections, GET and HEAD only (anything else 405), request
// paths and query values handed over as they were sent (the handler
// decodes them: tools/serve/request_path.h), and answers either whole or as
// a stream that a callback produces (Server-Sent Events).
#ifndef DSMCC_TOOLS_SERVE_HTTP_SERVER_H
#define DSMCC_TOOLS_SERVE_HTTP_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct MHD_Daemon;

namespace dsmcc_tool {
namespace serve {

struct HttpRequest {
    std::string method;  // GET or HEAD
    std::string path;    // as sent, escapes not decoded, without the query
    // Query arguments as sent (not decoded); a name may come more than once.
    std::vector<std::pair<std::string, std::string>> query;
    std::string header(const std::string& name) const;
    std::map<std::string, std::string> headers;  // names in lower case
    int peerFd = -1;                             // the connection's socket
};

// Called again and again for a streamed answer: appends the next bytes to
// `out` and answers true, or answers false to end the stream.
using StreamProducer = std::function<bool(std::string& out)>;

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    StreamProducer stream;        // set: the body is streamed (chunked)
    std::function<void()> ended;  // with stream: called once it is over
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpLimits {
    unsigned maxConnections = 64;
    unsigned idleTimeoutSeconds = 120;   // a keep-alive connection that says nothing
    size_t maxRequestBytes = 32 * 1024;  // request line and headers
};

class HttpServer {
  public:
    explicit HttpServer(HttpHandler handler) : handler_(std::move(handler)) {}
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on an IPv4 or IPv6 address (without brackets) and port (0: a
    // free one). False with `error` set when it cannot.
    bool start(const std::string& address, uint16_t port, const HttpLimits& limits,
               std::string& error);
    // The port listened on.
    uint16_t port() const { return port_; }
    // Closes the listening socket and waits for every connection's thread
    // (their handlers must return: raise the stop signal they watch first).
    void stop();

    // Called by the library's C callbacks.
    const HttpHandler& handler() const { return handler_; }

  private:
    HttpHandler handler_;
    MHD_Daemon* daemon_ = nullptr;
    uint16_t port_ = 0;
};

}  // namespace serve
}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_SERVE_HTTP_SERVER_H
