// objects.cpp - carousel objects through the browser interface.
#include "tools/objects.h"

#include "host/event_queue.h"
#include "tools/urls.h"

namespace dsmcc_tool {

// The handle ties the events to this request, so it must differ from that of any other request
// still under way.
bool openAndWait(Session& session, const std::string& url, void* handle) {
    if (dsmcc_get_file(url.c_str(), handle) == 1) throw Failure("the library refused " + url);
    for (;;) {
        dsmcc_host::Event e;
        switch (session.next(e)) {
            case Session::Next::Event:
                // This break leaves only the switch. Events of other handles, and other types for
                // this one, are passed over and the wait goes on.
                if (e.handle != handle) break;
                if (e.type == DSMCC_EVENT_OBJECT_ACQUIRED) return true;
                if (e.type == DSMCC_EVENT_OBJECT_FAILED) return false;
                break;
            case Session::Next::Ended:
                throw Incomplete(url + " did not arrive when the input ended after " +
                                 session.passesText() + missingModulesText(session));
            case Session::Next::TimedOut:
                throw Incomplete(url + " did not arrive within the time limit" +
                                 missingModulesText(session));
            case Session::Next::Interrupted:
                // The throw below it covers the case where this call returns, so an interruption
                // always ends the wait.
                failIfSignalled();
                throw Failure("interrupted");
        }
    }
}

std::string missingModulesText(const Session& session) { return session.shortfallText(); }

// The reasons are tried from the most specific to the most general, and the first that applies is
// the answer.
std::string notFoundReason(const Session& session, const std::string& url) {
    const std::string tag = session.missingTagText(tagOfUrl(url));
    if (!tag.empty()) return tag;
    unsigned long held = 0, refused = 0;
    if (dsmcc_get_memory_use(&held, &refused) == 0 && refused > 0)
        return "refused: its module is over --memory-budget (" + std::to_string(refused) +
               " module acquisitions refused)";
    return "no such object";
}

// The key goes in with its length, so zero bytes in it survive. It comes last because it may
// itself hold a '/', while the two decimal numbers cannot; equal strings thus mean equal triples.
// On failure id is left untouched.
bool objectIdentity(void* handle, std::string& id) {
    unsigned long carouselId = 0, moduleId = 0;
    unsigned char key[DSMCC_OBJECT_KEY_MAX];
    unsigned int keyLength = 0;
    if (dsmcc_get_object_id(handle, &carouselId, &moduleId, key, &keyLength) != 0) return false;
    if (keyLength > sizeof key) keyLength = sizeof key;
    id = std::to_string(carouselId) + "/" + std::to_string(moduleId) + "/" +
         std::string(reinterpret_cast<const char*>(key), keyLength);
    return true;
}

unsigned long kindOf(void* handle) {
    unsigned long kind = 0;
    if (dsmcc_get_object_kind(handle, &kind) != 0) return 0;
    return kind;
}

// An object with no bytes is a success with an empty string; only a failed dsmcc_read answers
// false, and then out keeps its old content. The bytes are copied into out.
bool readData(void* handle, std::string& out) {
    void* data = nullptr;
    int length = 0;
    if (dsmcc_read(handle, &data, &length) != 0) return false;
    out.assign(data ? static_cast<const char*>(data) : "",
               data && length > 0 ? static_cast<size_t>(length) : 0);
    return true;
}

// "a,b" gives two names, and an empty listing gives one empty name, so the result is never an
// empty vector.
std::vector<std::string> splitListing(const std::string& listing) {
    std::vector<std::string> names;
    size_t start = 0;
    for (;;) {
        size_t comma = listing.find(',', start);
        // For the last name comma is npos; the count is then larger than what remains, and substr
        // stops at the end.
        names.push_back(listing.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

}  // namespace dsmcc_tool
