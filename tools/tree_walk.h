// tree_walk.h - every object below a URL of a carousel, through the browser
// interface: each directory's names are opened as objects of their own, as
// many at once as the library's request pool allows, answered from module
// data already at hand (cached reads) or as the modules go by.
//
// The walk ends. A directory is known by its object (carouselId, moduleId,
// objectKey), so one bound under two names, or inside itself, is visited
// once and reported. When the carousel's version changes during the walk it
// starts again from the top, so that what it hands on is one version.
#ifndef DSMCC_TOOLS_TREE_WALK_H
#define DSMCC_TOOLS_TREE_WALK_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/session.h"

namespace dsmcc_tool {

// One object that arrived.
struct WalkEntry {
    std::string path;  // below the URL ("" for the URL itself)
    std::string name;  // last component of path
    unsigned long kind = 0;
    // A file's bytes, a directory's listing: the library's buffer, valid
    // while the visitor is called (the object is closed after).
    std::string_view data;
    bool haveData = false;
    std::vector<std::string> names;  // a directory's names, each whole
};

class WalkVisitor {
  public:
    virtual ~WalkVisitor() = default;
    // A directory (also the URL itself): false when its names are not to be
    // visited (it could not be written).
    virtual bool directory(const WalkEntry& entry) = 0;
    // A file, stream or stream-event object.
    virtual void leaf(const WalkEntry& entry) = 0;
    // The carousel's version changed: everything handed on so far is void.
    virtual void restart() = 0;
};

class TreeWalk {
  public:
    // recurse false: the URL's own names are visited, not what lies below them.
    TreeWalk(Session& session, const std::string& url, WalkVisitor& visitor, bool recurse = true);
    // Walks until every object below the URL was answered; throws Incomplete
    // (with the missing objects and modules) when the input ended or the time
    // limit passed first. Session::Next::Interrupted is returned, not thrown.
    Session::Next run();
    // After run(): plays on to the end of the input (or the time limit), and
    // walks again from the top each time a new version goes by, so that
    // what was handed on last is the last version. Answers how it ended
    // (Ended, TimedOut, Interrupted); throws as run() does.
    Session::Next followNewVersions();

    // Names holding a control byte are skipped as unsafe (extract: they
    // would be file names and manifest fields).
    void refuseControlNames() { refuseControl_ = true; }
    // A warning on stderr that makes the run fail.
    void warn(const std::string& message);
    uint64_t problems() const { return problems_; }
    uint64_t restarts() const { return restarts_; }
    // The version the objects handed on belong to.
    // Taken when the walk completes: by the time it is printed the tool may
    // have let a later version in.
    std::string version() const {
        return doneVersion_.empty() ? session_.versionText() : doneVersion_;
    }
    size_t waiting() const { return opened_.size() + untried_.size() + tried_.size(); }

  private:
    // What the walk keeps of an object until it is answered: its path (the
    // name is its last component) and where it stands.
    static constexpr uint64_t kNever = ~uint64_t{0};
    struct Job {
        std::string path;
        uint64_t askedInPass = kNever;  // passes played when it was last asked for
        uint64_t askedInCycle = 0;      // carousel cycles seen then (CarouselWatch::cycles)
    };
    // A job waiting for room: behind those not yet asked for in this pass,
    // or behind those that were.
    void queue(Job job);
    // A new pass: every job asked for in an earlier one may be asked again.
    void settlePass();
    void openPending();
    bool openMore();     // idle: the pool is full of requests that wait
    void rotateStale();  // a cycle went by: the same, for requests two cycles old
    void onOutcome(const dsmcc_host::Event& e);
    void onDirectory(const Job& job, WalkEntry& entry, void* handle);
    void queueChildren(const Job& job, const std::vector<std::string>& names);
    bool sameDirectoryAsBefore(const Job& job, void* handle);
    void startOver();
    [[noreturn]] void failIncomplete(Session::Next n);
    std::string shown(const Job& job) const;

    // The object-carousel layer has a pool of 100 object requests per
    // carousel; a few stay free for anyone else.
    static constexpr size_t kMaxOpen = 90;
    // Answers waiting in the event queue before openPending stops opening.
    static constexpr size_t kMaxAnswersWaiting = 8;

    Session& session_;
    WalkVisitor& visitor_;
    std::string url_, base_;
    size_t basePathLength_ = 0;
    bool recurse_;
    bool refuseControl_ = false;
    // The jobs waiting for room, in two queues so that putting the asked
    // ones behind the others never sorts them: those not asked for in the
    // pass triedPass_, in order, then those that were.
    std::deque<Job> untried_, tried_;
    uint64_t triedPass_ = 0;
    std::map<uintptr_t, Job> opened_;
    uintptr_t nextHandle_ = 1;
    uint64_t generation_ = 0, problems_ = 0, restarts_ = 0;
    std::string doneVersion_;  // the version of generation_, once run() completed
    std::map<std::string, std::string> directories_;  // object identity -> path
};

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_TREE_WALK_H
