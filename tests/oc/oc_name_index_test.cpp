// oc_name_index_test.cpp - the index of a complete module's messages and
// directory bindings: every path walk through it ends exactly as the scan of
// the same module ends (writer-made trees, duplicate names and keys,
// malformed bindings and chains), and it lives within the memory budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/oc/DSMCC_OC.h"
#include "tests/oc/oc_support.h"
#include "writer/dsmcc_writer.h"

using namespace dsmcc_writer;
using namespace octest;

namespace {

class OcNameIndex : public OcFixture {};

std::vector<DSMCCOC_WALK> WalkAll(Carousel& c, const std::vector<std::string>& paths) {
    std::vector<DSMCCOC_WALK> out;
    for (const std::string& p : paths) {
        DSMCCOC_WALK w;
        DSMCCOC_WalkPath(c.h(), &c.h()->oc.srgAddress, p.c_str(), DSMCCOC_WALK_WAIT, &w);
        out.push_back(w);
    }
    return out;
}

void ExpectSameWalks(const std::vector<DSMCCOC_WALK>& indexed,
                     const std::vector<DSMCCOC_WALK>& scanned,
                     const std::vector<std::string>& paths) {
    ASSERT_EQ(scanned.size(), indexed.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const DSMCCOC_WALK& a = indexed[i];
        const DSMCCOC_WALK& b = scanned[i];
        EXPECT_EQ(b.outcome, a.outcome);
        EXPECT_EQ(b.kind, a.kind);
        EXPECT_EQ(b.message, a.message);
        EXPECT_EQ(b.moduleIndex, a.moduleIndex);
        EXPECT_EQ(b.watchModuleId, a.watchModuleId);
        EXPECT_EQ(b.watchDii, a.watchDii);
        EXPECT_EQ(b.timeout, a.timeout);
        EXPECT_EQ(b.address.moduleId, a.address.moduleId);
        EXPECT_EQ(b.address.objectKey, a.address.objectKey);
        EXPECT_EQ(b.address.objectKeyLength, a.address.objectKeyLength);
        EXPECT_EQ(b.address.transactionId, a.address.transactionId);
        EXPECT_EQ(b.address.external, a.address.external);
    }
}

size_t IndexedModules(const Carousel& c) {
    size_t n = 0;
    for (uint32_t i = 0; i < c.dc()->moduleCount; ++i)
        n += c.dc()->moduleTable[i].dataIndex != nullptr;
    return n;
}

// Walks every path with the indexes, drops them, walks again by scanning:
// the same outcomes, and the indexes were there to be used.
void CompareWithScan(Carousel& c, const std::vector<std::string>& paths, size_t indexedModules) {
    EXPECT_EQ(indexedModules, IndexedModules(c));
    const std::vector<DSMCCOC_WALK> indexed = WalkAll(c, paths);
    EXPECT_TRUE(DSMCCDC_DropDataIndexes(c.dc()));
    EXPECT_EQ(0u, IndexedModules(c));
    ExpectSameWalks(indexed, WalkAll(c, paths), paths);
}

// 12 folders of 25 files in modules of 4 KiB, and paths that exist, that
// do not, that run through files, that are cut short or too long.
Node Tree(std::vector<std::string>* paths) {
    std::vector<Node> folders;
    for (int d = 0; d < 12; ++d) {
        std::vector<Node> files;
        for (int f = 0; f < 25; ++f) {
            const std::string name = "f" + std::to_string(f) + ".txt";
            files.push_back(file(name, std::string(40 + f, 'a' + static_cast<char>(d))));
            const std::string path = "d" + std::to_string(d) + "/" + name;
            for (const std::string& p : {path, "/" + path, path + "/x", path + "x"})
                paths->push_back(p);
        }
        folders.push_back(directory("d" + std::to_string(d), files));
        paths->push_back("d" + std::to_string(d));
        paths->push_back("d" + std::to_string(d) + "/");
        paths->push_back("d" + std::to_string(d) + "/nothere");
    }
    for (const std::string& p :
         {std::string("nothere"), std::string(""), std::string("/"), std::string("d1//f2.txt"),
          std::string(300, 'd') + "/f1.txt", std::string("d1/") + std::string(300, 'f')}) {
        paths->push_back(p);
    }
    return directory("", folders);
}

}  // namespace

