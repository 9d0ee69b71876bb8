// session.cpp - the library over a file, driven through its C interface.
#include "tools/session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "dsmcc/dsmcc.h"

namespace dsmcc_tool {

using dsmcc_host::EventQueue;

unsigned long parseNumber(const std::string& text, const char* what, unsigned long max) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        throw Failure(std::string("bad ") + what + ": '" + text + "'");
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno || !end || *end || v > max)
        throw Failure(std::string("bad ") + what + ": '" + text + "'");
    return v;
}

Session::Session(const CommonOptions& options, uint16_t syntheticServiceId)
    : options_(options), syntheticServiceId_(syntheticServiceId) {
    dsmcc_host::PlayerOptions po;
    po.file = options_.file;
    po.loop = options_.loop;
    po.bitRate = options_.rate;
    po.syntheticServiceId = syntheticServiceId_;
    for (size_t i = 0; i < options_.pids.size(); ++i) {
        const std::string& pidArg = options_.pids[i];
        dsmcc_host::SyntheticStream s;
        size_t colon = pidArg.find(':');
        s.pid = static_cast<uint16_t>(parseNumber(pidArg.substr(0, colon), "PID", 0x1FFE));
        if (colon != std::string::npos)
            s.componentTag =
                static_cast<int>(parseNumber(pidArg.substr(colon + 1), "component tag", 0xFF));
        if (i == 0) {
            if (options_.tag >= 0) s.componentTag = options_.tag;
            if (options_.carouselId >= 0) s.carouselId = options_.carouselId;
        } else if (s.componentTag < 0) {
            throw Failure("a further --pid needs its component tag: --pid PID:TAG");
        }
        po.synthetic.push_back(s);
    }
    po.onProgress = [] { EventQueue::instance().wake(); };
    EventQueue::instance().clear();
    player_ = std::make_unique<dsmcc_host::Player>(po);
    start_ = std::chrono::steady_clock::now();
    deadline_ = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(options_.timeout));
    dsmcc_start();
    started_ = true;
    if (!player_->start()) {
        // The destructor does not run for a constructor that throws.
        const std::string error = player_->error();
        player_->stop();
        dsmcc_stop();
        started_ = false;
        EventQueue::instance().clear();
        throw Failure(error);
    }
}

Session::~Session() {
    // The player first: its thread may be waiting inside a DVB callback for
    // the library's mutex, which dsmcc_stop holds while it calls dvb_shutdown.
    player_->stop();
    if (started_) dsmcc_stop();
    EventQueue::instance().clear();
}

double Session::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

Session::Next Session::next(dsmcc_host::Event& event) {
    for (;;) {
        switch (EventQueue::instance().wait(event, deadline_)) {
            case EventQueue::Wait::Event:
                return Next::Event;
            case EventQueue::Wait::TimedOut:
                return Next::TimedOut;
            case EventQueue::Wait::Woken:
                if (player_->finished() && EventQueue::instance().size() == 0) {
                    if (!player_->error().empty()) throw Failure(player_->error());
                    return Next::Ended;
                }
                break;
        }
    }
}

std::string Session::syntheticRootUrl() {
    uint8_t tag = 0;
    while (!player_->syntheticReady(&tag, nullptr)) {
        dsmcc_host::Event e;
        Next n = next(e);
        if (n == Next::Ended)
            throw Failure("incomplete: no DSI with a service gateway on PID " + options_.pids[0] +
                          " in the stream (give --tag and --carousel-id)");
        if (n == Next::TimedOut)
            throw Failure("incomplete: no DSI on PID " + options_.pids[0] +
                          " before the time limit");
    }
    char url[64];
    std::snprintf(url, sizeof url, "dvb://1.1.%x.%x/", syntheticServiceId_, tag);
    return url;
}

}  // namespace dsmcc_tool
