// options.cpp - the options shared by the playing subcommands.
#include "tools/options.h"

#include <cmath>

#include "tools/urls.h"

namespace dsmcc_tool {

// A name without dashes makes it a positional argument. As it is required, leaving it out is a
// parse error, which run() reports as a usage error.
void addFileArgument(CLI::App* app, std::string& file) {
    app->add_option("FILE", file, kFileHelp)->required();
}

// CLI11 keeps references to these fields and fills them during the parse, so args must stay alive
// and in place until then. The budget, rate, tag and carousel id are only stored as text here;
// checkCommon turns them into numbers.
void addCommon(CLI::App* app, CommonArgs& args, bool withPid, LoopHelp loop) {
    CommonOptions& o = args.options;
    // capture_default_str reads o.timeout at this moment, so a command with another default must
    // set it before calling addCommon.
    app->add_option("--timeout", o.timeout,
                    "Give up after this many seconds, counted from the start of the run")
        ->type_name("SECONDS")
        ->capture_default_str();
    // loop changes only the help text; the flag stores the same o.loop for each command.
    const char* loopHelp =
        loop == kReplaysWhileNew
            ? "Play the file again and again until done or the time limit (without it, the file "
              "is played again only while a pass brings something new); a file only"
        : loop == kPlaysOnce
            ? "Play the file again and again until the time limit or --count (without it, once); "
              "a file only"
            : "Play the file again and again until the answer or the time limit; a file only";
    app->add_flag("--loop", o.loop, loopHelp);
    // The callback turns a setting off that is otherwise left as it was.
    app->add_flag(
        "--no-cached-reads", [&o](int64_t) { o.cachedReads = false; },
        "Answer requests only from module data that arrives after them (as a "
        "browser does by default), not from data already received");
    app->add_option("--memory-budget", args.memoryBudget,
                    "Bytes of module data the library may hold, for the carousel and in all "
                    "(default: 1 GiB; a module beyond it is not acquired; extract gives "
                    "modules back as their files are written)")
        ->type_name("BYTES");
    app->add_option("--rate", args.rate,
                    "Play at this many bits per second (default: as fast as possible)")
        ->type_name("BITS/S");
    app->add_flag("-v,--verbose", o.verbose, "Say more on stderr");
    if (withPid) {
        // A vector option would by default take all the values that follow it. With extra
        // arguments off, each --pid takes one, and a FILE after it is still read as FILE.
        app->add_option(
               "--pid", o.pids,
               "A carousel on a PID without PAT/PMT; again as PID:TAG for a further stream "
               "(for example stream events)")
            ->type_name("PID[:TAG]")
            ->allow_extra_args(false);
        app->add_option("--tag", args.tag,
                        "Component tag of the --pid carousel, 0..255 (default: from its DSI)")
            ->type_name("NUMBER");
        app->add_option("--carousel-id", args.carouselId,
                        "Carousel id of the --pid carousel (default: from its DSI)")
            ->type_name("NUMBER");
    }
}

// Call it after the parse and before the options are used: it checks the values, fills in the
// numbers and starts the clock. A bad value throws UsageError.
void checkCommon(const CLI::App* sub, CommonArgs& args) {
    CommonOptions& o = args.options;
    // A year: far beyond any capture, and the deadline stays representable.
    constexpr double kMaxTimeout = 86400.0 * 365;
    // isfinite is needed for NaN, which fails both comparisons and would otherwise reach the
    // conversion to clock ticks below.
    if (!std::isfinite(o.timeout) || o.timeout <= 0 || o.timeout > kMaxTimeout)
        throw UsageError("--timeout must be a number of seconds above 0, at most " +
                         std::to_string(static_cast<long>(kMaxTimeout)));
    // The deadline is derived from the same reading as the start, so the time spent on the rest of
    // the checks counts towards the limit. Fractions are kept: 2.5 means two and a half seconds.
    o.start = std::chrono::steady_clock::now();
    o.deadline = o.start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(o.timeout));
    // count tells an option that was given from one left out, so without it the preset rate stays.
    if (sub->count("--rate")) {
        o.rate = parseNumber(args.rate, "--rate (bits per second)", ~0UL);
        if (o.rate == 0) throw UsageError("--rate must be above 0 bits per second");
    }
    if (sub->count("--memory-budget")) {
        // The bound is the largest unsigned long, so the range accepted depends on the width of
        // that type.
        o.memoryBudget =
            parseNumber(args.memoryBudget, "--memory-budget (bytes, 0x... or decimal)", ~0UL);
        if (o.memoryBudget == 0) throw UsageError("--memory-budget must be above 0 bytes");
    }
    // A live input goes on by itself and cannot be played again.
    if (o.loop && !openInputOnce(o)->seekable())
        throw UsageError("--loop plays a file again; " + o.file +
                         " is a live input (standard input, a pipe, a FIFO or UDP)");
    // Only commands added with withPid have this option. The lookup that does not throw must come
    // first, since count throws for a name the command does not know.
    if (sub->get_option_no_throw("--tag") && sub->count("--tag"))
        o.tag = static_cast<int>(parseNumber(args.tag, "--tag (0..255)", 0xFF));
    // An id may use all 32 bits, and 0xFFFFFFFF would not fit a 32-bit int, hence the 64-bit type.
    if (sub->get_option_no_throw("--carousel-id") && sub->count("--carousel-id"))
        o.carouselId = static_cast<int64_t>(
            parseNumber(args.carouselId, "--carousel-id (0..0xFFFFFFFF)", 0xFFFFFFFFUL));
}

}  // namespace dsmcc_tool
