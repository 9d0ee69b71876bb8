// cmd_same.cpp - `dsmcc same`: whether two URLs lie in the same carousel.
#include <cstdio>
#include <memory>

#include "dsmcc/dsmcc.h"
#include "tools/commands.h"
#include "tools/options.h"
#include "tools/psi_scan.h"
#include "tools/urls.h"

namespace dsmcc_tool {

namespace {

struct SameArgs {
    CommonArgs common;
    std::string url1, url2;
};

// The PMTs of both services, before the library is asked: it waits for
// them itself for a fixed time, longer than --timeout may be, and answers
// "not the same" when they do not come.
void checkTables(CommonOptions& o, const std::vector<uint16_t>& services) {
    ScanResult scan;
    std::string error;
    Progress progress([&scan] {
        Progress::Figures f;
        f.bytes = scan.bytes;
        return f;
    });
    const bool read = scanInput(*openInputOnce(o), false, scan, error, o.deadline, services);
    failIfSignalled();
    const std::string lacking = scanShortfall(scan, services);
    if (!lacking.empty() && std::chrono::steady_clock::now() >= o.deadline)
        throw Incomplete(lacking + " from " + o.file + " within the time limit");
    if (!read) throw Failure(error);
    for (uint16_t id : services)
        if (scan.patSeen && !findService(scan, id)) throw NotFound(noSuchServiceText(scan, id));
    if (!lacking.empty()) throw Incomplete(lacking + " in " + o.file);
}

int runSame(CommonOptions o, const std::string& url1, const std::string& url2) {
    const uint16_t service = serviceIdOfUrl(url1);
    std::string url = url1;
    if (!o.pids.empty())
        prepare(o, url);  // tag and carousel id from the first DSI
    else
        checkTables(o, {service, serviceIdOfUrl(url2)});
    Session session(o, service);
    // The library waits for the service's PMT inside the call.
    session.play();
    int result = 0;
    if (dsmcc_same_carousel(url1.c_str(), url2.c_str(), &result) != 0)
        throw Failure("the library could not compare the URLs");
    std::printf("%s\n", result ? "true" : "false");
    return 0;
}

}  // namespace

Command addSameCommand(CLI::App& app) {
    auto args = std::make_shared<SameArgs>();
    CLI::App* same = app.add_subcommand("same", "Whether two URLs lie in the same carousel");
    addFileArgument(same, args->common.options.file);
    same->add_option("URL1", args->url1, "First dvb:// URL")->required();
    same->add_option("URL2", args->url2, "Second dvb:// URL")->required();
    addCommon(same, args->common, true, kPlaysForOneAnswer);
    return {same, [args, same] {
                checkCommon(same, args->common);
                args->url1 = checkUrl(args->url1);
                args->url2 = checkUrl(args->url2);
                return runSame(args->common.options, args->url1, args->url2);
            }};
}

}  // namespace dsmcc_tool
