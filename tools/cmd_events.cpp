// cmd_events.cpp - `dsmcc events`: the stream events of a stream-event
// object (by URL and event names, or by service, tag and event id), one JSON
// line per event.
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "host/event_queue.h"
#include "tools/commands.h"
#include "tools/objects.h"
#include "tools/options.h"
#include "tools/urls.h"

namespace dsmcc_tool {

namespace {

using json = nlohmann::json;

struct EventsArgs {
    CommonArgs common;
    std::vector<std::string> positional;  // URL, then event names
    std::vector<std::string> byId;        // SERVICE TAG EVENTID NAME
    int count = 0;
};

// The service of the run; subscribes (before any event can arrive).
void subscribe(const std::string& url, const std::vector<std::string>& names,
               const std::vector<std::string>& byId, uint16_t sid) {
    if (!byId.empty()) {
        const uint8_t tag = static_cast<uint8_t>(parseNumber(byId[1], "component tag", 0xFF));
        const uint16_t eventId = static_cast<uint16_t>(parseNumber(byId[2], "event id", 0xFFFF));
        dsmcc_xml_stream_event_subscribe(byId[3].c_str(), eventId, sid, tag, nullptr, handleOf(1),
                                         handleOf(1));
        return;
    }
    for (size_t i = 0; i < names.size(); ++i)
        if (dsmcc_stream_event_subscribe(url.c_str(), names[i].c_str(), nullptr, handleOf(i + 1),
                                         handleOf(1)) == 1)
            throw Failure("the library refused the subscription to " + names[i]);
}

void printEvent(const dsmcc_host::Event& e) {
    json j;
    j["name"] = e.name;
    j["status"] = e.status;
    j["data"] = e.data;
    j["text"] = e.text;
    std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

int runEvents(CommonOptions o, std::string url, const std::vector<std::string>& names,
              const std::vector<std::string>& byId, int count) {
    if (byId.empty() && names.empty()) throw Failure("name at least one event (or use --id)");
    if (byId.empty() && url.empty()) throw Failure("give the dvb:// URL of a stream-event object");
    uint16_t sid = 1;
    if (!o.pids.empty() && !byId.empty()) {
        // A PID of stream events only: the made-up stream gets the tag of --id.
        if (o.tag < 0) o.tag = static_cast<int>(parseNumber(byId[1], "component tag", 0xFF));
        if (o.carouselId < 0) o.carouselId = 0;
    }
    if (!o.pids.empty()) prepare(o, url);
    if (!byId.empty()) {
        if (byId.size() != 4) throw Failure("--id takes SERVICE TAG EVENTID NAME");
        sid = static_cast<uint16_t>(parseNumber(byId[0], "service id", 0xFFFF));
    } else if (!url.empty()) {
        sid = serviceIdOfUrl(url);
    }
    Session session(o, sid);
    subscribe(url, names, byId, sid);
    int seen = 0;
    while (count <= 0 || seen < count) {
        dsmcc_host::Event e;
        if (session.next(e) != Session::Next::Event) break;
        if (e.type != DSMCC_EVENT_STREAM_EVENT) continue;
        printEvent(e);
        ++seen;
    }
    if (count > 0 && seen < count)
        throw Failure("incomplete: " + std::to_string(seen) + " of " + std::to_string(count) +
                      " events before " +
                      (session.player().finished() ? "the stream ended" : "the time limit"));
    return 0;
}

int runEventsCommand(EventsArgs& a) {
    std::string url;
    std::vector<std::string> names = a.positional;
    if (a.byId.empty() && !names.empty()) {
        url = names[0];
        names.erase(names.begin());
        checkObjectUrl(url);
    } else if (!a.byId.empty() && !names.empty()) {
        throw Failure("--id takes no URL or further names");
    }
    return runEvents(a.common.options, url, names, a.byId, a.count);
}

}  // namespace

Command addEventsCommand(CLI::App& app) {
    auto args = std::make_shared<EventsArgs>();
    CLI::App* events = app.add_subcommand("events", "Print stream events as JSON lines");
    events->add_option("FILE", args->common.options.file, "Transport-stream file")->required();
    events->add_option("ARGS", args->positional, "URL of a stream-event object, then event names");
    events->add_option("--id", args->byId, "Subscribe by event id: SERVICE TAG EVENTID NAME")
        ->expected(4);
    events->add_option("--count", args->count, "Stop after this many events");
    addCommon(events, args->common, true);
    return {events, [args, events] {
                checkCommon(events, args->common);
                return runEventsCommand(*args);
            }};
}

}  // namespace dsmcc_tool
