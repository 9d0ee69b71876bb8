// cmd_cat.cpp - `dsmcc cat`: the bytes of a file of a carousel.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tools/commands.h"
#include "tools/objects.h"
#include "tools/options.h"
#include "tools/urls.h"

namespace dsmcc_tool {

namespace {

// Copies one object of a carousel to standard output, with the verbose notes on stderr so that
// they never mix with the file's bytes. The parsed arguments reach runCat, which opens a session,
// waits for the object, turns directories away and reads the data whole before writing it.
struct CatArgs {
    CommonArgs common;
    std::string url;
};

void printMimeType(void* h) {
    char* mime = nullptr;
    // On success the string is ours to free; a failed call and a null string both end in the
    // placeholder.
    if (dsmcc_get_mime_type(h, &mime) == 0 && mime) {
        std::fprintf(stderr, "%s\n", mime);
        std::free(mime);
    } else {
        std::fprintf(stderr, "(no MIME type)\n");
    }
}

int runCat(CommonOptions o, std::string url) {
    prepare(o, url);
    // The session needs a service id before it can supply a default URL, so an empty URL starts
    // with service 1.
    Session session(o, url.empty() ? 1 : serviceIdOfUrl(url));
    url = urlOrDefault(session, url);
    void* h = handleOf(1);
    if (!openAndWait(session, url, h)) throw NotFound(url + ": " + notFoundReason(session, url));
    if (isDirectoryKind(kindOf(h))) throw NotFound(url + ": is a directory (use ls)");
    std::string data;
    readData(h, data);
    if (o.verbose) {
        printMimeType(h);
        std::fprintf(stderr, "played %s in %.2f s\n", session.passesText().c_str(),
                     session.elapsed());
    }
    // An empty file writes nothing and still succeeds; a short write is a failure.
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
        throw Failure("cannot write to standard output");
    std::fflush(stdout);
    dsmcc_close_file(h);
    return 0;
}

}  // namespace

Command addCatCommand(CLI::App& app) {
    // CLI11 keeps references to these fields and fills them after this function returns, so the
    // callback shares ownership.
    auto args = std::make_shared<CatArgs>();
    CLI::App* cat = app.add_subcommand("cat", "Bytes of a file on standard output");
    addFileArgument(cat, args->common.options.file);
    cat->add_option("URL", args->url, "dvb:// URL of a file")->required();
    addCommon(cat, args->common, true);
    return {cat, [args, cat] {
                checkCommon(cat, args->common);
                if (!args->url.empty()) args->url = checkObjectUrl(args->url);
                args->common.options.replay = true;
                return runCat(args->common.options, args->url);
            }};
}

}  // namespace dsmcc_tool
