// progress.cpp - the progress line and the words of an interrupted run.
#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>

namespace dsmcc_tool {

namespace {

// One tool thread makes and asks Progress objects: no lock.
Progress* g_current = nullptr;

// Below 1024 the count is exact, above it is scaled with one decimal: 1536 gives "1.5 KiB" and
// 1048576 gives "1.0 MiB".
std::string bytesText(uint64_t n) {
    char b[48];
    if (n < 1024)
        std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(n));
    else if (n < (1u << 20))
        std::snprintf(b, sizeof b, "%.1f KiB", double(n) / 1024);
    else
        std::snprintf(b, sizeof b, "%.1f MiB", double(n) / (1u << 20));
    return b;
}

}  // namespace

// The initialiser saves g_current before the body replaces it, so nested objects form a stack
// linked through previous_.
Progress::Progress(std::function<Figures()> figures)
    : figures_(std::move(figures)),
      start_(std::chrono::steady_clock::now()),
      terminal_(::isatty(STDERR_FILENO) == 1),
      previous_(g_current) {
    g_current = this;
}

// Puts the enclosing object back as the current one. Objects must therefore end in the reverse
// order of their creation, or g_current could point to one already destroyed.
Progress::~Progress() {
    clearLine();
    g_current = previous_;
}

void Progress::clearLine() {
    // Only tick() sets drawn_, and only on a terminal, so a redirected stderr gets no escape
    // sequences from here.
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
}

void Progress::count(const std::string& what, uint64_t n) { counts_[what] = n; }

std::string Progress::text() const {
    const Figures f = figures_ ? figures_() : Figures();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    std::string out = bytesText(f.bytes) + " " + f.bytesAre + " in " + time;
    if (f.modulesAnnounced)
        out += ", " + std::to_string(f.modulesComplete) + " of " +
               std::to_string(f.modulesAnnounced) + " modules complete";
    // The map is ordered by its words, so the counts keep the same places from one redraw to the
    // next.
    for (const auto& c : counts_) out += ", " + std::to_string(c.second) + " " + c.first;
    return out;
}

void Progress::tick() {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    // A default time_point means nothing was drawn yet, so the first tick draws at once.
    // clearLine() leaves lastDraw_ alone, so a cleared line comes back only when 250 ms have
    // passed since the last draw.
    if (lastDraw_ != std::chrono::steady_clock::time_point() &&
        now - lastDraw_ < std::chrono::milliseconds(250))
        return;
    lastDraw_ = now;
    drawn_ = true;
    // The carriage return starts over at the left edge, and the erase sequence after the text
    // removes what a longer previous line left behind.
    std::fprintf(stderr, "\r%s\033[K", text().c_str());
    std::fflush(stderr);
}

std::string currentProgressText() { return g_current ? g_current->text() : std::string(); }

Progress* currentProgress() { return g_current; }

}  // namespace dsmcc_tool
