// oc_request_test.cpp - object requests: what the requester is told for each
// kind of outcome, waiting for DIIs and modules, allowCached, new versions,
// cancellation (also from inside the callbacks), and the directory prefetch
// walk on cycles and deep trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "carousel/oc/DSMCC_OC.h"
#include "tests/oc/oc_support.h"
#include "writer/dsmcc_writer.h"

using namespace dsmcc_writer;
using namespace octest;

namespace {

class OcRequest : public OcFixture {};

Node Site() {
    return directory(
        "", {file("index.html", "<html>hello</html>"),
             directory("docs", {file("a.txt", "A"), file("b.txt", "BB")}),
             streamEvent("sevent", {{"go", 1}}, 0x0013, 0x0014), stream("video", 0x0020),
             external("ext", kKindFil, Elsewhere()), external("extdir", kKindDir, Elsewhere())});
}

uint32_t Be32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// The messageBody of the object at `path`, found in its module's message
// chain by objectKey (TR 101 202 table 4.5: the header, objectKey,
// objectKind, objectInfo, serviceContextList, messageBody_length).
Bytes MessageBody(const ObjectCarousel& oc, const std::string& path) {
    const ObjectLocation& where = oc.objects.at(path);
    for (const CarouselModule& module : oc.modules) {
        if (module.moduleId != where.moduleId) continue;
        const Bytes& chain = module.payload;
        for (size_t at = 0; at + 12 <= chain.size(); at += 12 + Be32(chain, at + 8)) {
            const Bytes m(chain.begin() + static_cast<long>(at),
                          chain.begin() + static_cast<long>(std::min<size_t>(
                                              chain.size(), at + 12 + Be32(chain, at + 8))));
            size_t p = 12;
            const size_t keyLength = m.at(p);
            if (Bytes(m.begin() + 13, m.begin() + 13 + static_cast<long>(keyLength)) !=
                where.objectKey)
                continue;
            p += 1 + keyLength;
            p += 4 + Be32(m, p);                    // objectKind
            p += 2 + (m.at(p) << 8 | m.at(p + 1));  // objectInfo
            const size_t contexts = m.at(p++);
            for (size_t i = 0; i < contexts; ++i) p += 6 + (m.at(p + 4) << 8 | m.at(p + 5));
            const size_t bodyLength = Be32(m, p);
            p += 4;
            if (p + bodyLength > m.size()) return {};
            return Bytes(m.begin() + static_cast<long>(p),
                         m.begin() + static_cast<long>(p + bodyLength));
        }
    }
    return {};
}

// A hand-made carousel for what the tree writer cannot express: a service
// gateway binding inside the root, a binding whose IOR does not parse, and a
// file message whose objectInfo runs past the message.
Assembled Odd() {
    Binding gateway = Bind("gw", kKindSrg, 1, 1);
    Binding broken = Bind("broken", kKindFil, 1, 3);
    broken.ior[15] = 0x07;  // profileId_tag 0x49534F07: no profile this layer knows
    Binding brokenDir = Bind("brokendir", kKindDir, 1, 1);
    brokenDir.ior[15] = 0x07;
    Bytes bad = fileMessage(Key(4), toBytes("x"));
    bad[25] = 0xFF;  // objectInfo_length
    bad[26] = 0xFF;
    ModuleDef m;
    m.moduleId = 1;
    m.payload = Cat({directoryMessage(Key(1),
                                      {gateway, broken, brokenDir, Bind("f.txt", kKindFil, 1, 2),
                                       Bind("bad.txt", kKindFil, 1, 4)},
                                      true),
                     fileMessage(Key(2), toBytes("F")), bad});
    return Assemble({m}, 1, Key(1));
}

}  // namespace

