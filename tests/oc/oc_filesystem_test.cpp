// oc_filesystem_test.cpp - the path-based view of a downloaded carousel:
// availability, listings, external objects, stream and stream-event objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "carousel/oc/DSMCC_OC_Filesystem.h"
#include "tests/oc/oc_support.h"
#include "writer/dsmcc_writer.h"

using namespace dsmcc_writer;
using namespace octest;
using namespace dsmccoc;

namespace {

// A carousel downloaded from one cycle and handed to the filesystem view,
// which lets go of it at the end.
class MountedCarousel : public OcFixture {
  protected:
    // Feeds one cycle and demands that this single pass ends in MOUNTED_DOWNLOADED before the view
    // is handed the carousel. A fatal assertion here returns only from Mount: called from SetUp it
    // stops the test body from running, but a test that calls Mount itself carries on after it.
    void Mount(const std::vector<Bytes>& cycle) {
        carousel_.reset(new Carousel());
        carousel_->Feed(cycle);
        ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, carousel_->state());
        // The view gets the bare handle; carousel_ stays the owner.
        DSMCC_OC_Filesystem_SetCarousel(carousel_->h());
    }
    // The order matters: the view lets go first, then the carousel behind its handle is destroyed,
    // and the base fixture comes last. Tests that have already detached the view simply detach it
    // a second time here.
    void TearDown() override {
        DSMCC_OC_Filesystem_SetCarousel(nullptr);
        carousel_.reset();
        OcFixture::TearDown();
    }
    // Tests also reach through this for the handle, the reports and the stream requests the
    // carousel recorded.
    std::unique_ptr<Carousel> carousel_;
};

// Mounts a tree with one example of each case a path can hit: directories with several entries,
// with one and with none (at the root and nested), files, and external bindings of file and
// directory kind.
class OcFilesystem : public MountedCarousel {
  protected:
    void SetUp() override {
        MountedCarousel::SetUp();
        Node root =
            directory("", {file("index.html", "<html/>"),
                           directory("a", {file("b.txt", "b"), directory("c", {}), file("d", "d")}),
                           directory("one", {file("only.txt", "o")}), directory("empty", {}),
                           external("ext", kKindFil, Elsewhere()),
                           external("extdir", kKindDir, Elsewhere())});
        Mount(buildObjectCarousel(root, CarouselOptions()).cycle());
    }
    // Copies the listing and frees the C string, which the caller owns. A null result becomes
    // "<null>", so that no listing can be told from an empty one.
    static std::string Listing(const char* path) {
        char* s = DSMCC_OC_Filesystem_GetDirectoryListing(path);
        if (!s) return "<null>";
        std::string out(s);
        std::free(s);
        return out;
    }
};

// A carousel with stream and stream-event objects made by hand, for the
// counts and taps the tree writer does not vary.
Assembled StreamCarousel() {
    // More names than the 256 slots the test offers, and fewer ids (255) than either, so that the
    // name limit and the id limit are reached separately.
    StreamEventMessage many;
    for (int i = 0; i < 300; ++i) many.eventNames.push_back("ev" + std::to_string(i));
    // Longer than the 19 characters the test expects back, so it must come out cut after "s"; the
    // next name has exactly 19 and must come out whole.
    many.eventNames[0] = std::string("abcdefghijklmnopqrstuvwxy");  // 25 characters
    many.eventNames[1] = std::string(19, 'n');
    // Ids run from 1000 to 1254, so the id at index i is 1000 + i and index 255 has none.
    for (int i = 0; i < 255; ++i) many.eventIds.push_back(static_cast<uint16_t>(1000 + i));
    Tap e1, e2, p;
    e1.use = kStrEventUse;
    e1.association_tag = 0x0030;
    p.use = kBiopProgramUse;
    p.association_tag = 0x0040;
    e2.use = kStrEventUse;
    e2.association_tag = 0x0031;
    // The program tap sits between two event taps with different tags, which shows both that the
    // uses are told apart and which of the event taps wins.
    many.taps = {e1, p, e2};

    StreamEventMessage few;
    few.eventNames = {"x", "y", "z"};
    few.eventIds = {7};  // fewer ids than names
    few.taps = {e1};

    StreamEventMessage cut = few;
    cut.eventIds = {1, 2, 3};
    Bytes cutMessage = streamEventMessage(Key(6), cut);
    // Three ids of two bytes fill the last 6 bytes, which puts the count at size() - 7. Nine ids
    // would need 18 bytes, so the count now points past the end of the message. The index holds
    // only while the message ends with exactly these three ids.
    cutMessage[cutMessage.size() - 7] = 9;  // eventIds_count 9, three ids follow
    // (the count is the byte before the three ids)

    Tap other;
    // A tap whose use is not the program use: in "video" it comes before the program tap and must
    // be passed over, in "novideo" it is the only one.
    other.use = kBiopEsUse;
    other.association_tag = 0x0050;
    ModuleDef m;
    m.moduleId = 1;
    // All six objects share module 1. The last number of each Bind must match the Key of the
    // message it stands for, so a new object needs both entries.
    m.payload =
        Cat({directoryMessage(Key(1),
                              {Bind("many", kKindSte, 1, 2), Bind("few", kKindSte, 1, 3),
                               Bind("video", kKindStr, 1, 4), Bind("novideo", kKindStr, 1, 5),
                               Bind("cut", kKindSte, 1, 6)},
                              true),
             streamEventMessage(Key(2), many), streamEventMessage(Key(3), few),
             streamMessage(Key(4), StreamInfo(), {other, p}),
             streamMessage(Key(5), StreamInfo(), {other}), cutMessage});
    return Assemble({m}, 1, Key(1));
}

}  // namespace

