// recording_host.cpp - the recording DVB layer and event sink.
#include "tests/support/recording_host.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "dsmcc/dsmcc.h"

namespace dsmcc_test {

namespace {

std::mutex& hostMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<DvbCallRecord>& callLog() {
    static std::vector<DvbCallRecord> log;
    return log;
}

std::vector<RecordedEvent>& eventLog() {
    static std::vector<RecordedEvent> log;
    return log;
}

int record(DvbCall call, unsigned short value) {
    std::lock_guard<std::mutex> lock(hostMutex());
    callLog().push_back({call, value});
    return 0;
}

}  // namespace

std::vector<DvbCallRecord> dvbCalls() {
    std::lock_guard<std::mutex> lock(hostMutex());
    return callLog();
}

size_t countDvbCalls(DvbCall call, std::optional<unsigned short> value) {
    std::lock_guard<std::mutex> lock(hostMutex());
    size_t n = 0;
    for (const DvbCallRecord& r : callLog()) {
        if (r.call == call && (!value || r.value == *value)) ++n;
    }
    return n;
}

std::set<unsigned short> filteredPids() {
    std::lock_guard<std::mutex> lock(hostMutex());
    std::set<unsigned short> pids;
    for (const DvbCallRecord& r : callLog()) {
        if (r.call == DvbCall::StartFilter) pids.insert(r.value);
        if (r.call == DvbCall::StopFilter) pids.erase(r.value);
    }
    return pids;
}

std::set<unsigned short> requestedServices() {
    std::lock_guard<std::mutex> lock(hostMutex());
    std::set<unsigned short> services;
    for (const DvbCallRecord& r : callLog()) {
        if (r.call == DvbCall::StartPmtRequest) services.insert(r.value);
        if (r.call == DvbCall::StopPmtRequest) services.erase(r.value);
    }
    return services;
}

std::string describe(const DvbCallRecord& r) {
    const char* names[] = {"init",        "shutdown",          "start_filter",
                           "stop_filter", "start_pmt_request", "stop_pmt_request"};
    char text[64];
    std::snprintf(text, sizeof text, "%s(0x%04x)", names[static_cast<int>(r.call)], r.value);
    return text;
}

std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(hostMutex());
    return eventLog();
}

std::vector<RecordedEvent> eventsOfType(int type) {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events()) {
        if (e.type == type) out.push_back(e);
    }
    return out;
}

std::vector<RecordedEvent> objectEventsFor(void* handle) {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events()) {
        if ((e.type == DSMCC_EVENT_OBJECT_ACQUIRED || e.type == DSMCC_EVENT_OBJECT_FAILED) &&
            e.handle == handle)
            out.push_back(e);
    }
    return out;
}

void resetHost() {
    std::lock_guard<std::mutex> lock(hostMutex());
    callLog().clear();
    eventLog().clear();
}

}  // namespace dsmcc_test

using dsmcc_test::DvbCall;

extern "C" {

int dvb_init(void) { return dsmcc_test::record(DvbCall::Init, 0); }
int dvb_shutdown(void) { return dsmcc_test::record(DvbCall::Shutdown, 0); }
int dvb_start_filter_pid(unsigned short pid) {
    return dsmcc_test::record(DvbCall::StartFilter, pid);
}
int dvb_stop_filter_pid(unsigned short pid) { return dsmcc_test::record(DvbCall::StopFilter, pid); }
int dvb_start_pmt_request(unsigned short serviceId) {
    return dsmcc_test::record(DvbCall::StartPmtRequest, serviceId);
}
int dvb_stop_pmt_request(unsigned short serviceId) {
    return dsmcc_test::record(DvbCall::StopPmtRequest, serviceId);
}

int vorna_hbbtv_send_event(int type, void* payload) {
    dsmcc_test::RecordedEvent event;
    event.type = type;
    auto* record = static_cast<DsmccEventRecord*>(payload);
    if (record) {
        event.handle = record->handle;
        if (type == DSMCC_EVENT_STREAM_EVENT) {
            event.listener = record->listener;
            event.videoId = record->videoId;
            if (record->name) event.name = record->name;
            if (record->data) event.data = record->data;
            if (record->text) event.text = record->text;
            if (record->status) event.status = record->status;
            event.unusedWordsZero = record->handle == nullptr;
            free(record->name);
            free(record->data);
            free(record->text);
            free(record->status);
        } else {
            event.unusedWordsZero = record->listener == nullptr && record->name == nullptr &&
                                    record->data == nullptr && record->text == nullptr &&
                                    record->status == nullptr && record->videoId == nullptr;
        }
        free(record);
    }
    std::lock_guard<std::mutex> lock(dsmcc_test::hostMutex());
    dsmcc_test::eventLog().push_back(event);
    return 0;
}

}  // extern "C"