TEST_F(OcNameIndex, WriterTreesWalkAsTheScanDoes) {
    std::vector<std::string> paths;
    CarouselOptions options;
    options.moduleSizeLimit = 4096;
    ObjectCarousel oc = buildObjectCarousel(Tree(&paths), options);
    Carousel c;
    c.Feed(oc.cycle());
    ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    ASSERT_GT(c.dc()->moduleCount, 3u);
    int found = 0;
    for (const DSMCCOC_WALK& w : WalkAll(c, paths)) found += w.outcome == DSMCCOC_WALK_FOUND;
    EXPECT_EQ(12 * (25 * 2 + 1) + 1, found);  // and "d1//f2.txt"
    CompareWithScan(c, paths, c.dc()->moduleCount);
}

// What only hand-made bytes show: a name bound twice (a file, then a
// directory, then a file again), a name with a zero byte inside, two
// messages with one key, a directory binding that names a file message, a
// binding whose IOR cannot be measured (the bindings after it are not
// there), and a message that overruns the chain (the messages after it are
// not there).
TEST_F(OcNameIndex, DuplicatesAndMalformedWalkAsTheScanDoes) {
    Binding zeroInside = Bind(std::string("z\0q", 3), kKindFil, 1, 2);
    Binding unmeasured = Bind("cut", kKindFil, 1, 2);
    unmeasured.ior = {0x00, 0x00, 0xFF, 0xFF};  // type_id_length past the message
    ModuleDef m;
    m.moduleId = 1;
    m.payload =
        Cat({directoryMessage(Key(1),
                              {Bind("a", kKindFil, 1, 2), Bind("a", kKindDir, 1, 3),
                               Bind("a", kKindFil, 1, 5), Bind("asfile", kKindDir, 1, 2),
                               zeroInside, Bind("k", kKindFil, 1, 6), Bind("late", kKindFil, 1, 7)},
                              true),
             fileMessage(Key(2), toBytes("first")),
             directoryMessage(Key(3),
                              {Bind("x", kKindFil, 1, 2), unmeasured, Bind("y", kKindFil, 1, 2)}),
             fileMessage(Key(5), toBytes("five")), fileMessage(Key(6), toBytes("six a")),
             fileMessage(Key(6), toBytes("six b"))});
    // A message whose message_size runs past the module, then key 7.
    Bytes overrun = fileMessage(Key(8), toBytes("8"));
    overrun[11] = 0x7F;
    ModuleDef m2;
    m2.moduleId = 2;
    m2.payload = Cat({overrun, fileMessage(Key(7), toBytes("seven"))});
    Assembled a = Assemble({m, m2}, 1, Key(1));
    Carousel c;
    c.Feed(a.cycle());
    ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
    const std::vector<std::string> paths = {"a",        "a/x",     "a/y",  "a/cut", "asfile",
                                            "asfile/x", "z",       "z\1q", "k",     "late",
                                            "a/a",      "nothere", "a/x/", ""};
    const std::vector<DSMCCOC_WALK> walks = WalkAll(c, paths);
    // The first binding that fits: "a" is the file of key 2, "a/x" goes
    // through the directory bound second; the first message of key 6.
    EXPECT_EQ(DSMCCOC_WALK_FOUND, walks[0].outcome);
    EXPECT_EQ(2u, walks[0].address.objectKey);
    EXPECT_EQ(DSMCCOC_WALK_FOUND, walks[1].outcome);
    EXPECT_EQ(DSMCCOC_WALK_NOTFOUND, walks[2].outcome);
    EXPECT_EQ(DSMCCOC_WALK_FOUND, walks[6].outcome);
    EXPECT_EQ(DSMCCOC_WALK_FOUND, walks[8].outcome);
    EXPECT_EQ(DSMCCOC_FindBIOPFromKey(c.h(), &walks[8].address), walks[8].message);
    EXPECT_EQ(DSMCCOC_WALK_NOTFOUND, walks[9].outcome);
    // Module 2 holds nothing the scan sees, so it has no index.
    CompareWithScan(c, paths, 1);
}