// Entries come in the order of the tree, and external ones are listed by name like the rest. A
// leading slash is accepted but a trailing one is not. An empty directory gives null, just as a
// file, a missing path or an external object does, so null alone does not tell these apart.
TEST_F(OcFilesystem, Listings) {
    EXPECT_EQ("index.html,a,one,empty,ext,extdir", Listing(""));
    EXPECT_EQ("b.txt,c,d", Listing("a"));
    EXPECT_EQ("b.txt,c,d", Listing("/a"));
    EXPECT_EQ("only.txt", Listing("one"));
    EXPECT_EQ("<null>", Listing("empty"));
    EXPECT_EQ("<null>", Listing("a/c"));
    EXPECT_EQ("<null>", Listing("a/"));
    EXPECT_EQ("<null>", Listing("index.html"));
    EXPECT_EQ("<null>", Listing("nothere"));
    EXPECT_EQ("<null>", Listing("extdir"));
    EXPECT_EQ("<null>", Listing("ext"));
    DSMCC_OC_Filesystem_SetCarousel(nullptr);
    EXPECT_EQ("<null>", Listing(""));
}

// What a requester reads from the message it is handed (one walk of the
// bindings) equals what the view reads by path, names with "," or empty
// ones included; a directory without bindings has neither.
TEST_F(MountedCarousel, ListingsFromTheMessageEqualThoseByPath) {
    Binding empty = Bind("", kKindFil, 1, 2);
    ModuleDef m;
    m.moduleId = 1;
    // Four bindings, one with a comma in its name and one with no name. Joined they read
    // "a,b,,sub,last", which looks like five entries, so the joined text cannot be split back
    // reliably; this is why the names are also compared in their unjoined form.
    m.payload = Cat({directoryMessage(Key(1),
                                      {Bind("a,b", kKindFil, 1, 2), empty,
                                       Bind("sub", kKindDir, 1, 3), Bind("last", kKindFil, 1, 2)},
                                      true),
                     fileMessage(Key(2), toBytes("x")), directoryMessage(Key(3), {})});
    Mount(Assemble({m}, 1, Key(1)).cycle());
    for (const char* path : {"", "sub"}) {
        SCOPED_TRACE(path);
        OBJECTADDRESS a = carousel_->h()->oc.srgAddress;
        // The address is a local copy of the service gateway's. Changing the key alone is enough
        // to reach "sub" because its message lies in the same module.
        if (path[0]) a.objectKey = 3;
        const uint8_t* message = DSMCCOC_FindBIOPFromKey(carousel_->h(), &a);
        ASSERT_NE(nullptr, message);
        uint32_t byPathLength = 0, fromMessageLength = 0;
        char* byPath = nullptr;
        char* fromMessage = nullptr;
        EXPECT_EQ(1, DSMCC_OC_Filesystem_GetDirectoryNames(path, &byPath, &byPathLength));
        EXPECT_EQ(1, DSMCC_OC_Filesystem_NamesOfMessage(message, &fromMessage, &fromMessageLength));
        // Built from pointer and length, so the comparison does not stop at a zero byte. The
        // guards cover a directory without bindings, where the buffer may be null with length 0.
        EXPECT_EQ(std::string(byPath ? byPath : "", byPathLength),
                  std::string(fromMessage ? fromMessage : "", fromMessageLength));
        char* listing = DSMCC_OC_Filesystem_GetDirectoryListing(path);
        char* joined = DSMCC_OC_Filesystem_ListingOfNames(fromMessage, fromMessageLength);
        EXPECT_EQ(listing ? std::string(listing) : "<null>",
                  joined ? std::string(joined) : "<null>");
        if (path[0] == 0) {
            EXPECT_EQ("a,b,,sub,last", std::string(joined ? joined : ""));
        }
        // All four buffers belong to the caller; free accepts null, so the empty directory needs
        // no special case.
        for (char* p : {byPath, fromMessage, listing, joined}) std::free(p);
    }
}

