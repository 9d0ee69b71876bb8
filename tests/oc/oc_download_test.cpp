// oc_download_test.cpp - the object-carousel download: mounting through the
// states, the DSI's carousel id, downloadAll 0 and 1, completeness, the
// request pool and the leaked-request report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "carousel/oc/DSMCC_OC.h"
#include "tests/oc/oc_support.h"
#include "writer/dsmcc_writer.h"

using namespace dsmcc_writer;
using namespace octest;

namespace {

class OcTest : public OcFixture {};

// A tree spread over several modules (a small module size limit).
Node Tree() {
    std::vector<Node> docs;
    for (int i = 0; i < 6; ++i)
        docs.push_back(file("f" + std::to_string(i) + ".txt", Bytes(700, 'a' + i)));
    return directory("", {file("index.html", "<html/>"), directory("docs", std::move(docs))});
}

CarouselOptions SmallModules(uint32_t carouselId = 1) {
    CarouselOptions o;
    o.carouselId = carouselId;
    o.moduleSizeLimit = 1500;
    o.blockSize = 512;
    return o;
}

}  // namespace

TEST_F(OcTest, MountsThroughTheStatesAndReportsDownloaded) {
    ObjectCarousel oc = buildObjectCarousel(Tree(), SmallModules());
    ASSERT_GE(oc.modules.size(), 3u);
    uint16_t srgModule = oc.objects.at("").moduleId;
    Carousel c;
    EXPECT_EQ(DSMCCOCDL_NODATA, c.state());
    c.Feed(oc.sections.dsi);
    EXPECT_TRUE(c.states.empty()) << "the DSI changes no state";
    EXPECT_EQ(std::vector<uint16_t>{0x0001}, c.streamRequests) << "the DII's stream is asked for";
    c.Feed(oc.sections.dii);
    EXPECT_EQ(std::vector<uint32_t>{DSMCCOCDL_WAITFORSRGMODULE}, c.states);
    c.Feed(DdbsOf(oc, srgModule));
    ASSERT_EQ(2u, c.states.size());
    EXPECT_EQ(DSMCCOCDL_MOUNTED, c.states[1]);
    for (const CarouselModule& m : oc.modules) {
        if (m.moduleId != srgModule) c.Feed(DdbsOf(oc, m.moduleId));
    }
    EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.states.back());
    EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    // MOUNTED_DOWNLOADED comes once, at the last completion.
    size_t downloaded = 0;
    for (uint32_t s : c.states) downloaded += s == DSMCCOCDL_MOUNTED_DOWNLOADED;
    EXPECT_EQ(1u, downloaded);
    // A second cycle completes nothing new and tells nothing.
    size_t before = c.states.size();
    c.Feed(oc.cycle());
    EXPECT_EQ(before, c.states.size());
    EXPECT_NE(nullptr, DSMCCOC_GetSRGObject(c.h()));
}

TEST_F(OcTest, DsiOfAnotherCarouselIsIgnored) {
    struct Case {
        uint32_t handleCarousel, dsiCarousel;
        bool mounts;
    } cases[] = {{7, 5, false}, {7, 7, true}, {0xFFFFFFFF, 5, true}, {0xFFFFFFFF, 7, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.handleCarousel) + " / " + std::to_string(k.dsiCarousel));
        ObjectCarousel oc = buildObjectCarousel(Tree(), SmallModules(k.dsiCarousel));
        Carousel c(k.handleCarousel);
        c.Feed(oc.cycle());
        EXPECT_EQ(k.mounts, c.state() == DSMCCOCDL_MOUNTED_DOWNLOADED) << c.state();
        EXPECT_EQ(k.mounts, !c.streamRequests.empty());
    }
}

// The service gateway's DII is recognised by its identification: the update
// flag and the originator and version bits do not matter.
TEST_F(OcTest, ServiceGatewayDiiMatchesByIdentification) {
    Bytes root = directoryMessage(Key(1), {}, true);
    for (uint32_t diiTid : {0x80000003u, 0x00050002u, 0x80000002u}) {
        SCOPED_TRACE(diiTid);
        ModuleDef m;
        m.moduleId = 1;
        m.payload = root;
        m.diiTransactionId = diiTid;
        Assembled a = Assemble({m}, 1, Key(1));
        Carousel c;
        c.Feed(a.cycle());
        ASSERT_EQ(3u, c.states.size());
        EXPECT_EQ(DSMCCOCDL_WAITFORSRGMODULE, c.states[0]);
        EXPECT_EQ(DSMCCOCDL_MOUNTED, c.states[1]);
        EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.states[2]);
    }
}

