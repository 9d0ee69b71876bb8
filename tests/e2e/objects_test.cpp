// Objects through the C interface on hand-made carousels: which object a
// name reaches (dsmcc_get_object_id), and how every kind of path ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
namespace w = dsmcc_writer;

class ObjectsTest : public StartedLibrary {};

struct ObjectId {
    unsigned long carouselId = 0, moduleId = 0;
    std::vector<unsigned char> key;
    bool operator==(const ObjectId& o) const {
        return carouselId == o.carouselId && moduleId == o.moduleId && key == o.key;
    }
};

ObjectId objectIdOf(void* h) {
    ObjectId id;
    unsigned char key[DSMCC_OBJECT_KEY_MAX];
    unsigned int keyLength = 0;
    EXPECT_EQ(dsmcc_get_object_id(h, &id.carouselId, &id.moduleId, key, &keyLength), 0);
    id.key.assign(key, key + keyLength);
    return id;
}

// One directory (module 2, key 10) bound as "a" and "b" in the service
// gateway and as "self" inside itself; "x.txt" is bound in it and, as "g",
// in the service gateway.
TestCarousel carouselWithSharedDirectory(uint32_t carouselId) {
    HandmadeModule one{1, {}}, two{2, {}};
    const uint8_t tag = 0x0B;
    w::putBytes(one.payload,
                w::directoryMessage(objectKey(1),
                                    {bindObject("a", w::kKindDir, 2, 10, tag, carouselId),
                                     bindObject("b", w::kKindDir, 2, 10, tag, carouselId),
                                     bindObject("f", w::kKindFil, 1, 2, tag, carouselId),
                                     bindObject("g", w::kKindFil, 2, 11, tag, carouselId)},
                                    true));
    w::putBytes(one.payload, w::fileMessage(objectKey(2), w::Bytes{'f'}));
    w::putBytes(two.payload,
                w::directoryMessage(objectKey(10),
                                    {bindObject("self", w::kKindDir, 2, 10, tag, carouselId),
                                     bindObject("x.txt", w::kKindFil, 2, 11, tag, carouselId)}));
    w::putBytes(two.payload, w::fileMessage(objectKey(11), w::Bytes{'x'}));
    return assembleCarousel({one, two}, 1, 1, 1, 0x0100, tag, carouselId);
}