// Only a file carried in this carousel counts as available; directories and external objects do
// not. A doubled slash is tolerated, but ".." is not resolved: "/a/../a/b.txt" fails although
// "/a/b.txt" succeeds.
TEST_F(OcFilesystem, Availability) {
    struct {
        const char* path;
        int available;
    } table[] = {{"index.html", 1},
                 {"/a/b.txt", 1},
                 {"a/b.txt/c", 0},  // a file holds no rest of
                                    // a path, as for requests
                 {"a//d", 1},
                 {"a", 0},
                 {"a/c", 0},
                 {"ext", 0},
                 {"extdir/x", 0},
                 {"nothere", 0},
                 {"index.html/x", 0},
                 {"index.html/../x", 0},
                 {"/a/../a/b.txt", 0}};
    for (const auto& t : table) {
        EXPECT_EQ(t.available, DSMCC_OC_Filesystem_IsObjectAvailable(t.path)) << t.path;
    }
    DSMCC_OC_Filesystem_SetCarousel(nullptr);
    EXPECT_EQ(0, DSMCC_OC_Filesystem_IsObjectAvailable("index.html"));
}

// The address comes from the binding itself, so a path that goes on below an external directory,
// such as "extdir/x/y", yields the address of "extdir".
TEST_F(OcFilesystem, ExternalAddresses) {
    uint32_t carouselId = 0;
    uint16_t onid = 0, tsid = 0, sid = 0;
    ASSERT_EQ(1, DSMCC_OC_Filesystem_GetExternalObjectAddress("DSM://ext", &carouselId, &onid,
                                                              &tsid, &sid));
    EXPECT_EQ(0x99u, carouselId);
    EXPECT_EQ(0x0304, onid);
    EXPECT_EQ(0x0102, tsid);
    EXPECT_EQ(0x0506, sid);
    // Cleared so that the next call has to store the value again rather than pass on the old one.
    carouselId = 0;
    EXPECT_EQ(1, DSMCC_OC_Filesystem_GetExternalObjectAddress("DSM://extdir/x/y", &carouselId,
                                                              &onid, &tsid, &sid));
    EXPECT_EQ(0x99u, carouselId);
    // A marker value: local objects, a missing name and incomplete prefixes must all fail and
    // leave it at 5.
    carouselId = 5;
    for (const char* name : {"DSM://index.html", "DSM://a", "DSM://nothere", "DSM:", "DSM"}) {
        EXPECT_EQ(
            0, DSMCC_OC_Filesystem_GetExternalObjectAddress(name, &carouselId, &onid, &tsid, &sid))
            << name;
    }
    EXPECT_EQ(5u, carouselId) << "nothing stored on failure";
}

