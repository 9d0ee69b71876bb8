// The dvb:// URL splitter: where each field and the path begin and end, for
// whole URLs, missing separators, separators in odd places and texts too
// short to hold a field. The fields are given as the text they cover (or
// absent), so a wrong bound shows as the wrong text.
#include "common/dvb_url_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dsmcc_common::DvbUrlSplit;
using dsmcc_common::splitDvbUrl;

struct SplitCase {
    const char* url;
    size_t fields;
    const char* field[4];  // the text of each field found
    const char* path;      // nullptr: no '/' after the tag
};

TEST(DvbUrlSplitter, TableOfCases) {
    const SplitCase cases[] = {
        {"dvb://11.2f.3C0.a/index.html", 4, {"11", "2f", "3C0", "a"}, "index.html"},
        {"dvb://1.2.3.4/", 4, {"1", "2", "3", "4"}, ""},
        {"dvb://1.2.3.4", 4, {"1", "2", "3", "4"}, nullptr},
        {"dvb://1.2.3.4/dir/a.b.html", 4, {"1", "2", "3", "4"}, "dir/a.b.html"},
        {"dvb://1.2.3.4.5/p", 4, {"1", "2", "3", "4.5"}, "p"},  // the tag ends at '/'
        {"dvb://1.2.3/dir/index.html", 4, {"1", "2", "3/dir/index", "html"}, nullptr},
        {"dvb://1.2.3", 2, {"1", "2"}, nullptr},
        {"dvb://1.2", 1, {"1"}, nullptr},
        {"dvb://12", 0, {}, nullptr},
        {"dvb://...", 4, {"", "", "", ""}, nullptr},
        {"dvb://.../", 4, {"", "", "", ""}, ""},
        {"dvb://1.2.3.$ff/x", 4, {"1", "2", "3", "$ff"}, "x"},  // no field is judged
        {"x.y.z.1.2.3.4/p", 4, {"1", "2", "3", "4"}, "p"},      // dots in the scheme do not count
        {"a.b.c.d/e.f.g.h/i", 4, {"d/e", "f", "g", "h"}, "i"},
        {"dvb://", 0, {}, nullptr},  // six characters: scheme only
        {"dvb:/", 0, {}, nullptr},
        {"", 0, {}, nullptr},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string url(c.url);
        const DvbUrlSplit s = splitDvbUrl(url);
        ASSERT_EQ(s.fields, c.fields);
        for (size_t n = 0; n < 4; ++n) {
            if (n < c.fields) {
                EXPECT_EQ(s.field(url, n), c.field[n]) << "field " << n;
                EXPECT_LE(s.begin[n], s.end[n]);
                EXPECT_LE(s.end[n], url.size());
            } else {
                EXPECT_EQ(s.field(url, n), "") << "field " << n;
            }
        }
        EXPECT_EQ(s.hasPath, c.path != nullptr);
        if (c.path) {
            EXPECT_EQ(s.path(url), c.path);
            EXPECT_EQ(url[s.pathBegin - 1], '/');
        } else {
            EXPECT_EQ(s.pathBegin, url.size());
        }
    }
}

}  // namespace
