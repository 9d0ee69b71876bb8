// progress.h - how far a run has got: a line on stderr, redrawn in place
// while stderr is a terminal (bytes read, seconds, modules complete of those
// announced, files or events written), and the same words in the summary
// of a run that SIGINT or SIGTERM ends.
#ifndef DSMCC_TOOLS_PROGRESS_H
#define DSMCC_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace dsmcc_tool {

class Progress {
  public:
    struct Figures {
        uint64_t bytes = 0;
        const char* bytesAre = "read";  // "written" for make
        size_t modulesComplete = 0, modulesAnnounced = 0;
    };
    // `figures` is asked from the thread that calls tick() and text(). The
    // newest Progress is the current one (currentProgressText).
    explicit Progress(std::function<Figures()> figures);
    // Clears the line it drew.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // What the command has done so far, shown as "N what" ("3 files
    // written"); again with the same `what` replaces the number.
    void count(const std::string& what, uint64_t n);
    // Redraws the line when stderr is a terminal, at most 4 times a second.
    void tick();
    // Takes the line off the terminal before other words go to stderr (the
    // next tick draws it again).
    void clearLine();
    // Whether tick() draws (stderr is a terminal): a waiting owner then
    // wakes now and then to call it.
    bool drawing() const { return terminal_; }
    // "1.2 MiB read in 3.4 s, 2 of 5 modules complete, 3 files written".
    std::string text() const;

  private:
    std::function<Figures()> figures_;
    std::chrono::steady_clock::time_point start_, lastDraw_;
    std::map<std::string, uint64_t> counts_;
    bool terminal_ = false, drawn_ = false;
    Progress* previous_ = nullptr;
};

// The text of the current Progress; empty when there is none.
std::string currentProgressText();
// The current Progress, or null.
Progress* currentProgress();

}  // namespace dsmcc_tool

#endif  // DSMCC_TOOLS_PROGRESS_H