TEST_F(OcFilesystem, RequestWrappersAndEventStream) {
    int key = 0;
    EXPECT_EQ(1, DSMCC_OC_Filesystem_RequestFile("index.html", &key, 1));
    // The file is already downloaded, so its report is there as soon as the request call returns.
    ASSERT_EQ(1u, carousel_->reports.size());
    EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, carousel_->reports[0].state);
    DSMCC_OC_Filesystem_CancelObjectRequest("index.html", &key);
    EXPECT_EQ(0u, carousel_->RequestCount());
    // Mounting has asked for streams of its own; they are dropped so that only the subscription is
    // compared.
    carousel_->streamRequests.clear();
    DSMCC_OC_Filesystem_SubscribeToEventStream(0x0055);
    EXPECT_EQ(std::vector<uint16_t>{0x0055}, carousel_->streamRequests);
    DSMCC_OC_Filesystem_UnsubscribeFromEventStream(0x0055);

    g_debugOutput.clear();
    DSMCC_OC_Filesystem_SetDebugPrintFunc(CaptureDebug);
    // The tree has no "kept", and the request is deliberately not cancelled, so that stopping has
    // one leaked request to report.
    DSMCC_OC_Filesystem_RequestFile("kept", &key, 1);
    // The view is detached before the carousel stops. The report still reaches CaptureDebug, which
    // shows that the debug function was set on the carousel and not kept by the view.
    DSMCC_OC_Filesystem_SetCarousel(nullptr);
    carousel_->Stop();
    EXPECT_EQ("Leaked OC requests:\r\n  0: kept\r\n", g_debugOutput);
    // Without a carousel a request is refused with 0 and a cancel does nothing.
    EXPECT_EQ(0, DSMCC_OC_Filesystem_RequestFile("index.html", &key, 1));
    DSMCC_OC_Filesystem_CancelObjectRequest("index.html", &key);
    // Without a carousel there is no debug function to set: nothing happens.
    DSMCC_OC_Filesystem_SetDebugPrintFunc(nullptr);
    EXPECT_EQ("Leaked OC requests:\r\n  0: kept\r\n", g_debugOutput);
}

// An empty list is a null pointer and joins to null, not to an empty string. Insert takes the
// list's address because the first entry changes the head, and it keeps the order of insertion.
// Each joined string is freed by the caller.
TEST(OcFileList, JoinsWithCommas) {
    FileList* list = nullptr;
    EXPECT_EQ(nullptr, FileList_CommaSeparatedList(list));
    FileList_Insert(&list, "a");
    char* one = FileList_CommaSeparatedList(list);
    EXPECT_STREQ("a", one);
    std::free(one);
    FileList_Insert(&list, "b");
    FileList_Insert(&list, "c");
    char* three = FileList_CommaSeparatedList(list);
    EXPECT_STREQ("a,b,c", three);
    std::free(three);
    // Printed through the library's log at debug level, never to stderr.
    std::string logged;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the target
    // string travels through the context argument.
    DSMCCDC_SetLogSink(
        [](void* context, int, const char* message) {
            *static_cast<std::string*>(context) += std::string(message) + "\n";
        },
        &logged, DSMCCDC_LOG_DEBUG);
    testing::internal::CaptureStderr();
    FileList_Print(list);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The sink holds the address of a local string, so it is removed before that string goes out
    // of scope.
    DSMCCDC_SetLogSink(nullptr, nullptr, 0);
    EXPECT_EQ("list->filename = a\nlist->filename = b\nlist->filename = c\n", logged);
    FileList_Clear(list);
}

class OcStreams : public MountedCarousel {
  protected:
    void SetUp() override {
        MountedCarousel::SetUp();
        Mount(StreamCarousel().cycle());
    }
};