// Every row of the table of what the requester is told.
TEST_F(OcRequest, ReportTable) {
    ObjectCarousel oc = buildObjectCarousel(Site(), CarouselOptions());
    Carousel c;
    c.Feed(oc.cycle());
    ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    struct Row {
        const char* path;
        DSMCCOCDL_OBJSTATE state;
        const char* data;  // null: no data
        unsigned long kind;
    } rows[] = {
        {"index.html", DSMCCOCDL_OBJECT_ACQUIRED, "<html>hello</html>", kKindFil},
        {"/docs//b.txt", DSMCCOCDL_OBJECT_ACQUIRED, "BB", kKindFil},
        {"docs", DSMCCOCDL_OBJECT_ACQUIRED, nullptr, kKindDir},
        {"docs/", DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0},
        {"index.html/", DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0},
        {"", DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0},
        {"nothere", DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0},
        {"docs/nothere", DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0},
        {"ext", DSMCCOCDL_OBJECT_EXTERNAL, nullptr, kKindFil},
        // A step through an external directory: the rest lies elsewhere.
        {"extdir/x.txt", DSMCCOCDL_OBJECT_EXTERNAL, nullptr, kKindDir},
    };
    int key = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        std::vector<Report> got = c.Request(r.path, &key);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(&key, got[0].key);
        EXPECT_EQ(r.state, got[0].state) << std::hex << got[0].kind << " " << got[0].length;
        EXPECT_EQ(r.kind, got[0].kind);
        if (r.data) {
            EXPECT_EQ(std::string(r.data), std::string(got[0].data.begin(), got[0].data.end()));
            EXPECT_EQ(std::string(r.data).size(), got[0].length);
        } else {
            EXPECT_TRUE(got[0].dataNull);
            EXPECT_EQ(0u, got[0].length);
        }
    }
    // Stream and stream-event objects hand out their body after four bytes.
    for (auto [path, kind] :
         {std::pair<const char*, uint32_t>{"sevent", kKindSte}, {"video", kKindStr}}) {
        SCOPED_TRACE(path);
        std::vector<Report> got = c.Request(path, &key);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, got[0].state);
        EXPECT_EQ(kind, got[0].kind);
        const Bytes body = MessageBody(oc, path);
        ASSERT_GT(body.size(), 4u);
        EXPECT_EQ(Bytes(body.begin() + 4, body.end()), got[0].data);
        EXPECT_EQ(body.size() - 4, got[0].length);
    }
}

TEST_F(OcRequest, OddBindings) {
    Assembled a = Odd();
    Carousel c;
    c.Feed(a.cycle());
    ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    int key = 0;
    // A service gateway binding named as the object: does not exist, its kind told.
    std::vector<Report> got = c.Request("gw", &key);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(DSMCCOCDL_OBJECT_DOESNOTEXIST, got[0].state);
    EXPECT_EQ(kKindSrg, got[0].kind);
    // ... and as a step of the path it is a directory like any other.
    got = c.Request("gw/gw/f.txt", &key);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, got[0].state);
    EXPECT_EQ("F", std::string(got[0].data.begin(), got[0].data.end()));
    // A binding whose IOR does not parse names nothing.
    for (const char* path : {"broken", "brokendir/f.txt", "brokendir"}) {
        got = c.Request(path, &key);
        ASSERT_EQ(1u, got.size()) << path;
        EXPECT_EQ(DSMCCOCDL_OBJECT_DOESNOTEXIST, got[0].state) << path;
        EXPECT_EQ(0u, got[0].kind) << path;
    }
    // A message whose parts run past it: one warning in the library's log
    // (nothing on stdout), and the request ends (this version of the
    // module never gives the object).
    std::vector<std::pair<int, std::string>> logged;
    DSMCCDC_SetLogSink(
        [](void* context, int level, const char* message) {
            static_cast<std::vector<std::pair<int, std::string>>*>(context)->emplace_back(level,
                                                                                          message);
        },
        &logged, DSMCCDC_LOG_WARNING);
    testing::internal::CaptureStdout();
    got = c.Request("bad.txt", &key);
    std::string out = testing::internal::GetCapturedStdout();
    DSMCCDC_SetLogSink(nullptr, nullptr, 0);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(DSMCCOCDL_OBJECT_DOESNOTEXIST, got[0].state);
    EXPECT_EQ(0u, got[0].kind);
    EXPECT_EQ("", out);
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(DSMCCDC_LOG_WARNING, logged[0].first);
    EXPECT_EQ("bad object header: bad.txt", logged[0].second);
}

