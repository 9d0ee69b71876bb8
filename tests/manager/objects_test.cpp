// The URL parser, the object class on its own (data handed out once, MIME
// types, a data copy that cannot be made), the scoped lock and the defaults
// of the abstract manager.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "carousel/oc/DSMCC_OC_internal.h"
#include "dsmcc/dsmcc.h"
#include "tests/manager/manager_access.h"
#include "tests/support/recording_host.h"
#include "tests/support/started_library.h"

namespace {

using namespace dsmcc_test;
using VornaHbbTV::DvbUrl;
using VornaHbbTV::LumeqDSMCC;
using Access = VornaHbbTV::LumeqDSMCCTestAccess;

// The manager's URL is the common reader's: the fields of a URL it takes,
// and defaults (no lookup) for one it refuses.
TEST(DvbUrl, IsTheCommonReaders) {
    DvbUrl url("dvb://11.2f.3C0.a/dir/x%20y.html");
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(url.getOriginalNetworkId(), 0x11);
    EXPECT_EQ(url.getTransportStreamId(), 0x2F);
    EXPECT_EQ(url.getServiceId(), 0x3C0);
    EXPECT_EQ(url.getComponentTag(), 0x0A);
    EXPECT_EQ(url.getPath(), "dir/x y.html");
    const char* const refusedUrls[] = {"dvb://1.2.3/dir/index.html", "abc://1.2.3.4/x", "",
                                       nullptr};
    for (const char* refused : refusedUrls) {
        DvbUrl bad(refused);
        EXPECT_FALSE(bad.isValid());
        EXPECT_EQ(bad.getServiceId(), 0);
        EXPECT_EQ(bad.getPath(), "");
    }
}

class ObjectTest : public StartedLibrary {
  protected:
    // The started library's manager, as every object of it has.
    static LumeqDSMCC* owner() { return &Access::manager(); }
    void TearDown() override {
        LumeqDSMCC::Object::allocateData = malloc;
        StartedLibrary::TearDown();
    }
};

TEST_F(ObjectTest, MimeTypes) {
    const std::pair<const char*, bool> cases[] = {
        {"dvb://1.1.1.1/INDEX.HTM", true},   {"dvb://1.1.1.1/a.XHTML", true},
        {"dvb://1.1.1.1/b.html", true},      {"dvb://1.1.1.1/a.html.gz", false},
        {"dvb://1.1.1.1/dir.d/file", false}, {"dvb://1.1.1.1/file.", false},
        {"dvb://1.1.1.1/index", false},      {"dvb://1.1.1.1/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        LumeqDSMCC::Object object(owner(), c.first, reinterpret_cast<void*>(1));
        object.setClosed();
        char* mime = reinterpret_cast<char*>(1);
        ASSERT_EQ(object.getMimeType(&mime), 0);
        if (c.second) {
            ASSERT_NE(mime, nullptr);
            EXPECT_STREQ(mime, "application/vnd.hbbtv.xhtml+xml");
            free(mime);
        } else {
            EXPECT_EQ(mime, nullptr);
        }
    }
}

TEST_F(ObjectTest, DataIsHandedOutOnceAndStaysTheObjects) {
    void* const h = reinterpret_cast<void*>(5);
    auto* object = new LumeqDSMCC::Object(owner(), "dvb://1.1.1.1/f.bin", h);
    void* data = nullptr;
    int length = -1;
    EXPECT_EQ(object->read(&data, &length), 2);
    const unsigned char bytes[] = {1, 2, 3};
    object->setState(DSMCCOCDL_OBJECT_ACQUIRED);
    object->handleAcquired(bytes, 3, 0x66696C00);
    ASSERT_EQ(objectEventsFor(h).size(), 1u);
    EXPECT_EQ(objectEventsFor(h)[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
    ASSERT_EQ(object->read(&data, &length), 0);
    ASSERT_EQ(length, 3);
    EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
    EXPECT_EQ(object->read(&data, &length), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
    delete object;  // read: nothing more is reported
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(ObjectTest, UnreadObjectsReportOnceWhateverEndsThem) {
    void* const h = reinterpret_cast<void*>(6);
    delete new LumeqDSMCC::Object(owner(), "dvb://1.1.1.1/a", h);  // destroyed unread, not closed
    EXPECT_EQ(objectEventsFor(h).size(), 1u);

    // Arrived and dropped unread, or reported missing: the event already
    // sent is the object's one outcome.
    auto* arrived = new LumeqDSMCC::Object(owner(), "dvb://1.1.1.1/a", reinterpret_cast<void*>(7));
    arrived->handleAcquired(reinterpret_cast<const unsigned char*>("x"), 1, 0x66696C00);
    delete arrived;
    EXPECT_EQ(objectEventsFor(reinterpret_cast<void*>(7)).size(), 1u);
    auto* missing = new LumeqDSMCC::Object(owner(), "dvb://1.1.1.1/a", reinterpret_cast<void*>(8));
    missing->handleDoesNotExist();
    delete missing;
    EXPECT_EQ(objectEventsFor(reinterpret_cast<void*>(8)).size(), 1u);

    auto* closed = new LumeqDSMCC::Object(owner(), "dvb://1.1.1.1/a", reinterpret_cast<void*>(9));
    closed->setClosed();
    delete closed;
    EXPECT_TRUE(objectEventsFor(reinterpret_cast<void*>(9)).empty());
}

TEST_F(ObjectTest, DataCopyThatCannotBeMadeFailsTheObject) {
    LumeqDSMCC::Object::allocateData = [](size_t) -> void* { return nullptr; };
    void* const h = reinterpret_cast<void*>(10);
    auto* object = new LumeqDSMCC::Object(owner(), "dvb://1.1.1.1/f", h);
    object->setState(DSMCCOCDL_OBJECT_ACQUIRED);
    object->handleAcquired(reinterpret_cast<const unsigned char*>("abc"), 3, 0x66696C00);
    ASSERT_EQ(objectEventsFor(h).size(), 1u);
    EXPECT_EQ(objectEventsFor(h)[0].type, DSMCC_EVENT_OBJECT_FAILED);
    void* data = nullptr;
    int length = 0;
    EXPECT_EQ(object->read(&data, &length), 2);  // as an object that does not exist
    delete object;
    EXPECT_EQ(events().size(), 1u);
}

// An object is handed its manager: without a started library it holds and
// reads its data, counted in that manager's memory budget and given back
// when it goes.
TEST(OwnedObject, HoldsDataInItsManagersBudgetWithoutAStartedLibrary) {
    resetHost();
    LumeqDSMCC owner;
    ASSERT_TRUE(owner.isReady());
    ASSERT_EQ(owner.setMemoryBudget(8, 8), 0);
    const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    unsigned long held = 99;
    {
        LumeqDSMCC::Object object(&owner, "dvb://1.1.1.1/f.bin", handle(12));
        object.setState(DSMCCOCDL_OBJECT_ACQUIRED);
        EXPECT_FALSE(object.setData(bytes, 9));  // more than the manager's total
        ASSERT_TRUE(object.setData(bytes, 5));
        ASSERT_EQ(owner.getMemoryUse(&held, nullptr), 0);
        EXPECT_EQ(held, 5u);
        void* data = nullptr;
        int length = 0;
        ASSERT_EQ(object.read(&data, &length), 0);
        ASSERT_EQ(length, 5);
        EXPECT_EQ(std::memcmp(data, bytes, 5), 0);
        object.setClosed();
    }
    ASSERT_EQ(owner.getMemoryUse(&held, nullptr), 0);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(dsmcc_get_file("dvb://1.1.1.1/f.bin", handle(13)), 1);  // the library is not started
}

TEST_F(ObjectTest, RootListingThatCannotBeMadeStillArrives) {
    // No carousel handle: no listing; event 5 all the same, read answers 1.
    void* const h = reinterpret_cast<void*>(11);
    LumeqDSMCC::Object object(owner(), "dvb://1.1.1.1/", h);
    object.setState(DSMCCOCDL_OBJECT_ACQUIRED);
    object.handleAcquired(nullptr, 0, 0x73726700);
    ASSERT_EQ(objectEventsFor(h).size(), 1u);
    EXPECT_EQ(objectEventsFor(h)[0].type, DSMCC_EVENT_OBJECT_ACQUIRED);
    void* data = nullptr;
    int length = 0;
    EXPECT_EQ(object.read(&data, &length), 1);
    object.setClosed();
}

TEST_F(ObjectTest, ClearingLeavesTheFilesystemViewWithoutACarousel) {
    namespace w = dsmcc_writer;
    TestCarousel carousel = makeCarousel(w::directory("", {w::file("a.txt", "a")}));
    void* const h = reinterpret_cast<void*>(3);
    ASSERT_EQ(dsmcc_get_file(carousel.url("").c_str(), h), 2);
    deliverPmt(1, carousel.pmt);
    dropCyclesUntilDecided(carousel, {h});
    // Acquiring the root made its carousel the view's current one.
    char* listing = DSMCC_OC_Filesystem_GetDirectoryListing("");
    ASSERT_NE(listing, nullptr);
    EXPECT_STREQ(listing, "a.txt");
    free(listing);
    // Clearing releases that handle; the view must not keep it.
    ASSERT_EQ(dsmcc_clear_cache(), 0);
    EXPECT_EQ(DSMCC_OC_Filesystem_GetDirectoryListing(""), nullptr);
    EXPECT_EQ(DSMCC_OC_Filesystem_RequestFile("a.txt", h, 1), 0);
}

// Destroying a carousel (clearing, stopping) destroys its objects: one that
// was read hears nothing more, one never answered ends with event 6.
TEST_F(ObjectTest, CarouselDestructionEndsOnlyItsUnansweredObjects) {
    auto* carousel = new LumeqDSMCC::ObjectCarousel(owner(), 1);
    EXPECT_NE(carousel->getOCHandle(), nullptr);
    EXPECT_TRUE(carousel->addPid(0x10));
    EXPECT_FALSE(carousel->addPid(0x10));
    auto* read = new LumeqDSMCC::Object(owner(), "dvb://1.1.1.1/a", reinterpret_cast<void*>(1));
    auto* waiting = new LumeqDSMCC::Object(owner(), "dvb://1.1.1.1/b", reinterpret_cast<void*>(2));
    for (auto* object : {read, waiting}) {
        carousel->addObject(object);
        object->setCarousel(carousel);
        Access::enterObject(object);
    }
    read->setState(DSMCCOCDL_OBJECT_ACQUIRED);
    read->setData(reinterpret_cast<const unsigned char*>("z"), 1);
    void* data = nullptr;
    int length = 0;
    ASSERT_EQ(read->read(&data, &length), 0);
    carousel->stopDownload();
    EXPECT_EQ(carousel->getOCHandle(), nullptr);
    delete carousel;
    EXPECT_TRUE(Access::objects().empty());
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].type, DSMCC_EVENT_OBJECT_FAILED);
    EXPECT_EQ(events()[0].handle, reinterpret_cast<void*>(2));
}

TEST(ScopedLock, ReleaseAndAcquire) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    {
        VornaHbbTV::ScopedLock guard(&mutex);
        EXPECT_TRUE(guard.isLocked());
        EXPECT_NE(pthread_mutex_trylock(&mutex), 0);
        guard.release();
        EXPECT_FALSE(guard.isLocked());
        ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
        pthread_mutex_unlock(&mutex);
        guard.acquire();
        EXPECT_TRUE(guard.isLocked());
    }
    EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
    pthread_mutex_unlock(&mutex);
}

// The defaults of the abstract manager, through a minimal subclass.
class MapManager : public VornaDSMCC {
  public:
    bool sameCarousel(const char*, const char*) override { return false; }
    VornaDSMCCObject* createObject(const char*, void*) override { return nullptr; }
    size_t entries() const { return objectMap.size(); }
};

TEST(VornaDSMCC, DefaultOperations) {
    MapManager manager;
    void* const h = reinterpret_cast<void*>(3);
    EXPECT_EQ(manager.open("x", h), 0);
    EXPECT_EQ(manager.open("y", h), 0);
    EXPECT_EQ(manager.entries(), 1u);
    void* data = reinterpret_cast<void*>(9);
    int length = 9;
    EXPECT_EQ(manager.read(h, &data, &length), 1);
    EXPECT_EQ(data, reinterpret_cast<void*>(9));
    char* mime = nullptr;
    EXPECT_EQ(manager.getMimeType(h, &mime), 1);
    EXPECT_EQ(manager.close(h), 0);
    EXPECT_EQ(manager.close(h), 1);
    EXPECT_EQ(manager.clearCache(), 0);
    EXPECT_EQ(manager.unsubscribeStreamEvent("a", nullptr), 0);
    unsigned long kind = 0;
    EXPECT_EQ(manager.getObjectKind(h, &kind), 1);

    struct Probe : VornaDSMCCObject {
        Probe() : VornaDSMCCObject(nullptr, nullptr) {}
        int open() override { return 0; }
        int read(void**, int*) override { return 0; }
        int getMimeType(char**) override { return 0; }
    } probe;
    EXPECT_EQ(probe.getUrl(), nullptr);
    EXPECT_EQ(probe.getIdentifier(), nullptr);
}

}  // namespace