TEST_F(OcTest, OnDemandAcquiresOnlyTheServiceGatewayModule) {
    ObjectCarousel oc = buildObjectCarousel(Tree(), SmallModules());
    uint16_t srgModule = oc.objects.at("").moduleId;
    Carousel c(0xFFFFFFFF, 0);
    c.Feed(oc.cycle());
    EXPECT_EQ(DSMCCOCDL_MOUNTED, c.state());
    for (const CarouselModule& m : oc.modules) {
        const DSMCCDC_MODULE* e = c.Module(m.moduleId);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(m.moduleId == srgModule, e->complete == 1) << m.moduleId;
    }
    for (uint32_t s : c.states) EXPECT_NE(DSMCCOCDL_MOUNTED_DOWNLOADED, s);
}

// A DII that the directories name but that never arrives keeps the carousel
// from counting as downloaded.
TEST_F(OcTest, MissingDiiPreventsDownloaded) {
    CarouselOptions o = SmallModules();
    o.maxModulesPerDii = 1;
    ObjectCarousel oc = buildObjectCarousel(Tree(), o);
    ASSERT_GE(oc.sections.dii.size(), 3u);
    uint32_t srgDii = 0;
    for (const CarouselModule& m : oc.modules) {
        if (m.moduleId == oc.objects.at("").moduleId) srgDii = m.diiTransactionId;
    }
    auto tidOf = [](const Bytes& d) {
        return (uint32_t(d[12]) << 24) | (uint32_t(d[13]) << 16) | (uint32_t(d[14]) << 8) | d[15];
    };
    // Hold back one DII other than the service gateway's.
    size_t held = 0;
    while (held < oc.sections.dii.size() && tidOf(oc.sections.dii[held]) == srgDii) ++held;
    ASSERT_LT(held, oc.sections.dii.size());
    Carousel c;
    for (int cycle = 0; cycle < 4; ++cycle) {
        c.Feed(oc.sections.dsi);
        for (size_t i = 0; i < oc.sections.dii.size(); ++i) {
            if (i != held) c.Feed(oc.sections.dii[i]);
        }
        c.Feed(oc.sections.ddb);
    }
    EXPECT_EQ(DSMCCOCDL_MOUNTED, c.state());
    for (uint32_t s : c.states) EXPECT_NE(DSMCCOCDL_MOUNTED_DOWNLOADED, s);
    // Once it comes, the carousel is complete.
    c.Feed(oc.cycle());
    c.Feed(oc.cycle());
    EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
}

// A changed DII of the service gateway takes a mounted carousel back to
// WAITFORSRGMODULE, and it mounts again when the new module completes.
TEST_F(OcTest, NewServiceGatewayVersionRemounts) {
    const TwoVersions oc = TwoVersionCarousel();
    Carousel c;
    c.Feed(oc.first.cycle());
    EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    c.states.clear();
    c.Feed(oc.second.sections.dii);
    EXPECT_EQ(std::vector<uint32_t>{DSMCCOCDL_WAITFORSRGMODULE}, c.states);
    c.Feed(oc.second.sections.ddb);
    EXPECT_EQ((std::vector<uint32_t>{DSMCCOCDL_WAITFORSRGMODULE, DSMCCOCDL_MOUNTED,
                                     DSMCCOCDL_MOUNTED_DOWNLOADED}),
              c.states);
}

// A module whose moduleInfo does not decode is left out of the carousel.
TEST_F(OcTest, UndecodableModuleInfoDropsTheModule) {
    std::vector<ModuleDef> modules = GatewayAndFile("f", "x");
    modules[1].moduleInfo = Bytes(12, 0);  // shorter than the 13 fixed bytes
    Assembled a = Assemble(modules, 1, Key(1));
    Carousel c;
    c.Feed(a.cycle());
    EXPECT_NE(nullptr, c.Module(1));
    EXPECT_EQ(nullptr, c.Module(2));
}

namespace {
unsigned g_allocs = 0;
std::vector<void*> g_freed;
bool g_failAllocs = false;
void* CountingAlloc(size_t n) {
    if (g_failAllocs) return nullptr;
    ++g_allocs;
    return std::malloc(n);
}
void CountingFree(void* p) {
    g_freed.push_back(p);
    std::free(p);
}
}  // namespace

