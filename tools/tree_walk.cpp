// tree_walk.cpp - every object below a URL, through the browser interface.
#include "tools/tree_walk.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tools/objects.h"
#include "tools/output.h"
#include "tools/urls.h"

namespace dsmcc_tool {

TreeWalk::TreeWalk(Session& session, const std::string& url, WalkVisitor& visitor, bool recurse)
    : session_(session), visitor_(visitor), url_(url), base_(url), recurse_(recurse) {
    if (base_.back() != '/') base_ += '/';
    basePathLength_ = objectPathLength(base_);
    generation_ = session_.generation();
    pending_.push_back({"", "", 0, 0});
    session_.setIdleHandler([this] { return openMore(); });
    session_.setCycleHandler([this] { rotateStale(); });
}

std::string TreeWalk::shown(const Job& job) const {
    return job.path.empty() ? url_ : printable(job.path);
}

void TreeWalk::warn(const std::string& message) {
    session_.progressLine().clearLine();
    std::fprintf(stderr, "warning: %s\n", message.c_str());
    ++problems_;
}

void TreeWalk::openPending() {
    while (opened_.size() < kMaxOpen && !pending_.empty()) {
        Job job = std::move(pending_.front());
        pending_.pop_front();
        job.askedInPass = session_.passes();
        job.askedInCycle = session_.watch().cycles();
        const uintptr_t h = nextHandle_++;
        const std::string objectUrl = job.path.empty() ? url_ : base_ + job.path;
        if (dsmcc_get_file(objectUrl.c_str(), handleOf(h)) == 1)
            throw Failure("the library refused " + objectUrl);
        opened_.emplace(h, std::move(job));
    }
}

// At the end of a pass, with every request in the pool waiting for a module
// that has not gone by: those requests make room for objects not yet asked
// for, which may lie in modules already at hand. Each object is asked for
// at most once per pass this way, so the rotation ends.
bool TreeWalk::openMore() {
    if (pending_.empty() || opened_.size() < kMaxOpen) return false;
    const uint64_t pass = session_.passes();
    auto untried = [pass](const Job& j) { return j.askedInPass != pass; };
    if (std::none_of(pending_.begin(), pending_.end(), untried)) return false;
    std::stable_partition(pending_.begin(), pending_.end(), untried);
    for (auto& kv : opened_) {
        dsmcc_close_file(handleOf(kv.first));
        kv.second.askedInPass = pass;
        pending_.push_back(std::move(kv.second));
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
    if (pending_.empty() || opened_.size() < kMaxOpen) return;
    const uint64_t cycle = session_.watch().cycles();
    bool rotated = false;
    for (auto it = opened_.begin(); it != opened_.end();) {
        if (it->second.askedInCycle + 2 > cycle) {
            ++it;
            continue;
        }
        dsmcc_close_file(handleOf(it->first));
        pending_.push_back(std::move(it->second));
        it = opened_.erase(it);
        rotated = true;
    }
    if (rotated) openPending();
}

Session::Next TreeWalk::run() {
    while (!pending_.empty() || !opened_.empty()) {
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
    for (auto& kv : opened_) dsmcc_close_file(handleOf(kv.first));
    opened_.clear();
    pending_.clear();
    directories_.clear();
    problems_ = 0;
    ++restarts_;
    visitor_.restart();
    pending_.push_back({"", "", 0, 0});
}

void TreeWalk::failIncomplete(Session::Next n) {
    std::string missing;
    for (auto& kv : opened_) {
        if (!missing.empty()) missing += ", ";
        missing += shown(kv.second);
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
    Job job = std::move(it->second);
    void* h = e.handle;
    opened_.erase(it);
    if (answered_.insert(version() + "\n" + job.path).second) session_.noteProgress();
    if (e.type == DSMCC_EVENT_OBJECT_FAILED) {
        dsmcc_close_file(h);
        const std::string why =
            notFoundReason(session_, job.path.empty() ? url_ : base_ + job.path);
        if (job.path.empty()) throw NotFound(url_ + ": " + why);
        warn(shown(job) + ": " +
             (why == "no such object" ? "does not exist in the carousel" : why));
        return;
    }
    WalkEntry entry;
    entry.path = job.path;
    entry.name = job.name;
    entry.kind = kindOf(h);
    entry.haveData = readData(h, entry.data);
    if (isDirectoryKind(entry.kind))
        onDirectory(job, entry, h);
    else
        visitor_.leaf(entry);
    dsmcc_close_file(h);
}

void TreeWalk::onDirectory(const Job& job, WalkEntry& entry, void* handle) {
    if (sameDirectoryAsBefore(job, handle)) return;
    // No listing: an empty directory (the library gives none for it).
    if (!visitor_.directory(entry)) return;
    if (!entry.haveData || entry.data.empty() || (!recurse_ && !job.path.empty())) return;
    queueChildren(job, entry.data);
}

bool TreeWalk::sameDirectoryAsBefore(const Job& job, void* handle) {
    std::string id;
    if (!objectIdentity(handle, id)) return false;
    auto seen = directories_.emplace(id, job.path);
    if (seen.second) return false;
    warn(shown(job) + ": the same directory as " +
         (seen.first->second.empty() ? url_ : printable(seen.first->second)) +
         " (bound twice, or inside itself); written once");
    return true;
}

void TreeWalk::queueChildren(const Job& job, const std::string& listing) {
    const std::string where = job.path.empty() ? "the root" : shown(job);
    // The library joins the binding names of a directory with ",": a name
    // holding "," cannot be told from two names in that listing (ls shows it
    // as two). A name listed twice would write over its twin, so every
    // occurrence of it is skipped.
    const std::vector<std::string> names = splitListing(listing);
    std::map<std::string, int> occurrences;
    for (const std::string& name : names) ++occurrences[name];
    for (const std::string& name : names) {
        const std::string childPath = job.path.empty() ? name : job.path + "/" + name;
        if (!safeName(name) || (refuseControl_ && hasControlByte(name))) {
            warn("skipping unsafe name '" + printable(name) + "' in " + where);
            continue;
        }
        int& listed = occurrences[name];
        if (listed < 0) continue;  // a repeated name, warned about
        if (listed > 1) {
            warn("skipping '" + printable(name) + "' in " + where + ": the name is listed " +
                 std::to_string(listed) + " times");
            listed = -1;
            continue;
        }
        if (basePathLength_ + childPath.size() > kMaxObjectPath) {
            warn("skipping " + printable(childPath) + ": object path longer than " +
                 std::to_string(kMaxObjectPath) + " bytes");
            continue;
        }
        pending_.push_back({childPath, name, job.depth + 1, 0});
    }
}

}  // namespace dsmcc_tool
