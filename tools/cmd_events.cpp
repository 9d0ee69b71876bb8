// cmd_events.cpp - `dsmcc events`: the stream events of a stream-event
// object (by URL and event names, or by service, tag and event id), one JSON
// line per event with where in the input its section came.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/event_queue.h"
#include "tools/carousel_watch.h"
#include "tools/commands.h"
#include "tools/objects.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/urls.h"

namespace dsmcc_tool {

namespace {

using json = nlohmann::json;

struct EventsArgs {
    CommonArgs common;
    std::vector<std::string> positional;  // URL, then event names
    std::vector<std::string> byId;        // SERVICE TAG EVENTID NAME, repeated
    std::string count;
    bool all = false;  // --all: every stream event of the --pid
};

// Version of the layout of the event lines (docs/tool-json.md).
constexpr int kEventsSchemaVersion = 1;

// One --id: SERVICE TAG EVENTID NAME.
struct ById {
    uint16_t serviceId = 0;
    uint8_t tag = 0;
    uint16_t eventId = 0;
    std::string name;
};

std::vector<ById> readById(const std::vector<std::string>& args) {
    if (args.size() % 4 != 0) throw UsageError("--id takes SERVICE TAG EVENTID NAME");
    std::vector<ById> out;
    for (size_t i = 0; i < args.size(); i += 4) {
        ById b;
        b.serviceId = static_cast<uint16_t>(parseNumber(args[i], "service id", 0xFFFF));
        b.tag = static_cast<uint8_t>(parseNumber(args[i + 1], "component tag", 0xFF));
        b.eventId = static_cast<uint16_t>(parseNumber(args[i + 2], "event id", 0xFFFF));
        b.name = args[i + 3];
        out.push_back(b);
    }
    return out;
}

std::string upperHex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// Prints events as they come; the marker before each stream descriptor
// section says which section the events after it came from.
class EventPrinter {
  public:
    void onMarker(const dsmcc_host::Event& marker) {
        haveSection_ = readStreamEventSection(reinterpret_cast<const uint8_t*>(marker.data.data()),
                                              marker.data.size(), section_);
        section_.packet = std::strtoull(marker.text.c_str(), nullptr, 10);
        section_.pid = static_cast<uint16_t>(std::strtoul(marker.name.c_str(), nullptr, 10));
        seconds_ =
            marker.status.empty() ? json() : json(std::strtod(marker.status.c_str(), nullptr));
    }
    // --all: the events of the last marker's section that differ from what
    // the same event id last carried on its PID (version byte or data), as
    // a subscriber to each would see them; the count written.
    size_t printAll(std::chrono::steady_clock::time_point deadline, size_t most) {
        if (!haveSection_) return 0;
        size_t written = 0;
        for (const StreamEventDescriptor& d : section_.events) {
            if (written >= most) break;
            auto& last = last_[{section_.pid, d.eventId}];
            const std::pair<int, std::string> now{section_.versionByte, d.privateData};
            if (last == now) continue;
            last = now;
            json j;
            j["schema_version"] = kEventsSchemaVersion;
            j["name"] = json();
            j["status"] = "trigger";
            j["data"] = upperHex(d.privateData);
            j["text"] = d.privateData;
            j["pid"] = section_.pid;
            j["event_id"] = d.eventId;
            j["version_byte"] = section_.versionByte;
            j["packet"] = section_.packet;
            j["time_s"] = seconds_;
            if (!writeStdout(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                             deadline))
                throw Incomplete("standard output took no more before the time limit");
            ++written;
        }
        return written;
    }
    // False when standard output took no more before the deadline.
    bool print(const dsmcc_host::Event& e, std::chrono::steady_clock::time_point deadline) const {
        json j;
        j["schema_version"] = kEventsSchemaVersion;
        j["name"] = e.name;
        j["status"] = e.status;
        j["data"] = e.data;
        j["text"] = e.text;
        if (haveSection_) {
            j["pid"] = section_.pid;
            j["event_id"] = eventId(e);
            j["version_byte"] = section_.versionByte;
            j["packet"] = section_.packet;
            j["time_s"] = seconds_;
        }
        return writeStdout(j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", deadline);
    }

  private:
    // The descriptor of the section whose private data the event carries.
    json eventId(const dsmcc_host::Event& e) const {
        for (const StreamEventDescriptor& d : section_.events)
            if (strcasecmp(upperHex(d.privateData).c_str(), e.data.c_str()) == 0) return d.eventId;
        return section_.events.empty() ? json() : json(section_.events.front().eventId);
    }
    bool haveSection_ = false;
    StreamEventSection section_;
    json seconds_;
    std::map<std::pair<uint16_t, uint16_t>, std::pair<int, std::string>> last_;
};

// The object at url must be a stream-event object with every name.
void checkEventObject(const Session& session, const dsmcc_host::Event& e, const std::string& url,
                      const std::vector<std::string>& names) {
    if (e.type == DSMCC_EVENT_OBJECT_FAILED)
        throw NotFound(url + ": " + notFoundReason(session, url));
    if (kindOf(e.handle) != kKindSte) throw NotFound(url + ": not a stream-event object");
    std::string listing;
    readData(e.handle, listing);
    const std::vector<std::string> has = splitListing(listing);
    for (const std::string& name : names)
        if (std::find(has.begin(), has.end(), name) == has.end())
            throw NotFound(url + ": no event named '" + name + "' (it has: " + listing + ")");
}

uint16_t prepareSession(CommonOptions& o, std::string& url, const std::vector<ById>& byId) {
    if (!o.pids.empty() && !byId.empty()) {
        // A PID of stream events only: the made-up stream gets the tag of --id.
        if (o.tag < 0) o.tag = byId[0].tag;
        if (o.carouselId < 0) o.carouselId = 0;
    }
    if (!o.pids.empty()) prepare(o, url);
    if (!byId.empty()) return byId[0].serviceId;
    return url.empty() ? 1 : serviceIdOfUrl(url);
}

// --all: the library follows the --pid through a subscription by the
// made-up stream's tag, and the sections it is handed are read here, every
// stream_event_descriptor of them, whatever its event id.
int runAllEvents(CommonOptions o, unsigned long count) {
    if (o.pids.empty())
        throw UsageError("--all needs --pid PID (the PID of the stream-event sections)");
    o.markStreamEvents = true;
    std::string url;
    const ById follow{1, static_cast<uint8_t>(o.tag >= 0 ? o.tag : 0), 0, "all"};
    const uint16_t sid = prepareSession(o, url, {follow});
    Session session(o, sid);
    dsmcc_xml_stream_event_subscribe(follow.name.c_str(), follow.eventId, sid, follow.tag, nullptr,
                                     handleOf(1), handleOf(1));
    EventPrinter printer;
    unsigned long seen = 0;
    Session::Next n = Session::Next::Event;
    while (count == 0 || seen < count) {
        dsmcc_host::Event e;
        n = session.next(e);
        if (n != Session::Next::Event) break;
        if (e.type != kStreamSectionMarker) continue;
        printer.onMarker(e);
        seen += printer.printAll(session.deadline(), count ? count - seen : ~size_t(0));
        session.progressLine().count("events written", seen);
    }
    if (n == Session::Next::Interrupted) {
        failIfSignalled();
        throw Failure("interrupted");
    }
    if (count > 0 && seen < count)
        throw Incomplete(std::to_string(seen) + " of " + std::to_string(count) + " events before " +
                         (n == Session::Next::Ended ? "the input ended" : "the time limit"));
    return 0;
}

int runEvents(CommonOptions o, std::string url, const std::vector<std::string>& names,
              const std::vector<ById>& byId, unsigned long count) {
    if (byId.empty() && names.empty()) throw UsageError("name at least one event (or use --id)");
    if (byId.empty() && url.empty())
        throw UsageError("give the dvb:// URL of a stream-event object");
    o.markStreamEvents = true;
    o.holdAtEnd = byId.empty();  // the URL form may play the file again (below)
    const uint16_t sid = prepareSession(o, url, byId);
    Session session(o, sid);
    for (const ById& b : byId)
        dsmcc_xml_stream_event_subscribe(b.name.c_str(), b.eventId, b.serviceId, b.tag, nullptr,
                                         handleOf(1), handleOf(1));
    for (size_t i = 0; i < names.size(); ++i)
        if (dsmcc_stream_event_subscribe(url.c_str(), names[i].c_str(), nullptr, handleOf(i + 1),
                                         handleOf(1)) == 1)
            throw Failure("the library refused the subscription to " + names[i]);
    // As the file plays again from its start, the subscriptions begin
    // afresh: the object's module is at hand, and an event that went by
    // before the replay does not hide the same one after it.
    session.setReplayHandler([&url, &names] {
        for (size_t i = 0; i < names.size(); ++i) {
            dsmcc_stream_event_unsubscribe(names[i].c_str(), handleOf(i + 1));
            dsmcc_stream_event_subscribe(url.c_str(), names[i].c_str(), nullptr, handleOf(i + 1),
                                         handleOf(1));
        }
    });
    // The object itself, to hold the names against what it has.
    void* const check = handleOf(0x10000);
    bool checked = byId.empty() ? dsmcc_get_file(url.c_str(), check) == 1 : true;
    EventPrinter printer;
    unsigned long seen = 0;
    // A file by URL: once the object resolved, the file is played again from
    // its start, so that the events that went by before are not missed; what
    // comes before the replay begins is passed over.
    bool replaying = false;
    Session::Next n = Session::Next::Event;
    while (count == 0 || seen < count) {
        dsmcc_host::Event e;
        n = session.next(e);
        if (n != Session::Next::Event) break;
        if (e.type == kReplayMarker) replaying = false;
        if (replaying) continue;
        if (e.type == kStreamSectionMarker) printer.onMarker(e);
        if (!checked && e.handle == check &&
            (e.type == DSMCC_EVENT_OBJECT_ACQUIRED || e.type == DSMCC_EVENT_OBJECT_FAILED)) {
            checkEventObject(session, e, url, names);
            checked = true;
            replaying = !o.loop && session.replayFromStart();
            continue;
        }
        if (e.type != DSMCC_EVENT_STREAM_EVENT) continue;
        if (!printer.print(e, session.deadline()))
            throw Incomplete("standard output took no more before the time limit (" +
                             std::to_string(seen) + " events written)");
        ++seen;
        session.progressLine().count("events written", seen);
    }
    if (n == Session::Next::Interrupted) {
        failIfSignalled();
        throw Failure("interrupted");
    }
    if (!checked) throw Incomplete(url + " did not arrive" + missingModulesText(session));
    if (seen == 0 && !byId.empty()) {
        // Nothing matched: a tag the service does not have is no such
        // stream; anything else is said, and is no failure.
        for (const ById& b : byId) {
            const std::string why =
                b.serviceId == sid ? session.missingTagText(b.tag) : std::string();
            if (!why.empty()) throw NotFound(why);
        }
        for (const ById& b : byId)
            std::fprintf(stderr,
                         "warning: no stream event of service 0x%04x, tag 0x%02x, event id %u "
                         "went by\n",
                         b.serviceId, b.tag, b.eventId);
    }
    if (count > 0 && seen < count)
        throw Incomplete(std::to_string(seen) + " of " + std::to_string(count) + " events before " +
                         (n == Session::Next::Ended ? "the input ended" : "the time limit"));
    return 0;
}

int runEventsCommand(EventsArgs& a) {
    std::string url;
    std::vector<std::string> names = a.positional;
    const std::vector<ById> byId = readById(a.byId);
    if (byId.empty() && !names.empty()) {
        url = checkObjectUrl(names[0]);
        names.erase(names.begin());
    } else if (!byId.empty() && !names.empty()) {
        throw UsageError("--id takes no URL or further names");
    }
    const unsigned long count = a.count.empty() ? 0 : parseNumber(a.count, "--count", 0x7FFFFFFF);
    if (a.all) {
        if (!a.positional.empty() || !byId.empty())
            throw UsageError("--all takes no URL, names or --id");
        return runAllEvents(a.common.options, count);
    }
    return runEvents(a.common.options, url, names, byId, count);
}

}  // namespace

Command addEventsCommand(CLI::App& app) {
    auto args = std::make_shared<EventsArgs>();
    CLI::App* events = app.add_subcommand(
        "events", "Print stream events as JSON lines (with pid, event_id, version_byte, packet)");
    addFileArgument(events, args->common.options.file);
    events->add_option("ARGS", args->positional, "URL of a stream-event object, then event names");
    events
        ->add_option("--id", args->byId,
                     "Subscribe by event id: SERVICE TAG EVENTID NAME (may be repeated)")
        ->option_text("SERVICE TAG EVENTID NAME")
        ->expected(4)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    events->add_option("--count", args->count, "Stop after this many events")->type_name("NUMBER");
    events->add_flag("--all", args->all,
                     "Every stream event on the --pid, whatever its event id (one line each time "
                     "an event id carries another version byte or data), with no subscription");
    addCommon(events, args->common, true, kPlaysOnce);
    return {events, [args, events] {
                checkCommon(events, args->common);
                return runEventsCommand(*args);
            }};
}

}  // namespace dsmcc_tool
