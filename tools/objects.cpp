// objects.cpp - carousel objects through the browser interface.
#include "tools/objects.h"

#include "host/event_queue.h"

namespace dsmcc_tool {

bool openAndWait(Session& session, const std::string& url, void* handle) {
    if (dsmcc_get_file(url.c_str(), handle) == 1) throw Failure("the library refused " + url);
    for (;;) {
        dsmcc_host::Event e;
        switch (session.next(e)) {
            case Session::Next::Event:
                if (e.handle != handle) break;
                if (e.type == DSMCC_EVENT_OBJECT_ACQUIRED) return true;
                if (e.type == DSMCC_EVENT_OBJECT_FAILED) return false;
                break;
            case Session::Next::Ended:
                throw Failure("incomplete: the stream ended before " + url +
                              " arrived (try --loop)");
            case Session::Next::TimedOut:
                throw Failure("incomplete: " + url + " did not arrive within the time limit");
        }
    }
}

unsigned long kindOf(void* handle) {
    unsigned long kind = 0;
    if (dsmcc_get_object_kind(handle, &kind) != 0) return 0;
    return kind;
}

bool readData(void* handle, std::string& out) {
    void* data = nullptr;
    int length = 0;
    if (dsmcc_read(handle, &data, &length) != 0) return false;
    out.assign(data ? static_cast<const char*>(data) : "",
               data && length > 0 ? static_cast<size_t>(length) : 0);
    return true;
}

std::vector<std::string> splitListing(const std::string& listing) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t comma = listing.find(',', start);
        names.push_back(listing.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

}  // namespace dsmcc_tool
