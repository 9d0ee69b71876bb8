// http_server.cpp - libmicrohttpd in thread-per-connection mode.
#include "tools/serve/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "tools/serve/microhttpd_library.h"

namespace dsmcc_tool {
namespace serve {

namespace {

// The marker a request's first call leaves, so the second one answers.
int g_requestSeen;

// Paths and query values reach the handler as they were sent: it decodes
// them itself, where an escaped NUL byte or '/' can still be seen. (A raw NUL
// byte in the request line ends the path as libmicrohttpd hands it over:
// what comes before it is checked as any path is.)
size_t keepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

MHD_Result collectQuery(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
    // A vector of pairs keeps the order and any repeated keys. A key sent without a value arrives
    // as null and is stored as "".
    out->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* out = static_cast<std::map<std::string, std::string>*>(cls);
    std::string name = key ? key : "";
    // HttpRequest::header lowers the name it looks up in the same way; the two must stay in step
    // or lookups miss. When a header is repeated, the last value wins.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*out)[name] = value ? value : "";
    return MHD_YES;
}

// State of one streamed answer, owned by its library response once that is created: pending holds
// the producer's latest text, and offset tells how much of it has been handed over.
struct Stream {
    StreamProducer produce;
    std::function<void()> ended;
    std::string pending;
    size_t offset = 0;
};

ssize_t readStream(void* cls, uint64_t, char* buf, size_t max) {
    Stream& s = *static_cast<Stream*>(cls);
    // Asks the producer again only when all pending text has gone out, and keeps asking while it
    // returns true without adding any. A producer that waits therefore holds up just this
    // connection's thread.
    while (s.offset == s.pending.size()) {
        s.pending.clear();
        s.offset = 0;
        if (!s.produce(s.pending)) return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Text larger than the buffer goes out over several calls: 40000 bytes with a max of 16384
    // leave as 16384, 16384 and 7232.
    const size_t n = std::min(max, s.pending.size() - s.offset);
    std::memcpy(buf, s.pending.data() + s.offset, n);
    s.offset += n;
    return static_cast<ssize_t>(n);
}

// Run by the library when it frees the response, however the connection ended, so this is where
// the page's side is told and the Stream deleted.
void endStream(void* cls) {
    Stream* s = static_cast<Stream*>(cls);
    if (s->ended) s->ended();
    delete s;
}

MHD_Result queue(MHD_Connection* connection, HttpResponse& r) {
    MHD_Response* response = nullptr;
    if (r.stream) {
        // The producer and its end callback are moved out of r, so r cannot be queued a second
        // time.
        auto* s = new Stream{std::move(r.stream), std::move(r.ended), {}, 0};
        response = microhttpd().createResponseFromCallback(MHD_SIZE_UNKNOWN, 16 * 1024, readStream,
                                                           s, endStream);
        if (!response) {
            // Without a response the library never took over the Stream, so it is ended here;
            // otherwise ended would not run and the Stream would leak.
            endStream(s);
            return MHD_NO;
        }
    } else {
        // The library copies the body because r belongs to the caller and may be gone before the
        // bytes are sent.
        response = microhttpd().createResponseFromBuffer(r.body.size(), r.body.data(),
                                                         MHD_RESPMEM_MUST_COPY);
        if (!response) return MHD_NO;
    }
    for (const auto& h : r.headers)
        microhttpd().addResponseHeader(response, h.first.c_str(), h.second.c_str());
    const MHD_Result result =
        microhttpd().queueResponse(connection, static_cast<unsigned int>(r.status), response);
    // Gives up only this function's reference: a queued response lives until it has been sent. If
    // queueing failed, this was the last one, and a stream is ended here.
    microhttpd().destroyResponse(response);
    return result;
}

// Called by the library several times for one request, on the connection's own thread, so the
// server's handler can run for several connections at once.
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char*, size_t* uploadSize, void** context) {
    const HttpServer& server = *static_cast<const HttpServer*>(cls);
    const bool allowed = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                         std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    // Refused at the first call, before the handler is involved.
    if (!allowed) {
        HttpResponse r;
        r.status = MHD_HTTP_METHOD_NOT_ALLOWED;
        r.headers = {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain"}};
        r.body = "only GET and HEAD\n";
        return queue(connection, r);
    }
    // The first call comes when only the headers have been read; returning without a response lets
    // the library go on to the body, if there is one.
    if (*context == nullptr) {
        *context = &g_requestSeen;
        return MHD_YES;
    }
    // Setting the size to zero tells the library the bytes were consumed. It calls again, and the
    // call with nothing left goes on to the answer.
    if (*uploadSize != 0) {  // a body on a GET: read and dropped
        *uploadSize = 0;
        return MHD_YES;
    }
    HttpRequest request;
    request.method = method;
    request.path = url ? url : "";
    microhttpd().getConnectionValues(connection, MHD_GET_ARGUMENT_KIND, collectQuery,
                                     &request.query);
    microhttpd().getConnectionValues(connection, MHD_HEADER_KIND, collectHeader, &request.headers);
    const MHD_ConnectionInfo* info =
        microhttpd().getConnectionInfo(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    request.peerFd = info ? info->connect_fd : -1;
    HttpResponse response;
    try {
        response = server.handler()(request);
    } catch (const std::exception&) {
        response = HttpResponse();
        response.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
        response.headers = {{"Content-Type", "text/plain"}};
        response.body = "internal error\n";
    }
    return queue(connection, response);
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(key);
    // A missing header and one with an empty value look the same to the caller.
    return it == headers.end() ? std::string() : it->second;
}

// The connection threads use this object through the pointer given to startDaemon, so they have to
// end before its members go.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const std::string& address, uint16_t port, const HttpLimits& limits,
                       std::string& error) {
    // Has to come first: every later call goes through the function table that microhttpd() gives.
    if (!loadMicrohttpd(error)) return false;
    sockaddr_in addr4{};
    sockaddr_in6 addr6{};
    sockaddr* addr = nullptr;
    unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
    // Only numeric addresses are taken, IPv4 tried before IPv6; a host name such as "localhost"
    // matches neither and is reported as an error.
    if (::inet_pton(AF_INET, address.c_str(), &addr4.sin_addr) == 1) {
        addr4.sin_family = AF_INET;
        addr4.sin_port = htons(port);
        addr = reinterpret_cast<sockaddr*>(&addr4);
    } else if (::inet_pton(AF_INET6, address.c_str(), &addr6.sin6_addr) == 1) {
        addr6.sin6_family = AF_INET6;
        addr6.sin6_port = htons(port);
        addr = reinterpret_cast<sockaddr*>(&addr6);
        flags |= MHD_USE_IPv6;
    } else {
        error = "not an IPv4 or IPv6 address: " + address;
        return false;
    }
    // The options are variadic, so the compiler checks neither their types nor their count. The
    // null after keepEscapes is that callback's own argument, not the end of the list. The socket
    // address decides what is bound, including the port.
    daemon_ = microhttpd().startDaemon(
        flags, port, nullptr, nullptr, onRequest, this, MHD_OPTION_SOCK_ADDR, addr,
        MHD_OPTION_CONNECTION_LIMIT, limits.maxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
        limits.idleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.maxRequestBytes,
        MHD_OPTION_UNESCAPE_CALLBACK, keepEscapes, nullptr, MHD_OPTION_END);
    if (!daemon_) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                std::strerror(errno);
        return false;
    }
    // With port 0 the system picks a free port, so the real one is asked for; the requested number
    // stands in if the library cannot tell.
    const MHD_DaemonInfo* info = microhttpd().getDaemonInfo(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info ? info->port : port;
    return true;
}

void HttpServer::stop() {
    // Waits for the connection threads, so a handler or stream producer that is still blocked
    // delays the return.
    if (daemon_) microhttpd().stopDaemon(daemon_);
    // Makes a second stop, such as the destructor's after an explicit one, do nothing.
    daemon_ = nullptr;
}

}  // namespace serve
}  // namespace dsmcc_tool