TEST_F(OcStreams, StreamEventNamesIdsAndTaps) {
    std::vector<STREAMEVENTINFO> events(256);
    // A marker in every slot shows afterwards which ids were really written.
    for (STREAMEVENTINFO& e : events) e.eventId = 0xEEEE;
    uint32_t capacity = 256;
    uint16_t programTag = 0, eventTag = 0;
    ASSERT_EQ(1, DSMCC_OC_Filesystem_ProcessStreamEventMsg("DSM://many", &programTag, &eventTag,
                                                           events.data(), &capacity));
    // The capacity goes in as the room in the array and comes back as the number of names stored:
    // 300 names into 256 slots give 256.
    EXPECT_EQ(256u, capacity);
    EXPECT_STREQ("abcdefghijklmnopqrs", events[0].eventName);
    EXPECT_STREQ(std::string(19, 'n').c_str(), events[1].eventName);
    EXPECT_STREQ("ev255", events[255].eventName);
    EXPECT_EQ(1000, events[0].eventId);
    EXPECT_EQ(1254, events[254].eventId);
    EXPECT_EQ(0xEEEE, events[255].eventId) << "the message carries 255 ids";
    EXPECT_EQ(0x0031, eventTag) << "the last STR_EVENT_USE tap";
    EXPECT_EQ(0x0040, programTag);

    // Fewer names than room; fewer ids than names; no program tap.
    capacity = 256;
    programTag = 0x1234;
    ASSERT_EQ(1, DSMCC_OC_Filesystem_ProcessStreamEventMsg("DSM://few", &programTag, &eventTag,
                                                           events.data(), &capacity));
    EXPECT_EQ(3u, capacity);
    EXPECT_STREQ("z", events[2].eventName);
    // The array still holds the results for "many". The single id overwrites slot 0, while slot 1
    // gets a new name but keeps 1001 from the earlier call, so a caller must not take an id as
    // belonging to the name beside it unless it presets the ids.
    EXPECT_EQ(7, events[0].eventId);
    EXPECT_EQ(1001, events[1].eventId) << "left as it was";
    EXPECT_EQ(0x1234, programTag) << "no BIOP_PROGRAM_USE tap: not written";
    EXPECT_EQ(0x0030, eventTag);

    // A capacity smaller than the names.
    capacity = 2;
    // Too little room is not a failure: two of the three names are stored and the call still
    // returns 1.
    ASSERT_EQ(1, DSMCC_OC_Filesystem_ProcessStreamEventMsg("DSM://few", &programTag, &eventTag,
                                                           events.data(), &capacity));
    EXPECT_EQ(2u, capacity);
}

// A plain stream object is accepted by the event call too: it has no events, so the capacity
// becomes 0 and the event tag keeps its old value. Without a program tap the call fails, yet the
// capacity is still set to 0, unlike the malformed message further down, which leaves it at 4.
TEST_F(OcStreams, StreamObjectsAndFailures) {
    std::vector<STREAMEVENTINFO> events(4);
    uint32_t capacity = 4;
    uint16_t programTag = 0, eventTag = 0x7777;
    ASSERT_EQ(1, DSMCC_OC_Filesystem_ProcessStreamEventMsg("DSM://video", &programTag, &eventTag,
                                                           events.data(), &capacity));
    EXPECT_EQ(0u, capacity);
    EXPECT_EQ(0x0040, programTag);
    EXPECT_EQ(0x7777, eventTag);
    capacity = 4;
    EXPECT_EQ(0, DSMCC_OC_Filesystem_ProcessStreamEventMsg("DSM://novideo", &programTag, &eventTag,
                                                           events.data(), &capacity));
    EXPECT_EQ(0u, capacity);
    // Reset so that the value checked next must come from this call.
    programTag = 0;
    EXPECT_EQ(1, DSMCC_OC_Filesystem_ProcessStreamMsg("DSM://video", &programTag));
    EXPECT_EQ(0x0040, programTag);
    EXPECT_EQ(0, DSMCC_OC_Filesystem_ProcessStreamMsg("DSM://novideo", &programTag));

    // A stream event whose ids run past its body: nothing written.
    std::memset(events.data(), 0x5A, sizeof(STREAMEVENTINFO) * events.size());
    capacity = 4;
    EXPECT_EQ(0, DSMCC_OC_Filesystem_ProcessStreamEventMsg("DSM://cut", &programTag, &eventTag,
                                                           events.data(), &capacity));
    EXPECT_EQ(4u, capacity);
    EXPECT_EQ(0x5A, static_cast<uint8_t>(events[0].eventName[0]));
    // The vector type is spelled out because a braced list mixing string literals and nullptr has
    // no single type to deduce.
    for (const char* name : std::vector<const char*>{"DSM://nothere", "DSM:", nullptr}) {
        EXPECT_EQ(0, DSMCC_OC_Filesystem_ProcessStreamEventMsg(name, &programTag, &eventTag,
                                                               events.data(), &capacity));
        EXPECT_EQ(0, DSMCC_OC_Filesystem_ProcessStreamMsg(name, &programTag));
    }
    DSMCC_OC_Filesystem_SetCarousel(nullptr);
    EXPECT_EQ(0, DSMCC_OC_Filesystem_ProcessStreamMsg("DSM://video", &programTag));
}