TEST_F(ObjectsTest, ObjectIdTellsOneObjectUnderTwoNamesFromTwoObjects) {
    const TestCarousel carousel = carouselWithSharedDirectory(0x2A);
    const std::vector<std::string> paths = {"a", "b", "a/self", "b/self/self",
                                            "",  "f", "g",      "a/x.txt"};
    EXPECT_EQ(dsmcc_get_object_id(handle(1), nullptr, nullptr, nullptr, nullptr), 1);
    for (uintptr_t i = 0; i < paths.size(); ++i)
        ASSERT_EQ(dsmcc_get_file(carousel.url(paths[i]).c_str(), handle(i + 1)), 2);
    EXPECT_EQ(dsmcc_get_object_id(handle(1), nullptr, nullptr, nullptr, nullptr), 2);  // pending
    deliverPmt(1, carousel.pmt);
    std::vector<void*> handles;
    for (uintptr_t i = 0; i < paths.size(); ++i) handles.push_back(handle(i + 1));
    dropCyclesUntilDecided(carousel, handles);

    std::vector<ObjectId> ids;
    for (uintptr_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const auto outcome = objectEventsFor(handle(i + 1));
        ASSERT_EQ(outcome.size(), 1u);
        ASSERT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
        ids.push_back(objectIdOf(handle(i + 1)));
        EXPECT_EQ(ids.back().carouselId, 0x2Au);
    }
    const ObjectId directory{0x2A, 2, {0, 0, 0, 10}};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ids[i], directory) << paths[i];
    EXPECT_EQ(ids[4], (ObjectId{0x2A, 1, {0, 0, 0, 1}}));  // the service gateway
    EXPECT_EQ(ids[5], (ObjectId{0x2A, 1, {0, 0, 0, 2}}));
    EXPECT_EQ(ids[6], (ObjectId{0x2A, 2, {0, 0, 0, 11}}));
    EXPECT_EQ(ids[7], ids[6]);

    // Null outputs are skipped; a closed handle is unknown.
    EXPECT_EQ(dsmcc_get_object_id(handle(1), nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(dsmcc_close_file(handle(1)), 0);
    EXPECT_EQ(dsmcc_get_object_id(handle(1), nullptr, nullptr, nullptr, nullptr), 1);
}

// ---------------------------------------------------------------------------
// How paths end: one walk for reads, listings and lookups

// The DDBs of every module but `skipped`, with the DSI and DII first.
void dropCycleWithout(const TestCarousel& carousel, uint16_t skipped) {
    dropSections(carousel.pid, carousel.built.sections.dsi);
    dropSections(carousel.pid, carousel.built.sections.dii);
    for (const w::Bytes& ddb : carousel.built.sections.ddb) {
        if (ddb.size() > 4 && ((ddb[3] << 8) | ddb[4]) == skipped) continue;
        dropSection(carousel.pid, ddb);
    }
}

// A binding to an object of another carousel (a Lite Options profile).
w::Binding externalBinding(const std::string& name, uint32_t kind) {
    w::LiteOptionsProfile where;
    where.carouselId = 0x99;
    where.transport_stream_id = 0x0102;
    where.original_network_id = 0x0304;
    where.service_id = 0x0506;
    w::Binding b;
    b.name = name;
    b.kind = kind;
    b.bindingType = kind == w::kKindDir ? 0x02 : 0x01;
    b.ior = w::ior(kind, {w::liteOptionsProfile(where)});
    return b;
}

// Module 1: the service gateway (key 1) and index.html (2); "ghost.txt"
// names key 99, which module 1 does not hold. Module 2: "css" (20) with
// style.css (22), and "empty" (21); "gone" names key 98, not in module 2.
// Module 3 (never sent until the test says so): "late" (30) with x.txt (31).
// "elsewhere" and "otherdir" lie in another carousel; "unannounced.txt" names
// module 7, which the DII does not announce.
TestCarousel carouselOfOddPaths() {
    HandmadeModule one{1, {}}, two{2, {}}, three{3, {}};
    w::putBytes(
        one.payload,
        w::directoryMessage(
            objectKey(1),
            {bindObject("index.html", w::kKindFil, 1, 2), bindObject("css", w::kKindDir, 2, 20),
             bindObject("ghost.txt", w::kKindFil, 1, 99), bindObject("gone", w::kKindDir, 2, 98),
             bindObject("late", w::kKindDir, 3, 30), bindObject("empty", w::kKindDir, 2, 21),
             externalBinding("elsewhere", w::kKindFil), externalBinding("otherdir", w::kKindDir),
             bindObject("unannounced.txt", w::kKindFil, 7, 70)},
            true));
    w::putBytes(one.payload, w::fileMessage(objectKey(2), w::Bytes{'<', 'p', '>'}));
    w::putBytes(two.payload,
                w::directoryMessage(objectKey(20), {bindObject("style.css", w::kKindFil, 2, 22)}));
    w::putBytes(two.payload, w::directoryMessage(objectKey(21), {}));
    w::putBytes(two.payload, w::fileMessage(objectKey(22), w::Bytes{'b', '{', '}'}));
    w::putBytes(three.payload,
                w::directoryMessage(objectKey(30), {bindObject("x.txt", w::kKindFil, 3, 31)}));
    w::putBytes(three.payload, w::fileMessage(objectKey(31), w::Bytes{'x'}));
    return assembleCarousel({one, two, three}, 1, 1);
}

TEST_F(ObjectsTest, EveryPathEndsWithOneOutcomeOpenedEarlyOrLate) {
    struct Case {
        const char* path;
        int outcome;           // 0: none while module 3 is missing
        const char* contents;  // what a read gives (a listing for a directory)
    };
    const Case cases[] = {
        {"index.html", DSMCC_EVENT_OBJECT_ACQUIRED, "<p>"},
        {"css", DSMCC_EVENT_OBJECT_ACQUIRED, "style.css"},  // its own module, not its parent's
        {"css/style.css", DSMCC_EVENT_OBJECT_ACQUIRED, "b{}"},
        {"empty", DSMCC_EVENT_OBJECT_ACQUIRED, ""},
        {"ghost.txt", DSMCC_EVENT_OBJECT_FAILED, nullptr},   // key missing from its module
        {"gone", DSMCC_EVENT_OBJECT_FAILED, nullptr},        // subdirectory missing from its module
        {"gone/a.txt", DSMCC_EVENT_OBJECT_FAILED, nullptr},  // ... as a step of a path
        {"index.html/x", DSMCC_EVENT_OBJECT_FAILED, nullptr},
        {"css/none", DSMCC_EVENT_OBJECT_FAILED, nullptr},
        {"unannounced.txt", DSMCC_EVENT_OBJECT_FAILED, nullptr},  // its DII lacks the module
        {"elsewhere", DSMCC_EVENT_OBJECT_FAILED, nullptr},        // in another carousel
        {"otherdir/x.txt", DSMCC_EVENT_OBJECT_FAILED, nullptr},   // ... as a step of a path
        {"late", 0, "x.txt"},  // waits for its module, then arrives
        {"late/x.txt", 0, "x"},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    const TestCarousel carousel = carouselOfOddPaths();
    // Handles 1..n open before the table arrives, 101.. once the carousel is
    // mounted and still missing module 3.
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(dsmcc_get_file(carousel.url(cases[i].path).c_str(), handle(1 + i)), 2);
    deliverPmt(1, carousel.pmt);
    dropCycleWithout(carousel, 3);
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(dsmcc_get_file(carousel.url(cases[i].path).c_str(), handle(101 + i)), 2);
    for (int cycle = 0; cycle < 3; ++cycle) dropCycleWithout(carousel, 3);

    for (const uintptr_t base : {uintptr_t{1}, uintptr_t{101}}) {
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(std::string(cases[i].path) + (base == 1 ? " (early)" : " (late)"));
            const auto outcome = objectEventsFor(handle(base + i));
            if (cases[i].outcome == 0) {
                EXPECT_TRUE(outcome.empty());
                continue;
            }
            ASSERT_EQ(outcome.size(), 1u);
            EXPECT_EQ(outcome[0].type, cases[i].outcome);
            int r = -1;
            const std::string contents = readAll(handle(base + i), &r);
            if (cases[i].contents) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(contents, cases[i].contents);
            } else {
                EXPECT_EQ(r, 2);
            }
        }
    }

    // Module 3 comes: the waiting opens arrive, and nothing else is told twice.
    dropCycle(carousel);
    dropCycle(carousel);
    for (const uintptr_t base : {uintptr_t{1}, uintptr_t{101}}) {
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(std::string(cases[i].path) + (base == 1 ? " (early)" : " (late)"));
            const auto outcome = objectEventsFor(handle(base + i));
            ASSERT_EQ(outcome.size(), 1u);
            if (cases[i].outcome != 0) continue;
            EXPECT_EQ(outcome[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
            EXPECT_EQ(readAll(handle(base + i)), cases[i].contents);
        }
    }
}

}  // namespace
