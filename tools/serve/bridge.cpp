// bridge.cpp - requests to carousel objects and stream-event subscriptions.
#include "tools/serve/bridge.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "dsmcc/dsmcc.h"
#include "tools/objects.h"
#include "tools/serve/content_types.h"
#include "tools/serve/html_pages.h"
#include "tools/serve/request_path.h"
#include "tools/serve/shim_resource.h"
#include "tools/serve/stream_event_xml.h"
#include "tools/urls.h"

namespace dsmcc_tool {
namespace serve {

namespace {

// Paths below this prefix belong to the server itself and are never looked up in the carousel by
// handle().
constexpr const char* kPrefix = "/_dsmcc/";

HttpResponse plain(int status, const std::string& text) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-cache"}};
    r.body = text + "\n";
    return r;
}

HttpResponse redirect(int status, const std::string& location) {
    HttpResponse r = plain(status, location);
    r.headers.emplace_back("Location", location);
    return r;
}

// 64-bit FNV-1a, as 16 hex digits: short, stable tags for ETag.
std::string tagOf(const std::string& bytes) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The decoded value of a query argument; false when absent or malformed.
bool queryValue(const HttpRequest& request, const char* name, std::string& out) {
    // When an argument is repeated, the first one counts, even if it is malformed.
    for (const auto& q : request.query)
        if (q.first == name) return percentDecode(q.second, true, out);
    return false;
}

bool queryNumber(const HttpRequest& request, const char* name, uint64_t& out) {
    std::string text;
    // Fifteen digits at most reach 999999999999999, far below the limit of 64 bits, so the loop
    // needs no overflow check. After a false return `out` may hold part of a number and must not
    // be used.
    if (!queryValue(request, name, text) || text.empty() || text.size() > 15) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

std::string lastSegment(const std::string& url) {
    const size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

Bridge::Bridge(BridgeOptions options, OpenTable& opens, EventHub& hub, const Signal& stop)
    : options_(std::move(options)), opens_(opens), hub_(hub), stop_(stop) {}

// Counted from the moment of the call, so each open gets the full timeout. The cast is needed
// because the option is a number of seconds with a fraction.
Clock::time_point Bridge::deadline() const {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(options_.timeout));
}

HttpResponse Bridge::handle(const HttpRequest& request) {
    const std::string& path = request.path;
    // A path without the prefix names a carousel object; the rest of the method deals with the
    // server's own pages.
    if (path.compare(0, std::char_traits<char>::length(kPrefix), kPrefix) != 0)
        return object(request);
    if (path == kShimPath) {
        HttpResponse r;
        r.headers = {{"Content-Type", "text/javascript; charset=utf-8"},
                     {"Cache-Control", "no-cache"}};
        r.body = kHbbtvShim;
        return r;
    }
    const std::string what = path.substr(std::char_traits<char>::length(kPrefix));
    if (what == "events") return events(request);
    if (what == "subscribe") return subscribe(request);
    if (what == "unsubscribe") return unsubscribe(request);
    if (what == "status") return status();
    return plain(404, "no such page of the server");
}

HttpResponse Bridge::object(const HttpRequest& request) {
    if (request.path == "/" && !options_.startPath.empty()) {
        // The initial path may carry a query of its own (kept as it is).
        const size_t query = options_.startPath.find('?');
        // Only the part before the '?' is encoded; the query is added as given. "a b.html?x=1" is
        // thus encoded as "a b.html" and then gets "?x=1" back. Redirecting, rather than serving
        // the page at "/", lets its relative links resolve from its real place.
        return redirect(302, "/" + percentEncode(options_.startPath.substr(0, query), true) +
                                 (query == std::string::npos ? std::string()
                                                             : options_.startPath.substr(query)));
    }
    ObjectRequest target;
    // Zero means the path was resolved into target; otherwise the result is the HTTP status to
    // answer with.
    const int refused = resolveRequestPath(request.path, options_.base, target);
    if (refused) return plain(refused, refused == 400 ? "malformed path" : "no such object");
    const OpenResult r = opens_.open(target.url, deadline(), request.peerFd);
    switch (r.outcome) {
        case OpenResult::Outcome::Acquired:
            break;
        case OpenResult::Outcome::Failed:
            return plain(404, target.url + ": no such object");
        case OpenResult::Outcome::TimedOut:
            return plain(504, target.url + ": did not arrive within the time limit");
        // Both are passing states, so the client is told to try again after a second, unlike the
        // 404 and 504 above.
        case OpenResult::Outcome::Busy:
        case OpenResult::Outcome::Refused: {
            HttpResponse busy = plain(503, "too many requests waiting");
            busy.headers.emplace_back("Retry-After", "1");
            return busy;
        }
        case OpenResult::Outcome::Abandoned:
        case OpenResult::Outcome::Stopped:
            return plain(503, "stopped");
    }
    HttpResponse out;
    const std::string version = options_.version ? options_.version() : std::string();
    if (isDirectoryKind(r.kind)) {
        // Links in a directory's page are relative to its URL, which must
        // end with '/'.
        if (request.path.back() != '/') return redirect(301, request.path + "/");
        out.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        out.body = directoryPage(target.url, splitListing(r.data), !target.isRoot);
    } else if (request.path.back() == '/' && request.path != "/") {
        return plain(404, target.url + ": not a directory");
    } else if (target.isRoot && request.path == "/") {
        // The URL given names a file: it is opened where its own relative
        // links resolve, under its carousel's /dvb/ path.
        return redirect(302, "/dvb/" + percentEncode(target.url.substr(6), true));
    } else if (r.kind == kKindSte) {
        // A stream-event object reads as the names of its events.
        out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        out.body = r.data;
    } else {
        // The type is chosen from the MIME type that came with the object and the last part of its
        // URL. When the choice carries an original type, that goes out in a header of its own.
        const ContentType type = contentTypeFor(r.mimeType, lastSegment(target.url));
        out.headers.emplace_back("Content-Type", type.type);
        if (!type.original.empty()) out.headers.emplace_back("X-Dsmcc-Content-Type", type.original);
        // The shim goes into HTML only; other content is sent byte for byte.
        out.body = type.html ? insertShim(r.data) : r.data;
    }
    out.headers.emplace_back("Cache-Control", "no-cache");
    // The tag covers the object's own data and not the body sent, joined with the version, so a
    // change in either one gives a new ETag.
    out.headers.emplace_back("ETag", "\"" + tagOf(version) + "-" + tagOf(r.data) + "\"");
    out.headers.emplace_back("X-Dsmcc-Version", version);
    out.headers.emplace_back("X-Dsmcc-Url", target.url);
    return out;
}

HttpResponse Bridge::events(const HttpRequest& request) {
    // The stream function below holds this shared pointer, so the client object lasts as long as
    // the response may still use it.
    std::shared_ptr<EventClient> client = hub_.connect();
    const int peerFd = request.peerFd;
    // The function runs after this method has returned, so it takes copies and a pointer to the
    // stop signal instead of the request, which may be gone by then. The signal and the hub must
    // outlive the response.
    const Signal* stop = &stop_;
    const double keepAlive = options_.keepAlive;
    HttpResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    r.stream = [client, peerFd, stop, keepAlive](std::string& out) {
        for (;;) {
            // The queue is looked at before each wait, so events that are already there go out
            // without delay. A wake-up that finds nothing just leads to another wait.
            out = client->take();
            if (!out.empty()) return true;
            const WaitResult w =
                waitFor(client->signal(), peerFd, stop,
                        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(keepAlive)));
            if (w == WaitResult::TimedOut) {
                // A line that starts with a colon is a comment in an event stream: the browser
                // ignores it, but it puts traffic on an idle connection.
                out = ": keep-alive\n\n";
                return true;
            }
            // Only a signal leads back to the queue; any other result ends the stream by returning
            // false.
            if (w != WaitResult::Signalled) return false;
        }
    };
    EventHub* hub = &hub_;
    const uint64_t id = client->id();
    // Works by id and captures no reference to the request or the client object.
    r.ended = [hub, id] { hub->disconnect(id); };
    return r;
}

HttpResponse Bridge::subscribe(const HttpRequest& request) {
    uint64_t client = 0, listener = 0;
    std::string url, name;
    // An empty url is refused here, while an empty name goes on and has to match an event.
    if (!queryNumber(request, "client", client) || !queryNumber(request, "listener", listener) ||
        !queryValue(request, "url", url) || !queryValue(request, "name", name) || url.empty())
        return plain(400, "subscribe takes client, listener, url and name");
    if (subscribeTo(client, listener, url, name, request.peerFd)) return plain(200, "subscribed");
    // The hub is told about the failure as well, besides the 404 that answers this request.
    hub_.fail(client, listener, name);
    return plain(404, "no such stream-event object or event");
}

bool Bridge::subscribeTo(uint64_t client, uint64_t listener, const std::string& target,
                         const std::string& name, int peerFd) {
    std::string url;
    if (strncasecmp(target.c_str(), "dvb://", 6) == 0) {
        try {
            url = checkObjectUrl(target);
        } catch (const Failure&) {
            return false;
        }
    } else {
        ObjectRequest object;
        if (resolveRequestPath(target, options_.base, object) != 0) return false;
        url = object.url;
    }
    const OpenResult r = opens_.open(url, deadline(), peerFd);
    if (r.outcome != OpenResult::Outcome::Acquired) return false;
    // Derived from the client alone, so all subscriptions of one client carry the same value to
    // the library.
    void* const videoId = EventHub::videoIdOf(client);
    if (r.kind == kKindSte) {
        const std::vector<std::string> names = splitListing(r.data);
        // The object's data lists its event names, so an unknown name is refused before the hub or
        // the library is involved.
        if (std::find(names.begin(), names.end(), name) == names.end()) return false;
        // The hub comes first because the library call needs its value as private data. Zero means
        // that nothing was added, so there is nothing to undo.
        const uintptr_t value = hub_.add(client, listener, name);
        if (value == 0) return false;
        if (dsmcc_stream_event_subscribe(url.c_str(), name.c_str(), nullptr,
                                         reinterpret_cast<void*>(value), videoId) == 1) {
            // A result of 1 is taken as a refusal, and the entry just added is removed so that it
            // is not left behind without a subscription.
            hub_.remove(client, listener);
            return false;
        }
        return true;
    }
    // Apart from stream-event objects only a file can describe events, as XML; a directory, for
    // one, ends here.
    if (r.kind != kKindFil) return false;
    std::vector<XmlStreamEvent> described;
    if (!readStreamEventXml(r.data, described)) return false;
    for (const XmlStreamEvent& e : described) {
        // The first entry with the name is used; a later one with the same name is not looked at.
        if (e.name != name) continue;
        const uintptr_t value = hub_.add(client, listener, name);
        if (value == 0) return false;
        // This form of subscription goes by the event id and component tag from the XML, and takes
        // the service from the URL the XML was read from.
        dsmcc_xml_stream_event_subscribe(name.c_str(), e.eventId, serviceIdOfUrl(url),
                                         e.componentTag, nullptr, reinterpret_cast<void*>(value),
                                         videoId);
        return true;
    }
    return false;
}

HttpResponse Bridge::unsubscribe(const HttpRequest& request) {
    uint64_t client = 0, listener = 0;
    if (!queryNumber(request, "client", client) || !queryNumber(request, "listener", listener))
        return plain(400, "unsubscribe takes client and listener");
    // Client and listener together name a subscription; a pair the hub does not know gets a 404.
    if (!hub_.remove(client, listener)) return plain(404, "no such subscription");
    return plain(200, "unsubscribed");
}

HttpResponse Bridge::status() {
    nlohmann::json j;
    j["open_handles"] = opens_.openHandles();
    j["abandoned_requests"] = opens_.abandoned();
    j["event_streams"] = hub_.clients();
    j["subscriptions"] = hub_.subscriptions();
    j["version"] = options_.version ? options_.version() : std::string();
    j["base"] = options_.base;
    j["start_path"] = options_.startPath;
    HttpResponse r;
    r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
    // By default dump() throws on text that is not valid UTF-8, which a version or path could
    // contain; with replace, such bytes become the replacement character and the page still comes
    // out, on one line.
    r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return r;
}

}  // namespace serve
}  // namespace dsmcc_tool
