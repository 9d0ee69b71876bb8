// options.cpp - the options shared by the playing subcommands.
#include "tools/options.h"

#include <cmath>

namespace dsmcc_tool {

void addFileArgument(CLI::App* app, std::string& file) {
    app->add_option("FILE", file, kFileHelp)->required();
}

void addCommon(CLI::App* app, CommonArgs& args, bool withPid) {
    CommonOptions& o = args.options;
    app->add_option("--timeout", o.timeout, "Give up after this many seconds")
        ->capture_default_str();
    app->add_flag("--loop", o.loop,
                  "Play the file again and again until done or the time limit (without it, "
                  "ls, cat and extract play it again only while a pass brings something new)");
    app->add_flag(
        "--no-cached-reads", [&o](int64_t) { o.cachedReads = false; },
        "Answer requests only from module data that arrives after them (as a "
        "browser does by default), not from data already received");
    app->add_option("--memory-budget", args.memoryBudget,
                    "Bytes of module data the library may hold, for the carousel and in all "
                    "(default: 1 GiB; a module beyond it is not acquired)");
    app->add_option("--rate", args.rate,
                    "Play at this many bits per second (default: as fast as possible)");
    app->add_flag("-v,--verbose", o.verbose, "Say more on stderr");
    if (withPid) {
        app->add_option(
               "--pid", o.pids,
               "A carousel on a PID without PAT/PMT; again as PID:TAG for a further stream "
               "(for example stream events)")
            ->allow_extra_args(false);
        app->add_option("--tag", args.tag,
                        "Component tag of the --pid carousel, 0..255 (default: from its DSI)");
        app->add_option("--carousel-id", args.carouselId,
                        "Carousel id of the --pid carousel (default: from its DSI)");
    }
}

void checkCommon(const CLI::App* sub, CommonArgs& args) {
    CommonOptions& o = args.options;
    // A year: far beyond any capture, and the deadline stays representable.
    constexpr double kMaxTimeout = 86400.0 * 365;
    if (!std::isfinite(o.timeout) || o.timeout <= 0 || o.timeout > kMaxTimeout)
        throw UsageError("--timeout must be a number of seconds above 0, at most " +
                         std::to_string(static_cast<long>(kMaxTimeout)));
    if (sub->count("--rate")) {
        o.rate = parseNumber(args.rate, "--rate (bits per second)", ~0UL);
        if (o.rate == 0) throw UsageError("--rate must be above 0 bits per second");
    }
    if (sub->count("--memory-budget")) {
        o.memoryBudget =
            parseNumber(args.memoryBudget, "--memory-budget (bytes, 0x... or decimal)", ~0UL);
        if (o.memoryBudget == 0) throw UsageError("--memory-budget must be above 0 bytes");
    }
    if (sub->get_option_no_throw("--tag") && sub->count("--tag"))
        o.tag = static_cast<int>(parseNumber(args.tag, "--tag (0..255)", 0xFF));
    if (sub->get_option_no_throw("--carousel-id") && sub->count("--carousel-id"))
        o.carouselId = static_cast<int64_t>(
            parseNumber(args.carouselId, "--carousel-id (0..0xFFFFFFFF)", 0xFFFFFFFFUL));
}

}  // namespace dsmcc_tool