// A path the record cannot hold whole is refused, not cut (cut, it would
// name another object); one of 255 characters is taken.
TEST_F(OcRequest, PathLongerThan255CharactersIsRefused) {
    Carousel c;
    int key = 0;
    EXPECT_EQ(0, DSMCCOC_RequestObject(c.h(), std::string(256, 'p').c_str(), &key, 1));
    EXPECT_EQ(0u, c.RequestCount());
    c.Request(std::string(255, 'p'), &key);
    ASSERT_EQ(1u, c.RequestCount());
    EXPECT_EQ(std::string(255, 'p'), c.h()->oc.requestList->path);
    DSMCCOC_CancelObjectRequest(c.h(), std::string(256, 'p').c_str(), &key);
    EXPECT_EQ(1u, c.RequestCount());
    DSMCCOC_CancelObjectRequest(c.h(), std::string(255, 'p').c_str(), &key);
    EXPECT_EQ(0u, c.RequestCount());
}

// A request made before anything arrived waits for the service gateway and
// is told once its module is in.
TEST_F(OcRequest, RequestBeforeMountIsResolvedWhenMounted) {
    ObjectCarousel oc = buildObjectCarousel(Site(), CarouselOptions());
    Carousel c;
    int key = 0;
    EXPECT_TRUE(c.Request("docs/a.txt", &key).empty());
    c.Feed(oc.sections.dsi);
    c.Feed(oc.sections.dii);
    EXPECT_TRUE(c.reports.empty());
    c.Feed(oc.sections.ddb);
    ASSERT_FALSE(c.reports.empty());
    EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, c.reports.back().state);
    EXPECT_EQ("A", std::string(c.reports.back().data.begin(), c.reports.back().data.end()));
}

// On demand, a file in a module of a DII not yet requested takes three
// events: the DII is requested (with its stream), the DII arrives and the
// module starts, the module completes and the file is told.
TEST_F(OcRequest, WaitsForDiiThenModule) {
    Assembled a = Assemble(GatewayAndFile("f.txt", "second", kDii2), 1, Key(1));
    Carousel c(0xFFFFFFFF, 0);
    c.Feed(a.dsi);
    c.Feed(a.dii.at(kDii1));
    c.Feed(a.ddbs.at(1));
    ASSERT_EQ(DSMCCOCDL_MOUNTED, c.state());
    EXPECT_EQ(1u, c.dc()->diiCount);
    c.streamRequests.clear();
    int key = 0;
    EXPECT_TRUE(c.Request("f.txt", &key, 0).empty());
    EXPECT_EQ(2u, c.dc()->diiCount) << "its DII is requested";
    EXPECT_EQ(std::vector<uint16_t>{kTag}, c.streamRequests);
    c.Feed(a.ddbs.at(2));  // not yet known: ignored
    c.Feed(a.dii.at(kDii2));
    EXPECT_TRUE(c.reports.empty());
    ASSERT_NE(nullptr, c.Module(2));
    EXPECT_EQ(1, c.Module(2)->active) << "the module is started when its DII arrives";
    c.Feed(a.ddbs.at(2));
    ASSERT_EQ(1u, c.reports.size());
    EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, c.reports[0].state);
    EXPECT_EQ("second", std::string(c.reports[0].data.begin(), c.reports[0].data.end()));
}

// allowCached 0: data that predates the request is fetched again; with the
// same tick, or without a clock, or with allowCached 1, the data serves.
TEST_F(OcRequest, AllowCachedZeroRefetchesOldModules) {
    ObjectCarousel oc = buildObjectCarousel(Site(), CarouselOptions());
    uint16_t module = oc.objects.at("index.html").moduleId;
    Carousel c;
    g_tick = 100;
    c.Feed(oc.cycle());
    int key = 0;
    EXPECT_EQ(1u, c.Request("index.html", &key, 0).size()) << "completed at the request's tick";
    g_tick = 200;
    EXPECT_EQ(1u, c.Request("index.html", &key, 1).size());
    EXPECT_TRUE(c.Request("index.html", &key, 0).empty());
    const DSMCCDC_MODULE* m = c.Module(module);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, m->complete) << "restarted";
    EXPECT_NE(nullptr, m->data) << "its old data stays until the new acquisition";
    g_tick = 300;
    c.Feed(DdbsOf(oc, module));
    ASSERT_FALSE(c.reports.empty());
    const Report& r = c.reports.back();
    EXPECT_EQ(&key, r.key);
    EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, r.state);
    EXPECT_EQ("<html>hello</html>", std::string(r.data.begin(), r.data.end()));
    EXPECT_EQ(300u, c.Module(module)->completionTick);

    Carousel noClock(0xFFFFFFFF, 1, nullptr, nullptr, false);
    noClock.Feed(oc.cycle());
    EXPECT_EQ(1u, noClock.Request("index.html", &key, 0).size());
}

