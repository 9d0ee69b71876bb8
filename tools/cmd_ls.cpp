// cmd_ls.cpp - `dsmcc ls`: the names in a directory of a carousel.
#include <cstdio>
#include <memory>

#include "tools/commands.h"
#include "tools/objects.h"
#include "tools/options.h"
#include "tools/output.h"
#include "tools/urls.h"

namespace dsmcc_tool {

namespace {

struct LsArgs {
    CommonArgs common;
    std::string url;
};

int runLs(CommonOptions o, std::string url) {
    prepare(o, url);
    Session session(o, url.empty() ? 1 : serviceIdOfUrl(url));
    url = urlOrDefault(session, url);
    void* h = handleOf(1);
    if (!openAndWait(session, url, h)) throw Failure(url + ": no such object");
    if (!isDirectoryKind(kindOf(h))) throw Failure(url + ": not a directory");
    std::string listing;
    if (readData(h, listing) && !listing.empty())
        for (const std::string& name : splitListing(listing))
            std::printf("%s\n", printable(name).c_str());
    dsmcc_close_file(h);
    return 0;
}

}  // namespace

Command addLsCommand(CLI::App& app) {
    auto args = std::make_shared<LsArgs>();
    CLI::App* ls = app.add_subcommand("ls", "Names in a directory of a carousel");
    ls->add_option("FILE", args->common.options.file, "Transport-stream file")->required();
    ls->add_option("URL", args->url, "dvb:// URL of a directory (default with --pid: the root)");
    addCommon(ls, args->common, true);
    return {ls, [args, ls] {
                checkCommon(ls, args->common);
                if (!args->url.empty()) checkObjectUrl(args->url);
                return runLs(args->common.options, args->url);
            }};
}

}  // namespace dsmcc_tool
