// The tool and the library agree on every dvb:// URL form of the shared
// table (tests/support/url_forms.h): a form the library refuses is a usage
// error of the tool (status 2, nothing played), an accepted one gives the
// object the library gives.
#include "tests/support/url_forms.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/tools/cli_support.h"
#include "writer/dsmcc_writer.h"

namespace {

using namespace dsmcc_cli_test;

// The table's tree on service 1, component tag 0x0B.
std::string urlFormStream() {
    w::CarouselOptions co;
    co.carouselId = 1;
    co.associationTag = 0x0B;
    w::ObjectCarousel oc = w::buildObjectCarousel(dsmcc_test::urlFormTree(), co);
    w::TsOptions to;
    to.programs = {w::hbbtvProgram(1, 0x100, 0x200, 0x0B, 1)};
    to.repetitions = 2;
    const w::Bytes bytes = w::makeTransportStream(to, {w::TsStream{0x200, oc.cycle()}});
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(Cli, EveryUrlFormIsTakenAsTheLibraryTakesIt) {
    const fs::path ts = tmp_ / "forms.ts";
    writeFile(ts, urlFormStream());
    for (const dsmcc_test::UrlForm& form : dsmcc_test::urlForms()) {
        // A command line has no null pointer, and an empty URL argument is
        // the tool's "no URL given" (the first carousel's root).
        if (!form.url || form.url->empty()) continue;
        SCOPED_TRACE(form.what);
        const bool directory = form.path.empty() || form.path == "dir";
        Result r =
            run({directory ? "ls" : "cat", ts.string(), *form.url, "--loop", "--timeout", "20"});
        if (!form.accepted) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_EQ(r.out, "");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        if (directory)
            EXPECT_EQ(r.out, form.path.empty()
                                 ? "index.html\nx y.txt\nq?.txt\np%.txt\na,b.txt\ndir\nlong\n"
                                 : "a.txt\n");
        else
            EXPECT_EQ(r.out, dsmcc_test::contentOf(form.path));
    }
}

// extract walks the same tree: names with ',', '%', '?' and ' ' each come
// back whole, as files of their own name (the walk asks for each by an
// encoded URL that the reader decodes to the name).
TEST_F(Cli, ExtractWritesEveryNameOfTheFormsTree) {
    const fs::path ts = tmp_ / "forms.ts", out = tmp_ / "out";
    writeFile(ts, urlFormStream());
    Result x = run({"extract", ts.string(), "-o", out.string(), "--loop", "--timeout", "20"});
    ASSERT_EQ(x.status, 0) << x.err;
    std::map<std::string, std::string> expected = {{"dir/", ""}, {"long/", ""}};
    for (const char* path : {"index.html", "x y.txt", "q?.txt", "p%.txt", "a,b.txt", "dir/a.txt"})
        expected[path] = dsmcc_test::contentOf(path);
    expected[dsmcc_test::longestPath()] = dsmcc_test::contentOf(dsmcc_test::longestPath());
    EXPECT_EQ(listTree(out), expected);
}

}  // namespace