// A new version of the directory's module turns "does not exist" into
// "acquired"; a module removal sends an acquired request back to waiting
// without a word.
TEST_F(OcRequest, NewDirectoryVersionFindsTheNewFile) {
    const TwoVersions oc = TwoVersionCarousel();
    Carousel c;
    c.Feed(oc.first.cycle());
    int keyA = 0, keyB = 0;
    ASSERT_EQ(1u, c.Request("a.txt", &keyA).size());
    std::vector<Report> got = c.Request("b.txt", &keyB);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(DSMCCOCDL_OBJECT_DOESNOTEXIST, got[0].state);
    c.Feed(oc.first.cycle());  // the same version again: nothing new
    c.reports.clear();

    c.Feed(oc.second.sections.dii);
    EXPECT_TRUE(c.reports.empty());
    for (DSMCCOC_REQUEST* r = c.h()->oc.requestList; r; r = r->next) {
        EXPECT_EQ(DSMCCOCDL_OBJECT_WAITING, r->state) << r->path;
    }
    c.Feed(oc.second.sections.ddb);
    bool toldB = false, toldA = false;
    for (const Report& r : c.reports) {
        EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, r.state);
        if (r.key == &keyB) toldB = std::string(r.data.begin(), r.data.end()) == "B";
        if (r.key == &keyA) toldA = true;
    }
    EXPECT_TRUE(toldB);
    EXPECT_TRUE(toldA) << "resolved again from the root and told again";
}

namespace {
void CancelSelf(Carousel& c, const Report& r) {
    DSMCCOC_CancelObjectRequest(c.h(), static_cast<const char*>(c.userData), r.key);
}
}  // namespace

TEST_F(OcRequest, CancelFromInsideTheCallback) {
    ObjectCarousel oc = buildObjectCarousel(Site(), CarouselOptions());
    Carousel c;
    c.userData = const_cast<char*>("docs/a.txt");
    c.onReport = CancelSelf;
    int key = 0;
    // Before mounting: waits, then the callback cancels it when it is told.
    EXPECT_TRUE(c.Request("docs/a.txt", &key).empty());
    c.Feed(oc.cycle());
    ASSERT_EQ(1u, c.reports.size());
    EXPECT_EQ(0u, c.RequestCount());
    c.Feed(oc.cycle());
    EXPECT_EQ(1u, c.reports.size()) << "a cancelled request is never told again";
    // Mounted: told at once inside DSMCCOC_RequestObject, cancelled there.
    EXPECT_EQ(1u, c.Request("docs/a.txt", &key).size());
    EXPECT_EQ(0u, c.RequestCount());
    EXPECT_EQ(0u, Lock().recursiveAttempts);
}

namespace {
struct CancelOther {
    const char* path;
    void* key;
};
void CancelTheOther(Carousel& c, const Report&) {
    auto* o = static_cast<CancelOther*>(c.userData);
    DSMCCOC_CancelObjectRequest(c.h(), o->path, o->key);
    c.onReport = nullptr;
}
}  // namespace

// The callback of one request cancels the one the walk would visit next.
TEST_F(OcRequest, CancelOfTheNextRequestFromInsideTheCallback) {
    ObjectCarousel oc = buildObjectCarousel(Site(), CarouselOptions());
    Carousel c;
    int older = 0, newer = 0;
    c.Request("docs/a.txt", &older);
    c.Request("docs/b.txt", &newer);  // head of the list, resolved first
    CancelOther o{"docs/a.txt", &older};
    c.userData = &o;
    c.onReport = CancelTheOther;
    c.Feed(oc.cycle());
    ASSERT_FALSE(c.reports.empty());
    for (const Report& r : c.reports) EXPECT_EQ(&newer, r.key);
    EXPECT_EQ(1u, c.RequestCount());
}

TEST_F(OcRequest, CancelMatchesPathAndKeyNewestFirst) {
    Carousel c;
    int key = 0, other = 0;
    g_tick = 1;
    c.Request("a", &key);
    g_tick = 2;
    c.Request("a", &key);
    DSMCCOC_CancelObjectRequest(c.h(), "a", &other);
    DSMCCOC_CancelObjectRequest(c.h(), "b", &key);
    EXPECT_EQ(2u, c.RequestCount()) << "unknown key or path: nothing changes";
    DSMCCOC_CancelObjectRequest(c.h(), "a", &key);
    ASSERT_EQ(1u, c.RequestCount());
    EXPECT_EQ(1u, c.h()->oc.requestList->requestTick) << "the newer one went";
}