// The index counts against the memory budget, and yields to module data: a
// limit that holds the modules but not their indexes still acquires every
// module, and the walks still find every object.
TEST_F(OcNameIndex, WithinTheBudgetAndAfterModuleData) {
    std::vector<std::string> paths;
    CarouselOptions options;
    options.moduleSizeLimit = 4096;
    ObjectCarousel oc = buildObjectCarousel(Tree(&paths), options);
    uint64_t held = 0, indexBytes = 0;
    {
        Carousel c;
        c.Feed(oc.cycle());
        ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
        held = c.dc()->budgetHeld;
        uint64_t counted = 0;
        for (uint32_t i = 0; i < c.dc()->moduleCount; ++i) {
            const DSMCCDC_MODULE& m = c.dc()->moduleTable[i];
            indexBytes += m.dataIndexBytes;
            counted += m.budgetBytes;
            EXPECT_NE(nullptr, m.dataIndex);
        }
        EXPECT_EQ(held, counted);
        ASSERT_GT(indexBytes, 0u);
        EXPECT_EQ(c.dc()->moduleCount, c.dc()->dataIndexCount);
        EXPECT_TRUE(DSMCCDC_DropDataIndexes(c.dc()));
        EXPECT_EQ(held - indexBytes, c.dc()->budgetHeld);
        EXPECT_EQ(0u, c.dc()->dataIndexCount);
        EXPECT_FALSE(DSMCCDC_DropDataIndexes(c.dc()));
    }
    Carousel tight;
    DSMCCDC_SetMemoryLimit(tight.dc(), held - indexBytes);
    tight.Feed(oc.cycle());
    EXPECT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, tight.state());
    EXPECT_EQ(0u, tight.dc()->refusedModuleCount);
    EXPECT_LE(tight.dc()->budgetHeld, held - indexBytes);
    int found = 0;
    for (const DSMCCOC_WALK& w : WalkAll(tight, paths)) found += w.outcome == DSMCCOC_WALK_FOUND;
    EXPECT_EQ(12 * (25 * 2 + 1) + 1, found);  // and "d1//f2.txt"
}

// Modules at the edges of the slots' layout walk as the scan does: one of
// more than 65,534 messages and bindings, and one of more than 4 MiB (its
// positions take more than 22 bits: the slots are then 64 bits wide).
TEST_F(OcNameIndex, LargeModulesWalkAsTheScanDoes) {
    struct Case {
        const char* what;
        int files;
        size_t fileBytes;
        int pathEvery;
    };
    for (const Case& k :
         {Case{"many entries", 33000, 1, 997}, Case{"over 4 MiB", 5, 1u << 20, 1}}) {
        SCOPED_TRACE(k.what);
        std::vector<Node> files;
        std::vector<std::string> paths;
        for (int f = 0; f < k.files; ++f) {
            files.push_back(file("f" + std::to_string(f), std::string(k.fileBytes, 'x')));
            if (f % k.pathEvery == 0) paths.push_back("f" + std::to_string(f));
        }
        paths.push_back("f" + std::to_string(k.files));
        paths.push_back("f1/x");
        CarouselOptions options;
        options.moduleSizeLimit = 16u << 20;
        ObjectCarousel oc = buildObjectCarousel(directory("", files), options);
        size_t largestObjects = 0, largestBytes = 0;
        Carousel c;
        c.Feed(oc.cycle());
        ASSERT_EQ(DSMCCOCDL_MOUNTED_DOWNLOADED, c.state());
        for (const CarouselModule& m : oc.modules)
            largestObjects = std::max(largestObjects, m.objects.size());
        for (uint32_t i = 0; i < c.dc()->moduleCount; ++i)
            largestBytes = std::max<size_t>(largestBytes, c.dc()->moduleTable[i].dataSize);
        // A message and a binding an object.
        if (k.fileBytes == 1)
            ASSERT_GT(2 * largestObjects, 65534u);
        else
            ASSERT_GT(largestBytes, size_t{4} << 20);
        int found = 0;
        for (const DSMCCOC_WALK& w : WalkAll(c, paths)) found += w.outcome == DSMCCOC_WALK_FOUND;
        EXPECT_EQ(static_cast<int>(paths.size()) - 2, found);
        CompareWithScan(c, paths, c.dc()->moduleCount);
    }
}
