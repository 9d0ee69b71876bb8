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
    // What the walk keeps of an object until it is asked for: the directory
    // it is bound in (an index into directoryPaths_, kNoDirectory for the
    // URL itself) and its name (an offset into names_). Its path is built
    // when it is opened or shown.
    static constexpr uint32_t kNoDirectory = ~uint32_t{0};
    struct Job {
        uint32_t directory = kNoDirectory;
        uint32_t name = 0;
    };
    // An object asked for: its job, its path (built once, at most kMaxOpen
    // of them), when it was asked for (passes played, carousel cycles seen:
    // CarouselWatch::cycles).
    struct Open {
        Job job;
        std::string path;
        uint64_t askedInPass = 0;
        uint64_t askedInCycle = 0;
    };
    std::string pathOf(const Job& job) const;
    std::string_view nameOf(const Job& job) const;
    // A job waiting for room: behind those not yet asked for in this pass,
    // or behind those that were (asked for in the pass triedPass_).
    void queue(const Job& job, bool askedInThisPass);
    // A new pass: every job asked for in an earlier one may be asked again.
    void settlePass();
    void openPending();
    bool openMore();     // idle: the pool is full of requests that wait
    void rotateStale();  // a cycle went by: the same, for requests two cycles old
    void onOutcome(const dsmcc_host::Event& e);
    void onDirectory(WalkEntry& entry, void* handle);
    void queueChildren(const std::string& path, const std::vector<std::string>& names);
    bool sameDirectoryAsBefore(const std::string& path, void* handle);
    void startOver();
    [[noreturn]] void failIncomplete(Session::Next n);
    std::string shown(const std::string& path) const;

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
    std::map<uintptr_t, Open> opened_;
    // The paths of the directories whose names were queued, and the names:
    // each its length (one byte: a path is at most kMaxObjectPath) and its
    // bytes. Both grow during one walk of a version and go with it.
    std::vector<std::string> directoryPaths_;
    std::string names_;
    uintptr_t nextHandle_ = 1;
    uint64_t generation_ = 0, problems_ = 0, restarts_ = 0;
    std::string doneVersion_;  // the version of generation_, once run() completed
    std::map<std::string, std::string> directories_;  // object identity -> path
};

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_TREE_WALK_H