namespace {
void CancelOnTimeout(Carousel& c, const Report& r) {
    if (r.state == DSMCCOCDL_OBJECT_TIMEOUT) {
        DSMCCOC_CancelObjectRequest(c.h(), "f.txt", r.key);
    }
}
}  // namespace

// Module time-outs (only when the owner runs the check): every request that
// waits for the module is told TIMEOUT and keeps waiting; a request cancelled
// from inside that callback goes without the walk losing its way.
TEST_F(OcRequest, ModuleTimeoutTellsWaitersAndSurvivesCancels) {
    std::vector<ModuleDef> modules = GatewayAndFile("f.txt", "late");
    BiopModuleInfo info;
    info.moduleTimeOut = 5000;  // 5 ms
    Tap t;
    t.use = kBiopObjectUse;
    t.association_tag = kTag;
    info.taps = {t};
    modules[1].moduleInfo = biopModuleInfo(info);
    Assembled a = Assemble(modules, 1, Key(1));

    Carousel c(0xFFFFFFFF, 0);
    g_tick = 1000;
    c.Feed(a.dsi);
    c.Feed(a.dii.at(kDii1));
    c.Feed(a.ddbs.at(1));
    int k1 = 0, k2 = 0, k3 = 0;
    c.Request("f.txt", &k1);
    c.Request("f.txt", &k2);
    c.Request("f.txt", &k3);
    ASSERT_TRUE(c.reports.empty());
    g_tick = 1003;
    DSMCCDC_CheckTimeouts(c.dc());
    EXPECT_TRUE(c.reports.empty()) << "deadline not yet passed";
    g_tick = 1010;
    DSMCCDC_CheckTimeouts(c.dc());
    ASSERT_EQ(3u, c.reports.size());
    for (const Report& r : c.reports) {
        EXPECT_EQ(DSMCCOCDL_OBJECT_TIMEOUT, r.state);
        EXPECT_TRUE(r.dataNull);
        EXPECT_EQ(0u, r.length);
        EXPECT_EQ(0u, r.kind);
    }
    for (DSMCCOC_REQUEST* r = c.h()->oc.requestList; r; r = r->next) {
        EXPECT_EQ(DSMCCOCDL_OBJECT_TIMEOUT, r->state);
    }
    // The requests keep waiting: the module still completes them.
    c.reports.clear();
    c.Feed(a.ddbs.at(2));
    EXPECT_EQ(3u, c.reports.size());
    for (const Report& r : c.reports) EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, r.state);

    // Again, with every TIMEOUT callback cancelling its own request.
    Carousel d(0xFFFFFFFF, 0);
    d.Feed(a.dsi);
    d.Feed(a.dii.at(kDii1));
    d.Feed(a.ddbs.at(1));
    d.Request("f.txt", &k1);
    d.Request("f.txt", &k2);
    d.Request("f.txt", &k3);
    d.onReport = CancelOnTimeout;
    g_tick = 2000;
    DSMCCDC_CheckTimeouts(d.dc());
    EXPECT_EQ(3u, d.reports.size());
    EXPECT_EQ(0u, d.RequestCount());
}

