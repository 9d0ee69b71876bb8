// The dvb:// URL reader on its own: the shared table of forms (which the
// library and the tool are held to as well), the fields it reads, and
// makeDvbUrl as its inverse.
#include "common/dvb_url_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/url_forms.h"

namespace {

using dsmcc_common::DvbUrlFields;
using dsmcc_common::DvbUrlStatus;
using dsmcc_common::readDvbUrl;

// The path is preset so that a refused URL can be shown to leave the caller's fields as they were.
// Accepted forms must all read as the same four ids, 1, 1, 1 and 0x0B, so only the path is
// compared with the table.
TEST(DvbUrlReader, TableOfForms) {
    for (const dsmcc_test::UrlForm& form : dsmcc_test::urlForms()) {
        if (!form.url) continue;  // a null pointer never reaches the reader
        SCOPED_TRACE(form.what);
        DvbUrlFields fields;
        fields.path = "untouched";
        const DvbUrlStatus status = readDvbUrl(*form.url, fields);
        EXPECT_EQ(status == DvbUrlStatus::Ok, form.accepted);
        if (!form.accepted) {
            EXPECT_EQ(fields.path, "untouched");
            continue;
        }
        EXPECT_EQ(fields.originalNetworkId, 1);
        EXPECT_EQ(fields.transportStreamId, 1);
        EXPECT_EQ(fields.serviceId, 1);
        EXPECT_EQ(fields.componentTag, 0x0B);
        EXPECT_EQ(fields.path, form.path);
    }
}

TEST(DvbUrlReader, FieldsAndWhyAFormIsRefused) {
    DvbUrlFields f;
    // Digits are hexadecimal in either case and need no padding: 2f reads as 0x2F and 3C0 as
    // 0x3C0. The ids reach up to 0xFFFF, while ff is the largest tag of one byte.
    ASSERT_EQ(readDvbUrl("dvb://ffff.2f.3C0.ff/a/b.c", f), DvbUrlStatus::Ok);
    EXPECT_EQ(f.originalNetworkId, 0xFFFF);
    EXPECT_EQ(f.transportStreamId, 0x2F);
    EXPECT_EQ(f.serviceId, 0x3C0);
    EXPECT_EQ(f.componentTag, 0xFF);
    EXPECT_EQ(f.path, "a/b.c");

    // Leading zeros add nothing to a value, but a 1 followed by all those zeros passes even 64
    // bits; a reader that let it wrap would see 0 and accept it. The row with %2E%2E shows that
    // the path is judged after decoding, since it spells "..".
    const std::pair<const char*, DvbUrlStatus> refused[] = {
        {"dvb:/1.1.1.1/", DvbUrlStatus::NotDvb},
        {"dvbx://1.1.1.1/", DvbUrlStatus::NotDvb},
        {"dvb://1.1.1/", DvbUrlStatus::BadField},
        {"dvb://1.1.1.1.1/", DvbUrlStatus::BadField},
        {"dvb://-1.1.1.1/", DvbUrlStatus::BadField},
        {"dvb://000000000000000001.1.1.1/", DvbUrlStatus::Ok},  // zeros never overflow
        {"dvb://100000000000000000.1.1.1/", DvbUrlStatus::BadField},
        {"dvb://1.1.1.1/..", DvbUrlStatus::BadPath},
        {"dvb://1.1.1.1/%2E%2E/x", DvbUrlStatus::BadPath},
        {"dvb://1.1.1.1/x%", DvbUrlStatus::BadPath},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.first);
        DvbUrlFields g;
        EXPECT_EQ(readDvbUrl(c.first, g), c.second);
    }
    // A decoded path of 255 bytes is taken, one byte more is refused however
    // it is spelt.
    const std::string name(253, 'x');
    // The limit counts decoded bytes: "a/" and 253 make 255, "ab/" and 253 make 256. Writing a as
    // %61 lengthens the URL by two characters but still gives 255.
    EXPECT_EQ(readDvbUrl("dvb://1.1.1.1/a/" + name, f), DvbUrlStatus::Ok);
    EXPECT_EQ(readDvbUrl("dvb://1.1.1.1/ab/" + name, f), DvbUrlStatus::PathTooLong);
    EXPECT_EQ(readDvbUrl("dvb://1.1.1.1/%61/" + name, f), DvbUrlStatus::Ok);
    EXPECT_EQ(readDvbUrl("dvb://1.1.1.1/%61%62/" + name, f), DvbUrlStatus::PathTooLong);
}

TEST(DvbUrlReader, MakeDvbUrlIsReadBackAsItsFields) {
    DvbUrlFields f;
    f.originalNetworkId = 0x233A;
    f.transportStreamId = 0;
    f.serviceId = 0xFFFF;
    f.componentTag = 0x0B;
    f.path = std::string("d i r/100%\x01?#,.txt");
    const std::string url = dsmcc_common::makeDvbUrl(f);
    // Ids come out as lower-case hex without padding, so 0x0B becomes b. The percent sign must be
    // escaped or the reader would take it for the start of an escape; the space, ?, # and comma
    // stay as they are.
    EXPECT_EQ(url, "dvb://233a.0.ffff.b/d i r/100%25%01?#,.txt");
    DvbUrlFields back;
    ASSERT_EQ(readDvbUrl(url, back), DvbUrlStatus::Ok);
    EXPECT_EQ(back.originalNetworkId, f.originalNetworkId);
    EXPECT_EQ(back.transportStreamId, f.transportStreamId);
    EXPECT_EQ(back.serviceId, f.serviceId);
    EXPECT_EQ(back.componentTag, f.componentTag);
    EXPECT_EQ(back.path, f.path);
}

}  // namespace
