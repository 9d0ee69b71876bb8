// tree_walk.cpp - every object below a URL, through the browser interface.
#include "tools/tree_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/dvb_url_reader.h"
#include "host/event_queue.h"
#include "tools/objects.h"
#include "tools/output.h"
#include "tools/urls.h"

namespace dsmcc_tool {

TreeWalk::TreeWalk(Session& session, const std::string& url, WalkVisitor& visitor, bool recurse)
    : session_(session), visitor_(visitor), url_(url), base_(url), recurse_(recurse) {
    if (base_.back() != '/') base_ += '/';
    basePathLength_ = objectPathLength(url_);
    generation_ = session_.generation();
    queue(Job{}, false);
    session_.setIdleHandler([this] { return openMore(); });
    session_.setCycleHandler([this] { rotateStale(); });
}

std::string TreeWalk::shown(const std::string& path) const {
    return path.empty() ? url_ : printable(path);
}

std::string_view TreeWalk::nameOf(const Job& job) const {
    if (job.directory == kNoDirectory) return {};
    const size_t length = static_cast<unsigned char>(names_[job.name]);
    return std::string_view(names_).substr(job.name + 1, length);
}

std::string TreeWalk::pathOf(const Job& job) const {
    if (job.directory == kNoDirectory) return std::string();
    const std::string& parent = directoryPaths_[job.directory];
    const std::string_view name = nameOf(job);
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    if (!parent.empty()) path.append(parent).append(1, '/');
    path.append(name);
    return path;
}

void TreeWalk::warn(const std::string& message) {
    session_.progressLine().clearLine();
    std::fprintf(stderr, "warning: %s\n", message.c_str());
    ++problems_;
}

void TreeWalk::queue(const Job& job, bool askedInThisPass) {
    if (askedInThisPass)
        tried_.push_back(job);
    else
        untried_.push_back(job);
}

void TreeWalk::settlePass() {
    const uint64_t pass = session_.passes();
    if (pass == triedPass_) return;
    // Each job moves at most once a pass.
    for (const Job& job : tried_) untried_.push_back(job);
    tried_.clear();
    triedPass_ = pass;
}

void TreeWalk::openPending() {
    while (opened_.size() < kMaxOpen && (!untried_.empty() || !tried_.empty())) {
        // Objects at hand (cached reads) are answered inside dsmcc_get_file,
        // each holding its copy of the data until its event is taken: with a
        // few answers waiting, they are taken first, so that the copies held
        // at once stay a few (90 files of 1 MiB would be 90 MiB).
        if (dsmcc_host::EventQueue::instance().size() >= kMaxAnswersWaiting) break;
        std::deque<Job>& from = untried_.empty() ? tried_ : untried_;
        Open open{from.front(), pathOf(from.front()), session_.passes(), session_.watch().cycles()};
        from.pop_front();
        const uintptr_t h = nextHandle_++;
        // Names are bytes: encoded, so that a '%', '?' or '#' in one is read
        // back as itself.
        const std::string objectUrl =
            open.path.empty() ? url_ : base_ + dsmcc_common::encodeDvbUrlPath(open.path);
        if (dsmcc_get_file(objectUrl.c_str(), handleOf(h)) == 1)
            throw Failure("the library refused " + objectUrl);
        opened_.emplace(h, std::move(open));
    }
}

// At the end of a pass, with every request in the pool waiting for a module
// that has not gone by: those requests make room for objects not yet asked
// for, which may lie in modules already at hand. Each object is asked for
// at most once per pass this way, so the rotation ends.
bool TreeWalk::openMore() {
    if ((untried_.empty() && tried_.empty()) || opened_.size() < kMaxOpen) return false;
    settlePass();
    if (untried_.empty()) return false;
    for (auto& kv : opened_) {
        dsmcc_close_file(handleOf(kv.first));
        tried_.push_back(kv.second.job);
    }
    opened_.clear();
    openPending();
    return true;
}

// A live input (or a file in a loop) has no pass end: there, requests that
// have waited two whole cycles of the carousel (a module that went by in
// that time would have answered them) make room for objects not yet asked
// for, and go to the back of the queue. Every object is asked for in turn,
// so whatever can arrive does, however many wait for modules that never
// complete.
void TreeWalk::rotateStale() {
    if ((untried_.empty() && tried_.empty()) || opened_.size() < kMaxOpen) return;
    settlePass();
    const uint64_t cycle = session_.watch().cycles();
    bool rotated = false;
    for (auto it = opened_.begin(); it != opened_.end();) {
        if (it->second.askedInCycle + 2 > cycle) {
            ++it;
            continue;
        }
        dsmcc_close_file(handleOf(it->first));
        queue(it->second.job, it->second.askedInPass == triedPass_);
        it = opened_.erase(it);
        rotated = true;
    }
    if (rotated) openPending();
}

Session::Next TreeWalk::run() {
    while (!untried_.empty() || !tried_.empty() || !opened_.empty()) {
        openPending();
        dsmcc_host::Event e;
        const Session::Next n = session_.next(e);
        if (n == Session::Next::Interrupted) return n;
        if (n != Session::Next::Event) failIncomplete(n);
        if (session_.generation() != generation_) startOver();
        if (e.type != DSMCC_EVENT_OBJECT_ACQUIRED && e.type != DSMCC_EVENT_OBJECT_FAILED) continue;
        onOutcome(e);
        session_.progressLine().count("objects waiting", waiting());
    }
    // Every outcome handed on belongs to generation_, the session's now.
    doneVersion_ = session_.versionText();
    return Session::Next::Event;
}

Session::Next TreeWalk::followNewVersions() {
    for (;;) {
        dsmcc_host::Event e;
        const Session::Next n = session_.next(e);
        if (n != Session::Next::Event) return n;
        if (session_.generation() == generation_) continue;
        startOver();
        if (run() == Session::Next::Interrupted) return Session::Next::Interrupted;
    }
}

// The carousel changed version: what was handed on may mix two versions.
void TreeWalk::startOver() {
    generation_ = session_.generation();
    doneVersion_.clear();
    for (auto& kv : opened_) dsmcc_close_file(handleOf(kv.first));
    opened_.clear();
    untried_.clear();
    tried_.clear();
    directories_.clear();
    directoryPaths_.clear();
    names_.clear();
    problems_ = 0;
    ++restarts_;
    visitor_.restart();
    queue(Job{}, false);
}

void TreeWalk::failIncomplete(Session::Next n) {
    std::string missing;
    for (auto& kv : opened_) {
        if (!missing.empty()) missing += ", ";
        missing += shown(kv.second.path);
        if (missing.size() > 200) {
            missing += ", ...";
            break;
        }
    }
    const std::string why = missingModulesText(session_);
    throw Incomplete(std::to_string(waiting()) + " objects missing (" + missing + ") " +
                     (n == Session::Next::Ended
                          ? "when the input ended after " + session_.passesText()
                          : std::string("at the time limit")) +
                     why);
}

void TreeWalk::onOutcome(const dsmcc_host::Event& e) {
    auto it = opened_.find(reinterpret_cast<uintptr_t>(e.handle));
    if (it == opened_.end()) return;
    const std::string path = std::move(it->second.path);
    const std::string name(nameOf(it->second.job));
    void* h = e.handle;
    opened_.erase(it);
    // Each job is asked for until it is answered, and answered once in a
    // walk of one version (a new version starts the walk again): every
    // answer is something the pass brought.
    session_.noteProgress();
    if (e.type == DSMCC_EVENT_OBJECT_FAILED) {
        dsmcc_close_file(h);
        const std::string why = notFoundReason(session_, path.empty() ? url_ : base_ + path);
        if (path.empty()) throw NotFound(url_ + ": " + why);
        warn(shown(path) + ": " +
             (why == "no such object" ? "does not exist in the carousel" : why));
        return;
    }
    WalkEntry entry;
    entry.path = path;
    entry.name = name;
    entry.kind = kindOf(h);
    entry.haveData = readDataView(h, entry.data);
    if (isDirectoryKind(entry.kind) && !readNames(h, entry.names)) entry.names.clear();
    if (isDirectoryKind(entry.kind))
        onDirectory(entry, h);
    else
        visitor_.leaf(entry);
    dsmcc_close_file(h);
}

void TreeWalk::onDirectory(WalkEntry& entry, void* handle) {
    if (sameDirectoryAsBefore(entry.path, handle)) return;
    // No listing: an empty directory (the library gives none for it).
    if (!visitor_.directory(entry)) return;
    if (entry.names.empty() || (!recurse_ && !entry.path.empty())) return;
    queueChildren(entry.path, entry.names);
}

bool TreeWalk::sameDirectoryAsBefore(const std::string& path, void* handle) {
    std::string id;
    if (!objectIdentity(handle, id)) return false;
    auto seen = directories_.emplace(id, path);
    if (seen.second) return false;
    warn(shown(path) + ": the same directory as " +
         (seen.first->second.empty() ? url_ : printable(seen.first->second)) +
         " (bound twice, or inside itself); written once");
    return true;
}

void TreeWalk::queueChildren(const std::string& path, const std::vector<std::string>& names) {
    const std::string where = path.empty() ? "the root" : shown(path);
    // The children name this directory by its index in the table.
    const uint32_t directory = static_cast<uint32_t>(directoryPaths_.size());
    bool tableHoldsIt = false;
    // The names come whole (dsmcc_get_directory_names), so one holding ","
    // is one name. A name listed twice would write over its twin, so every
    // occurrence of it is skipped.
    // Repeats found by sorting views of the names (no node a name); only
    // the repeated ones are counted in a map.
    std::vector<std::string_view> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    std::map<std::string_view, int> repeated;
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] != sorted[i - 1]) continue;
        int& n = repeated[sorted[i]];
        n = n ? n + 1 : 2;
    }
    for (const std::string& name : names) {
        const size_t childLength = path.empty() ? name.size() : path.size() + 1 + name.size();
        if (!safeName(name) || (refuseControl_ && hasControlByte(name))) {
            warn("skipping unsafe name '" + printable(name) + "' in " + where);
            continue;
        }
        auto repeat = repeated.empty() ? repeated.end() : repeated.find(name);
        if (repeat != repeated.end()) {
            // Every occurrence skipped, the name warned about once.
            if (repeat->second > 0)
                warn("skipping '" + printable(name) + "' in " + where + ": the name is listed " +
                     std::to_string(repeat->second) + " times");
            repeat->second = -1;
            continue;
        }
        const size_t decodedLength =
            basePathLength_ ? basePathLength_ + 1 + childLength : childLength;
        // A name's length is kept in one byte: no path longer than 255 gets here.
        static_assert(kMaxObjectPath <= 0xFF, "a name's length is kept in one byte");
        if (decodedLength > kMaxObjectPath) {
            warn("skipping " + printable(path.empty() ? name : path + "/" + name) +
                 ": object path longer than " + std::to_string(kMaxObjectPath) + " bytes");
            continue;
        }
        if (names_.size() + 1 + name.size() > UINT32_MAX)
            throw Failure("too many names below " + url_ + " for one walk");
        if (!tableHoldsIt) {
            directoryPaths_.push_back(path);
            tableHoldsIt = true;
        }
        queue(Job{directory, static_cast<uint32_t>(names_.size())}, false);
        names_.append(1, static_cast<char>(name.size()));
        names_.append(name);
    }
}

}  // namespace dsmcc_tool