// Directories that refer to one another in a cycle (and to themselves): the
// prefetch walk ends, follows every real reference, and paths through the
// cycle resolve.
TEST_F(OcRequest, PrefetchEndsOnDirectoryCycles) {
    ModuleDef m1, m2, m3, m4;
    m1.moduleId = 1;
    m1.payload = directoryMessage(Key(1), {Bind("a", kKindDir, 2, 2)}, true);
    m2.moduleId = 2;
    m2.payload = directoryMessage(Key(2), {Bind("b", kKindDir, 3, 3), Bind("up", kKindSrg, 1, 1)});
    m3.moduleId = 3;
    m3.payload = directoryMessage(Key(3), {Bind("a", kKindDir, 2, 2), Bind("self", kKindDir, 3, 3),
                                           Bind("f", kKindFil, 4, 4, kDii2)});
    m4.moduleId = 4;
    m4.diiTransactionId = kDii2;
    m4.payload = fileMessage(Key(4), toBytes("deep"));
    Assembled a = Assemble({m1, m2, m3, m4}, 1, Key(1));
    Carousel c;
    c.Feed(a.cycle());
    EXPECT_EQ(2u, c.dc()->diiCount) << "the walk of the cycle requested the second DII";
    EXPECT_NE(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    c.Feed(a.cycle());
    EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    int key = 0;
    std::vector<Report> got = c.Request("a/b/a/b/self/self/f", &key);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("deep", std::string(got[0].data.begin(), got[0].data.end()));
    // The walk as called on its own ends as well.
    const DSMCCDC_MODULE* m = c.Module(3);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(0, DSMCCOC_ResolveModuleRefs(c.h(), m->data, m->dataSize));
    EXPECT_EQ(0, DSMCCOC_ResolveBIOPDIRReferences(c.h(), m->data, m->dataSize));
}

// A deep tree whose every directory lies in a module of its own DII: each
// level is found only by walking the level above. No depth limit loses one.
TEST_F(OcRequest, PrefetchFollowsDeepTrees) {
    const int depth = 60;
    Node leaf = file("leaf.txt", "bottom");
    Node n = directory("d" + std::to_string(depth - 1), {leaf});
    for (int i = depth - 2; i >= 0; --i) {
        std::vector<Node> kids;
        kids.push_back(std::move(n));
        n = directory("d" + std::to_string(i), std::move(kids));
        n.ownModule = true;
    }
    std::vector<Node> top;
    top.push_back(std::move(n));
    Node root = directory("", std::move(top));
    CarouselOptions o;
    o.maxModulesPerDii = 1;
    o.moduleSizeLimit = 200;
    ObjectCarousel oc = buildObjectCarousel(root, o);
    ASSERT_GE(oc.sections.dii.size(), static_cast<size_t>(depth / 2));
    Carousel c;
    int cycles = 0;
    while (c.state() != DSMCCOCDL_MOUNTED_DOWNLOADED && cycles < 2 * depth + 4) {
        c.Feed(oc.cycle());
        ++cycles;
    }
    EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    for (const CarouselModule& m : oc.modules) {
        const DSMCCDC_MODULE* e = c.Module(m.moduleId);
        ASSERT_NE(nullptr, e) << m.moduleId;
        EXPECT_EQ(1, e->complete) << m.moduleId;
    }
}

namespace {

struct Reported {
    const uint8_t* message = nullptr;
    uint16_t moduleId = 0;
};
std::vector<Reported> g_reported;

void NoteReported(Carousel& c, const Report&) {
    Reported r;
    r.message = DSMCCOC_ReportedObject(c.h(), &r.moduleId);
    g_reported.push_back(r);
}

}  // namespace

// An acquired report carries the message the request's walk found (so the
// requester reads location and listing without walking again); any other
// report, and the time outside a report, carry none.
TEST_F(OcRequest, AcquiredReportsCarryTheMessageTheWalkFound) {
    ObjectCarousel oc = buildObjectCarousel(Site(), CarouselOptions());
    Carousel c;
    c.Feed(oc.cycle());
    ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    c.onReport = NoteReported;
    int key = 0;
    for (const char* path : {"docs/b.txt", "docs", "sevent", "nothere", "ext"}) {
        SCOPED_TRACE(path);
        g_reported.clear();
        std::vector<Report> got = c.Request(path, &key);
        ASSERT_EQ(1u, got.size());
        ASSERT_EQ(1u, g_reported.size());
        if (got[0].state != DSMCCOCDL_OBJECT_ACQUIRED) {
            EXPECT_EQ(nullptr, g_reported[0].message);
            continue;
        }
        const ObjectLocation& where = oc.objects.at(path);
        EXPECT_EQ(where.moduleId, g_reported[0].moduleId);
        OBJECTADDRESS a{};
        a.moduleId = where.moduleId;
        a.objectKeyLength = static_cast<uint32_t>(where.objectKey.size());
        for (uint8_t b : where.objectKey) a.objectKey = a.objectKey << 8 | b;
        const DSMCCDC_MODULE* m = c.Module(where.moduleId);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(FindBIOPFromKey(m->data, m->dataSize, &a), g_reported[0].message);
        EXPECT_NE(nullptr, g_reported[0].message);
    }
    EXPECT_EQ(nullptr, DSMCCOC_ReportedObject(c.h(), nullptr));
}
