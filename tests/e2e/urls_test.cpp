// Every dvb:// URL form of the shared table (tests/support/url_forms.h)
// through the C interface: a refused form is answered at once (event 6 for
// an open, 1 for a subscription and for the same-carousel test) with no
// table requested; an accepted one names the object the table says, and
// gets that object's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"
#include "tests/support/url_forms.h"

namespace {

using namespace dsmcc_test;

// A form without a URL becomes a null pointer, so the null argument is tested too. The pointer
// belongs to the form's own string and lasts only as long as the form.
const char* urlOf(const UrlForm& form) { return form.url ? form.url->c_str() : nullptr; }

class UrlFormsTest : public StartedLibrary {};

// All forms are opened before service 1's table is delivered, so a refusal can rest on the URL
// alone. The accepted opens are checked in a second pass, once the carousel has been played.
TEST_F(UrlFormsTest, EveryFormOpensWhatItNamesOrIsAnsweredAtOnce) {
    const TestCarousel carousel = makeCarousel(urlFormTree(), 1, 0x0100, 0x0B, 1);
    const std::vector<UrlForm> forms = urlForms();
    std::vector<void*> accepted;
    for (size_t i = 0; i < forms.size(); ++i) {
        const UrlForm& form = forms[i];
        SCOPED_TRACE(form.what);
        resetHost();
        void* h = handle(i + 1);
        ASSERT_EQ(dsmcc_get_file(urlOf(form), h), 2);
        if (form.accepted) {
            EXPECT_TRUE(objectEventsFor(h).empty());
            // The first open requests service 1's table and later ones wait on that request, so
            // the count since resetHost is 1 at index 0 and 0 afterwards. This needs the first
            // form in the table to be an accepted one.
            EXPECT_EQ(countDvbCalls(DvbCall::StartPmtRequest, 1), i == 0 ? 1u : 0u);
            accepted.push_back(h);
            continue;
        }
        const auto outcome = events();
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_FAILED);
        EXPECT_EQ(outcome[0].handle, h);
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(dvbCalls().empty()) << describe(dvbCalls().front());
        EXPECT_EQ(dsmcc_close_file(h), 0);
    }

    resetHost();
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, accepted, 6);
    for (size_t i = 0; i < forms.size(); ++i) {
        const UrlForm& form = forms[i];
        if (!form.accepted) continue;
        SCOPED_TRACE(form.what);
        void* h = handle(i + 1);
        const auto outcome = objectEventsFor(h);
        ASSERT_EQ(outcome.size(), 1u);
        ASSERT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
        unsigned long kind = 0;
        ASSERT_EQ(dsmcc_get_object_kind(h, &kind), 0);
        // The root and "dir" are directories, which have no contentOf text to compare, so only
        // their kind is checked.
        if (form.path.empty() || form.path == "dir") {
            EXPECT_NE(kind, static_cast<unsigned long>(DSMCC_KIND_FIL));
        } else {
            EXPECT_EQ(kind, static_cast<unsigned long>(DSMCC_KIND_FIL));
            EXPECT_EQ(readAll(h), contentOf(form.path));
        }
    }
}

TEST_F(UrlFormsTest, RefusedFormsFailSubscriptionsAndTheSameCarouselTestAtOnce) {
    for (const UrlForm& form : urlForms()) {
        if (form.accepted) continue;
        SCOPED_TRACE(form.what);
        resetHost();
        EXPECT_EQ(dsmcc_stream_event_subscribe(urlOf(form), "ev", nullptr, handle(7), handle(8)),
                  1);
        // A marker value: a refused URL, in either argument position, must leave the result
        // unwritten.
        int result = 42;
        EXPECT_EQ(dsmcc_same_carousel(urlOf(form), "dvb://1.1.1.b/", &result), 1);
        EXPECT_EQ(dsmcc_same_carousel("dvb://1.1.1.b/", urlOf(form), &result), 1);
        EXPECT_EQ(result, 42);
        EXPECT_TRUE(events().empty());
        EXPECT_TRUE(dvbCalls().empty()) << describe(dvbCalls().front());
    }
}

}  // namespace