namespace {

// A random tree: directories up to three levels down, files of a few bytes,
// some objects in modules of their own.
Node RandomTree(std::mt19937& random, int depth, const std::string& name) {
    // The root is depth 0 and directories nest while depth is below 3, so the deepest ones are at
    // depth 3. There a child named "d..." becomes a file, so the name does not tell the type. The
    // index in each name keeps siblings distinct.
    Node dir = directory(name, {});
    const int children = static_cast<int>(random() % 6);
    for (int i = 0; i < children; ++i) {
        const std::string child = (random() % 2 ? "d" : "f") + std::to_string(i);
        // Files hold 1 to 300 bytes, all equal to the child's index; an empty file does not occur.
        Node node = child[0] == 'd' && depth < 3
                        ? RandomTree(random, depth + 1, child)
                        : file(child, Bytes(1 + random() % 300, static_cast<uint8_t>(i)));
        node.ownModule = random() % 3 == 0;
        dir.children.push_back(std::move(node));
    }
    return dir;
}

// Lists each object before its own children and leaves out the root. The paths have no leading
// slash, as they also serve as keys into the writer's object map. The result points into the tree,
// which must stay alive and unchanged while it is used.
void Walk(const Node& dir, const std::string& path,
          std::vector<std::pair<std::string, const Node*>>* out) {
    for (const Node& child : dir.children) {
        const std::string childPath = path.empty() ? child.name : path + "/" + child.name;
        out->push_back({childPath, &child});
        if (child.type == Node::Type::Directory) Walk(child, childPath, out);
    }
}

}  // namespace

// Reads, listings and lookups over random carousels agree with the tree they
// were built from: every file is found by the request walk with its bytes
// and by the view, every directory lists its children in order, and every
// object sits where the writer put it.
TEST_F(OcFixture, ViewAndRequestsAgreeWithRandomTrees) {
    // The fixed seed gives the same trees on each run. Adding or removing a draw anywhere changes
    // all the trees after it.
    std::mt19937 random(20261223);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Node root = RandomTree(random, 0, "");
        CarouselOptions options;
        // Limits from 200 to 2199 bytes, so some fall below the largest file and the trees are
        // split over modules in many ways.
        options.moduleSizeLimit = 200 + random() % 2000;
        ObjectCarousel oc = buildObjectCarousel(root, options);
        Carousel c;
        // Several cycles, because a module or DII may go by before the directory that names it has
        // completed; a later cycle then supplies it.
        for (int cycle = 0; cycle < 3; ++cycle) c.Feed(oc.cycle());
        ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
        DSMCC_OC_Filesystem_SetCarousel(c.h());
        std::vector<std::pair<std::string, const Node*>> objects;
        Walk(root, "", &objects);
        for (const auto& [path, node] : objects) {
            SCOPED_TRACE(path);
            uint16_t moduleId = 0;
            const uint8_t* key = nullptr;
            uint8_t keyLength = 0;
            ASSERT_EQ(1, DSMCC_OC_Filesystem_GetObjectLocation(path.c_str(), &moduleId, &key,
                                                               &keyLength));
            const ObjectLocation& where = oc.objects.at(path);
            EXPECT_EQ(where.moduleId, moduleId);
            // The key comes back as pointer and length and is copied into Bytes for the
            // comparison.
            EXPECT_EQ(where.objectKey, Bytes(key, key + keyLength));
            int k = 0;
            // Directories are requested as well as files, and both must be reported at once as
            // acquired.
            std::vector<Report> got = c.Request(path, &k);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(DSMCCOCDL_OBJECT_ACQUIRED, got[0].state);
            if (node->type == Node::Type::File) {
                EXPECT_EQ(1, DSMCC_OC_Filesystem_IsObjectAvailable(path.c_str()));
                EXPECT_EQ(node->content, got[0].data);
            } else {
                // Generated names are never empty, so an empty string here means that no child has
                // been added yet. An empty directory leaves it empty, which the check below
                // matches with a null listing.
                std::string names;
                for (const Node& child : node->children)
                    names += (names.empty() ? "" : ",") + child.name;
                char* listing = DSMCC_OC_Filesystem_GetDirectoryListing(path.c_str());
                EXPECT_EQ(names, listing ? std::string(listing) : std::string());
                std::free(listing);
            }
            // The address of k identifies the request, so it is cancelled before k goes out of
            // scope.
            DSMCCOC_CancelObjectRequest(c.h(), path.c_str(), &k);
        }
        // This fixture's teardown is not the one that detaches the view, so each round does it
        // before its carousel is destroyed.
        DSMCC_OC_Filesystem_SetCarousel(nullptr);
    }
}
