// cmd_ls.cpp - `dsmcc ls`: the names in a directory of a carousel; with -l
// each one's kind and size, with -R every object of the tree below.
#include <cstdio>
#include <map>
#include <memory>

#include "tools/commands.h"
#include "tools/objects.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/tree_walk.h"
#include "tools/urls.h"

namespace dsmcc_tool {

namespace {

// Lists a carousel directory in one of two ways. Without -l and -R, listNames opens the directory
// and prints the names from its listing, touching none of the objects in it. Otherwise a TreeWalk
// calls Lister for each object it reaches, and Lister collects path, kind and size and prints them
// only after the walk has ended, since a restart may discard what was gathered.
struct LsArgs {
    CommonArgs common;
    std::string url;
    bool longFormat = false, recursive = false;
};

// The kind holds up to three characters in its upper bytes, first one highest: 0x66696C00 gives
// "fil". The lowest byte is not looked at, zero bytes are skipped, and a kind without characters
// gives "?".
std::string kindName(unsigned long kind) {
    std::string name;
    for (int shift = 24; shift > 0; shift -= 8) {
        const char c = static_cast<char>((kind >> shift) & 0xFF);
        if (c) name += c;
    }
    return name.empty() ? "?" : name;
}

// Every object the walk hands on: path (a directory's ends with "/") ->
// kind and size, printed in byte order once the walk is done.
class Lister : public WalkVisitor {
  public:
    explicit Lister(const std::string& url) : url_(url) {}
    bool directory(const WalkEntry& e) override {
        // The empty path is the starting directory itself, which is not part of its own listing.
        if (!e.path.empty()) entries_[e.path + "/"] = {e.kind, 0};
        return true;
    }
    void leaf(const WalkEntry& e) override {
        // A leaf with an empty path means that the URL itself names an object that is no
        // directory.
        if (e.path.empty()) throw NotFound(url_ + ": not a directory");
        entries_[e.path] = {e.kind, e.kind == kKindFil ? e.data.size() : 0};
    }
    // The walk begins again, so entries of the abandoned attempt must not mix with the new ones.
    void restart() override { entries_.clear(); }
    void print(bool longFormat) const {
        for (const auto& kv : entries_) {
            if (longFormat)
                std::printf("%s %10zu %s\n", kindName(kv.second.first).c_str(), kv.second.second,
                            printable(kv.first).c_str());
            else
                std::printf("%s\n", printable(kv.first).c_str());
        }
    }

  private:
    std::string url_;
    // The "/" in a directory's key takes part in the order: "a-b" comes before "a/", and "a/"
    // stands before "a/x".
    std::map<std::string, std::pair<unsigned long, size_t>> entries_;
};

void printVerbose(const Session& session, const std::string& version) {
    std::fprintf(stderr, "carousel version: %s; played %s in %.2f s\n", version.c_str(),
                 session.passesText().c_str(), session.elapsed());
}

// The names of one directory, from its listing alone.
int listNames(Session& session, const std::string& url, bool verbose) {
    void* h = handleOf(1);
    if (!openAndWait(session, url, h)) throw NotFound(url + ": " + notFoundReason(session, url));
    if (!isDirectoryKind(kindOf(h))) throw NotFound(url + ": not a directory");
    std::string listing;
    if (readData(h, listing) && !listing.empty())
        for (const std::string& name : splitListing(listing))
            std::printf("%s\n", printable(name).c_str());
    dsmcc_close_file(h);
    if (verbose) printVerbose(session, session.versionText());
    return 0;
}

int runLs(const LsArgs& a) {
    CommonOptions o = a.common.options;
    std::string url = a.url;
    prepare(o, url);
    Session session(o, url.empty() ? 1 : serviceIdOfUrl(url));
    url = urlOrDefault(session, url);
    if (!a.longFormat && !a.recursive) return listNames(session, url, o.verbose);
    Lister lister(url);
    TreeWalk walk(session, url, lister, a.recursive);
    // Tested before printing, so an interrupted walk gives no partial list that could pass for a
    // whole one.
    if (walk.run() == Session::Next::Interrupted) {
        failIfSignalled();
        throw Failure("interrupted");
    }
    lister.print(a.longFormat);
    if (o.verbose) printVerbose(session, walk.version());
    // The objects that were found are already printed; the failure only adds the message and the
    // error status.
    if (walk.problems())
        throw Failure(std::to_string(walk.problems()) + " objects could not be listed");
    return 0;
}

}  // namespace

Command addLsCommand(CLI::App& app) {
    auto args = std::make_shared<LsArgs>();
    CLI::App* ls = app.add_subcommand("ls", "Names in a directory of a carousel");
    addFileArgument(ls, args->common.options.file);
    ls->add_option("URL", args->url, "dvb:// URL of a directory (default: the root)");
    ls->add_flag("-l", args->longFormat, "Kind (fil, dir, ste, str) and size in bytes of each");
    ls->add_flag("-R", args->recursive,
                 "Every object below the URL, as paths (a directory's ends with /)");
    addCommon(ls, args->common, true);
    // The checks run after parsing and before any session is opened, so a bad URL is reported
    // without reading the stream.
    return {ls, [args, ls] {
                checkCommon(ls, args->common);
                if (!args->url.empty()) args->url = checkObjectUrl(args->url);
                args->common.options.replay = true;
                return runLs(*args);
            }};
}

}  // namespace dsmcc_tool
