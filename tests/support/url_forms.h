// url_forms.h - the table of dvb:// URL forms that the library's reader, the
// library through its C interface and the tool are all held to, and the
// carousel tree the forms name (header only).
//
// Every form names the tree of urlFormTree() on service 1, component tag
// 0x0B: an accepted form gives the decoded path it names, a refused one
// (accepted false) must be answered at once, with no table requested.
#ifndef DSMCC_TESTS_URL_FORMS_H
#define DSMCC_TESTS_URL_FORMS_H

#include <optional>
#include <string>
#include <vector>

#include "writer/dsmcc_writer.h"

namespace dsmcc_test {

struct UrlForm {
    const char* what;
    std::optional<std::string> url;  // nullopt: a null pointer
    bool accepted;
    std::string path;  // the decoded path an accepted form names
};

// 255 bytes: the longest object path the library looks up.
inline std::string longestPath() { return "long/" + std::string(250, 'n'); }

// The content of a file of the tree is told by its path.
inline std::string contentOf(const std::string& path) { return "content of " + path + "\n"; }

inline dsmcc_writer::Node urlFormTree() {
    namespace w = dsmcc_writer;
    auto f = [](const std::string& dir, const std::string& name) {
        return w::file(name, contentOf(dir.empty() ? name : dir + "/" + name));
    };
    return w::directory("",
                        {f("", "index.html"), f("", "x y.txt"), f("", "q?.txt"), f("", "p%.txt"),
                         f("", "a,b.txt"), w::directory("dir", {f("dir", "a.txt")}),
                         w::directory("long", {f("long", std::string(250, 'n'))})});
}

inline std::vector<UrlForm> urlForms() {
    const std::string base = "dvb://1.1.1.b/";
    return {
        {"plain", base + "index.html", true, "index.html"},
        {"scheme and digits in upper case", std::string("DVB://1.1.1.B/index.html"), true,
         "index.html"},
        {"leading zeros", std::string("dvb://0001.01.0001.0b/index.html"), true, "index.html"},
        {"root with slash", base, true, ""},
        {"root without slash", std::string("dvb://1.1.1.b"), true, ""},
        {"directory with a final slash", base + "dir/", true, "dir"},
        {"dot and empty components", base + "./dir//a.txt", true, "dir/a.txt"},
        {"space encoded", base + "x%20y.txt", true, "x y.txt"},
        {"space as itself", base + "x y.txt", true, "x y.txt"},
        {"question mark encoded", base + "q%3F.txt", true, "q?.txt"},
        {"question mark as itself", base + "q?.txt", true, "q?.txt"},
        {"percent encoded", base + "p%25.txt", true, "p%.txt"},
        {"comma", base + "a,b.txt", true, "a,b.txt"},
        {"path of 255 bytes", base + longestPath(), true, longestPath()},
        {"path of 256 bytes (its first 255 name a file)", base + longestPath() + "n", false, ""},
        {"component tag missing", std::string("dvb://1.1.1/index.html"), false, ""},
        {"fifth field", std::string("dvb://1.1.1.b.0/index.html"), false, ""},
        {"empty field", std::string("dvb://1..1.b/index.html"), false, ""},
        {"field not hexadecimal", std::string("dvb://1.1.1.x/index.html"), false, ""},
        {"0x prefix", std::string("dvb://1.1.0x1.b/index.html"), false, ""},
        {"service id above 0xFFFF", std::string("dvb://1.1.10001.b/index.html"), false, ""},
        {"component tag above 0xFF", std::string("dvb://1.1.1.10b/index.html"), false, ""},
        {"dot dot", base + "dir/../index.html", false, ""},
        {"percent without two digits", base + "p%2", false, ""},
        {"percent with non-digits", base + "p%zz.txt", false, ""},
        {"encoded zero byte", base + "a%00b", false, ""},
        {"encoded slash", base + "dir%2Fa.txt", false, ""},
        {"empty", std::string(""), false, ""},
        {"scheme only", std::string("dvb://"), false, ""},
        {"other scheme", std::string("http://1.1.1.b/index.html"), false, ""},
        {"leading space", std::string(" dvb://1.1.1.b/index.html"), false, ""},
        {"null", std::nullopt, false, ""},
    };
}

}  // namespace dsmcc_test

#endif  // DSMCC_TESTS_URL_FORMS_H
