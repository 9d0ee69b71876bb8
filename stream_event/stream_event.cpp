// stream_event.cpp - subscription data and the dispatch of stream events to
// the browser (type-9 events through the host's event sink).
#include "stream_event/stream_event.h"

#include <cstdlib>
#include <cstring>

#include "dsmcc/dsmcc.h"
#include "dsmcc/host_sha256.h"

namespace VornaHbbTV {

namespace {

// The event's text is its data as a C string: up to its first zero byte.
std::string asText(const std::string& data) { return std::string(data.c_str()); }

// Two uppercase hexadecimal digits per byte of the whole data (zero bytes
// included: private data is binary), no separators.
std::string hexText(const std::string& data) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * data.size());
    for (unsigned char byte : data) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

// Builds a type-9 record (every string a fresh strdup copy; words this type
// does not use stay zero) and hands it to the host, which now owns it.
void sendStreamEvent(void* listener, const std::string& name, const std::string& data,
                     const std::string& text, const char* status, void* videoId) {
    DsmccEventRecord* record = static_cast<DsmccEventRecord*>(std::calloc(1, sizeof *record));
    if (!record) return;
    record->listener = listener;
    record->name = strdup(name.c_str());
    record->data = strdup(data.c_str());
    record->text = strdup(text.c_str());
    record->status = strdup(status);
    record->videoId = videoId;
    vorna_hbbtv_send_event(DSMCC_EVENT_STREAM_EVENT, record);
}

}  // namespace

VornaStreamEvent::VornaStreamEvent(const char* eventName, void* /*value1*/, void* value2,
                                   void* value3)
    : name(eventName ? eventName : ""),
      listener(value2),
      videoId(value3),
      eventId(0),
      pid(kUnresolvedPid) {}

VornaStreamEvent::~VornaStreamEvent() = default;

bool VornaStreamEvent::match(const char* eventName, void* otherListener) const {
    return eventName && listener == otherListener && name == eventName;
}

bool VornaStreamEvent::setInfo(VornaStreamEventInfo* info, unsigned short newPid) {
    if (!info || !info->name || name != info->name) return false;
    eventId = info->eventId;
    pid = newPid;
    return true;
}

std::vector<unsigned short> VornaStreamEvent::takePidFilters() {
    std::vector<unsigned short> held;
    held.swap(pidFilters);
    return held;
}

void VornaStreamEvent::dispatchEvent(char version, std::string data) {
    if (!listener) return;
    const std::string text = asText(data);

    // The broadcaster repeats a section; only a new version byte or new data
    // is a new event for this subscription.
    // The fingerprint covers every byte, so events that differ only after a
    // zero byte are two events.
    std::string fingerprint;
    {
        SHA256 hasher;
        hasher.input(version);
        for (char byte : data) hasher.input(byte);
        fingerprint = hasher.getResultString();
    }
    if (fingerprint == lastFingerprint) return;
    lastFingerprint = fingerprint;

    sendStreamEvent(listener, name, hexText(data), text, "trigger", videoId);
}

void VornaStreamEvent::dispatchErrorEvent() {
    if (!listener || errorSent) return;
    errorSent = true;
    sendStreamEvent(listener, name, "", "", "error", videoId);
}

}  // namespace VornaHbbTV