TEST_F(OcTest, HundredRequestsComeFromThePoolTheNextFromTheAllocator) {
    g_allocs = 0;
    g_freed.clear();
    g_failAllocs = false;
    Carousel c(0xFFFFFFFF, 1, CountingAlloc, CountingFree);
    ASSERT_NE(nullptr, c.h());
    unsigned afterStart = g_allocs;
    int keys[102];
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(1, DSMCCOC_RequestObject(c.h(), "x", &keys[i], 1));
    }
    EXPECT_EQ(afterStart, g_allocs);
    ASSERT_EQ(1, DSMCCOC_RequestObject(c.h(), "x", &keys[100], 1));
    EXPECT_EQ(afterStart + 1, g_allocs);
    DSMCCOC_REQUEST* extra = c.h()->oc.requestList;
    EXPECT_TRUE(extra < &c.h()->oc.requestPool[0] ||
                extra >= &c.h()->oc.requestPool[DSMCCOC_REQUEST_POOL_SIZE]);
    DSMCCOC_CancelObjectRequest(c.h(), "x", &keys[100]);
    ASSERT_EQ(1u, g_freed.size());
    EXPECT_EQ(static_cast<void*>(extra), g_freed[0]);
    // A pool record given back is used again without the allocator.
    DSMCCOC_CancelObjectRequest(c.h(), "x", &keys[5]);
    EXPECT_EQ(1u, g_freed.size());
    ASSERT_EQ(1, DSMCCOC_RequestObject(c.h(), "x", &keys[5], 1));
    EXPECT_EQ(afterStart + 1, g_allocs);
    // Pool empty and the allocator failing: the request is not made.
    g_failAllocs = true;
    EXPECT_EQ(0, DSMCCOC_RequestObject(c.h(), "x", &keys[101], 1));
    EXPECT_EQ(100u, c.RequestCount());
    g_failAllocs = false;
    EXPECT_EQ(0, DSMCCOC_RequestObject(nullptr, "x", &keys[101], 1));
}

TEST_F(OcTest, StopReportsLeakedRequestsNewestFirst) {
    Carousel c;
    DSMCCDC_SetDebugPrintFunc(c.dc(), CaptureDebug);
    int k = 0;
    DSMCCOC_RequestObject(c.h(), "first/a.txt", &k, 1);
    DSMCCOC_RequestObject(c.h(), "second", &k, 1);
    DSMCCOC_RequestObject(c.h(), "third", &k, 1);
    c.Stop();
    EXPECT_EQ("Leaked OC requests:\r\n  0: third\r\n  1: second\r\n  2: first/a.txt\r\n",
              g_debugOutput);

    g_debugOutput.clear();
    Carousel quiet;
    DSMCCDC_SetDebugPrintFunc(quiet.dc(), CaptureDebug);
    quiet.Stop();
    EXPECT_EQ("", g_debugOutput) << "no requests, no report";
}

TEST_F(OcTest, StartWithDefaultAllocatorAndNullHandles) {
    DSMCCOC_CAROUSEL* h = DSMCCOC_StartDownload(0xFFFFFFFF, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(DSMCCOCDL_NODATA, h->oc.ocState);
    EXPECT_EQ(0, h->dc.allowOneLayer);
    EXPECT_EQ(static_cast<void*>(h), DSMCCOC_GetDataCarouselHandle(h));
    EXPECT_EQ(nullptr, DSMCCOC_GetSRGObject(h));
    DSMCCOC_StopDownload(h);
    DSMCCOC_StopDownload(nullptr);
    DSMCCOC_SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    DSMCCOC_CancelObjectRequest(nullptr, "x", nullptr);
    DSMCCOC_ModuleTimeout(nullptr, 1);
    EXPECT_EQ(nullptr, DSMCCOC_GetSRGObject(nullptr));
}

// Each directory in a module (and a DII) of its own, the modules sent
// deepest first: a completion walks only its own module's directories, yet
// every DII is asked for and the carousel is told downloaded exactly when
// the last module is in.
TEST_F(OcTest, DownloadedWhenTheLastModuleOfANestedTreeCompletes) {
    Node c3 = directory("c", {file("deep.txt", "deep")});
    c3.ownModule = true;
    Node b2 = directory("b", {c3, file("mid.txt", "mid")});
    b2.ownModule = true;
    Node a1 = directory("a", {b2});
    a1.ownModule = true;
    CarouselOptions o = SmallModules();
    o.maxModulesPerDii = 1;
    ObjectCarousel oc = buildObjectCarousel(directory("", {a1, file("index.html", "i")}), o);
    ASSERT_GE(oc.modules.size(), 4u);
    Carousel c;
    auto allComplete = [&]() {
        for (const CarouselModule& m : oc.modules) {
            const DSMCCDC_MODULE* module = c.Module(m.moduleId);
            if (!module || !module->complete) return false;
        }
        return true;
    };
    for (int cycle = 0; cycle < 5; ++cycle) {
        c.Feed(oc.sections.dsi);
        c.Feed(oc.sections.dii);
        for (auto m = oc.modules.rbegin(); m != oc.modules.rend(); ++m) {
            for (const Bytes& ddb : DdbsOf(oc, m->moduleId)) {
                c.Feed(ddb);
                EXPECT_EQ(c.state() == DSMCCOCDL_MOUNTED_DOWNLOADED, allComplete());
            }
        }
    }
    EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    size_t downloaded = 0;
    for (uint32_t s : c.states) downloaded += s == DSMCCOCDL_MOUNTED_DOWNLOADED;
    EXPECT_EQ(1u, downloaded);
    int key = 0;
    std::vector<Report> got = c.Request("a/b/c/deep.txt", &key);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, got[0].state);
}

namespace {

// The service gateway (module 1, DII 1) binds "f" to a file in module 2,
// announced by DII 2; a third DII of another carousel (downloadId 7) on the
// same PID announces module 3. One cycle: DSI, the three DIIs, the DDBs.
std::vector<Bytes> ThreeDiiCycle(size_t* gatewayBytes) {
    std::vector<ModuleDef> modules = GatewayAndFile("f", std::string(3000, 'f'), kDii2);
    *gatewayBytes = modules[0].payload.size();
    Assembled a = Assemble(modules, 1, Key(1));
    Dii foreign;
    foreign.transactionId = 0x80000006;
    foreign.downloadId = 7;
    foreign.blockSize = 512;
    const Bytes payload = fileMessage(Key(9), toBytes("elsewhere"));
    DiiModule dm;
    dm.moduleId = 3;
    dm.moduleSize = static_cast<uint32_t>(payload.size());
    foreign.modules.push_back(dm);
    std::vector<Bytes> cycle{a.dsi};
    for (const auto& d : a.dii) cycle.push_back(d.second);
    cycle.push_back(diiSection(foreign));
    for (const auto& m : a.ddbs) cycle.insert(cycle.end(), m.second.begin(), m.second.end());
    for (const Bytes& s : moduleDdbSections(7, 3, 0, payload, 512)) cycle.push_back(s);
    return cycle;
}

}  // namespace

// A DII that no binding has named yet goes by before the module that names
// it completes: taken as it goes by, its modules come in the same cycle (and
// the other carousel's DII on the PID is left alone); not taken, the cycle
// ends without them.
TEST_F(OcTest, EveryDiiOfTheCarouselIsTakenAsItGoesBy) {
    size_t gatewayBytes = 0;
    const std::vector<Bytes> cycle = ThreeDiiCycle(&gatewayBytes);
    for (int take : {0, 1}) {
        SCOPED_TRACE(take);
        Carousel c;
        DSMCCDC_SetTakeEveryDii(c.dc(), take);
        c.Feed(cycle);
        EXPECT_TRUE(c.state() == DSMCCOCDL_MOUNTED || c.state() == DSMCCOCDL_MOUNTED_DOWNLOADED);
        const DSMCCDC_MODULE* file = c.Module(2);
        EXPECT_EQ(take == 1, file && file->complete);
        EXPECT_EQ(nullptr, c.Module(3));
        EXPECT_EQ(2u, c.dc()->diiCount);
        int key = 0;
        std::vector<Report> got = c.Request("f", &key);
        if (take) {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, got[0].state);
            EXPECT_EQ(3000u, got[0].length);
            // The binding's request finds the DII taken, and asks for nothing new.
            EXPECT_EQ(2u, c.dc()->diiCount);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

// Modules of DIIs taken as they go by are held within the budget like any:
// what does not fit is refused and counted, never held.
TEST_F(OcTest, DiisTakenAsTheyGoByStayWithinTheBudget) {
    size_t gatewayBytes = 0;
    const std::vector<Bytes> cycle = ThreeDiiCycle(&gatewayBytes);
    Carousel c;
    DSMCCDC_SetTakeEveryDii(c.dc(), 1);
    const uint64_t limit = gatewayBytes + 64;
    DSMCCDC_SetMemoryLimit(c.dc(), limit);
    c.Feed(cycle);
    EXPECT_EQ(DSMCCOCDL_MOUNTED, c.state());
    ASSERT_NE(nullptr, c.Module(2));
    EXPECT_FALSE(c.Module(2)->complete);
    EXPECT_EQ(nullptr, c.Module(2)->assemblyBuffer);
    EXPECT_GE(c.dc()->refusedModuleCount, 1u);
    EXPECT_LE(c.dc()->budgetHeld, limit);
}
