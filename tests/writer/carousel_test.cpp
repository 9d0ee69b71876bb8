// Round trips of whole object carousels: the sections the writer makes, read
// back with standard layouts (tests/writer/std_reader), give back the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/pattern.h"
#include "tests/writer/std_reader.h"
#include "writer/dsmcc_writer.h"

namespace w = dsmcc_writer;
using w::Bytes;

namespace {

using dsmcc_test::pattern;

w::Node sampleTree() {
    w::LiteOptionsProfile elsewhere{7, 0x0010, 0x0020, 0x0030, {{"x.html", "fil"}}};
    return w::directory(
        "", {w::file("index.html", "<html>hello</html>"), w::file("empty.txt", Bytes{}),
             w::directory(
                 "images",
                 {w::file("big.png", pattern(150000, 1)), w::file("small.png", pattern(300, 2)),
                  w::directory("deeper", {w::directory("deepest", {w::file("leaf", "leaf")})})}),
             w::directory("emptydir", {}),
             w::streamEvent("events", {{"start", 1}, {"stop", 2}, {"a_very_long_event_name_x", 3}},
                            0x00C1, 0x0001),
             w::stream("video", 0x0001), w::external("other.html", w::kKindFil, elsewhere)});
}

std::set<std::string> keysOf(const w::ObjectCarousel& oc) {
    std::set<std::string> keys;
    for (const auto& [path, loc] : oc.objects)
        if (!loc.objectKey.empty())
            keys.insert(std::to_string(loc.moduleId) + ":" +
                        std::string(loc.objectKey.begin(), loc.objectKey.end()));
    return keys;
}

}  // namespace

struct RoundTripCase {
    const char* name;
    uint16_t blockSize;
    uint32_t moduleSizeLimit;
    bool compress;
    bool crc;
    size_t maxModulesPerDii;
};

class WriterCarouselRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(WriterCarouselRoundTrip, TreeComesBackByteForByte) {
    const RoundTripCase& c = GetParam();
    w::CarouselOptions o;
    o.carouselId = 0x00000123;
    o.blockSize = c.blockSize;
    o.moduleSizeLimit = c.moduleSizeLimit;
    o.compress = c.compress;
    o.crc32Descriptors = c.crc;
    o.maxModulesPerDii = c.maxModulesPerDii;
    o.associationTag = 0x00B1;
    w::Node tree = sampleTree();
    w::ObjectCarousel oc = w::buildObjectCarousel(tree, o);

    std::string error;
    auto back = std_reader::readObjectCarousel(oc.cycle(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, std_reader::describe(tree));

    // Every object has a key of its own; the large file sits alone.
    EXPECT_EQ(keysOf(oc).size(), oc.objects.size() - 1);  // the external object has none
    for (const w::CarouselModule& m : oc.modules) {
        if (m.objects.size() > 1) {
            EXPECT_LE(m.payload.size(), c.moduleSizeLimit) << m.moduleId;
        }
        bool big =
            std::find(m.objects.begin(), m.objects.end(), "images/big.png") != m.objects.end();
        if (big) {
            EXPECT_EQ(m.objects.size(), 1u);
        }
        EXPECT_EQ(m.compressed, c.compress);
    }
    if (c.maxModulesPerDii) {
        EXPECT_EQ(oc.sections.dii.size(),
                  (oc.modules.size() + c.maxModulesPerDii - 1) / c.maxModulesPerDii);
    }
    // Broadcast order: DSI, DIIs, DDBs.
    auto cycle = oc.cycle();
    EXPECT_EQ(cycle.front(), oc.sections.dsi[0]);
    EXPECT_EQ(cycle[1][0], 0x3B);
    EXPECT_EQ(cycle.back()[0], 0x3C);
}

INSTANTIATE_TEST_SUITE_P(
    Options, WriterCarouselRoundTrip,
    ::testing::Values(RoundTripCase{"defaults", 4066, 65536, false, false, 0},
                      RoundTripCase{"small_blocks_crc", 100, 65536, false, true, 0},
                      RoundTripCase{"one_object_per_module", 4066, 1, false, false, 0},
                      RoundTripCase{"compressed_crc", 1000, 4000, true, true, 0},
                      RoundTripCase{"several_diis", 512, 200, false, false, 3}),
    [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

TEST(WriterCarousel, ModulesKeepSeveralObjectsAndPerModuleCompression) {
    w::CarouselOptions o;
    o.moduleSizeLimit = 4096;
    o.compressModule[2] = true;
    w::Node tree = sampleTree();
    tree.children[0].ownModule = true;  // index.html
    w::ObjectCarousel oc = w::buildObjectCarousel(tree, o);
    ASSERT_GE(oc.modules.size(), 3u);
    uint16_t own = oc.objects.at("index.html").moduleId;
    EXPECT_EQ(oc.modules.at(own - o.firstModuleId).objects, std::vector<std::string>{"index.html"});
    EXPECT_GT(oc.modules[0].objects.size(), 1u);
    EXPECT_EQ(oc.modules[0].objects[0], "");  // the service gateway comes first
    for (const auto& m : oc.modules) EXPECT_EQ(m.compressed, m.moduleId == 2) << m.moduleId;
    std::string error;
    auto back = std_reader::readObjectCarousel(oc.cycle(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, std_reader::describe(tree));
    // DII and DDB carry downloadId = carouselId; the DSI names the service gateway.
    ASSERT_FALSE(oc.sections.dii.empty());
    auto diiSection = std_reader::parseSection(oc.sections.dii[0]);
    ASSERT_TRUE(diiSection);
    auto diiMessage = std_reader::parseMessage(diiSection->payload);
    ASSERT_TRUE(diiMessage);
    auto dii = std_reader::parseDii(diiMessage->body);
    ASSERT_TRUE(dii);
    EXPECT_EQ(dii->downloadId, o.carouselId);
    auto ior = std_reader::parseIor(oc.serviceGatewayIor);
    ASSERT_TRUE(ior);
    EXPECT_EQ(ior->typeId, w::kKindSrg);
    EXPECT_EQ(ior->moduleId, oc.objects.at("").moduleId);
}

// A changed file gives its module a new version and the DII a new version;
// every other module is sent exactly as before.
TEST(WriterCarousel, NewVersionChangesOnlyTheModuleOfTheChangedFile) {
    w::CarouselOptions o;
    o.moduleSizeLimit = 2000;
    o.diiTransactionId = 0x80000006;
    w::Node tree = sampleTree();
    w::ObjectCarousel v1 = w::buildObjectCarousel(tree, o);
    EXPECT_EQ(v1.diiTransactionIds[0], 0x80000006u);

    w::ObjectCarousel same = w::buildObjectCarousel(tree, o, &v1);
    EXPECT_EQ(same.cycle(), v1.cycle());

    tree.children[2].children[1].content = pattern(300, 9);  // images/small.png, same size
    w::ObjectCarousel v2 = w::buildObjectCarousel(tree, o, &v1);
    uint16_t changed = v1.objects.at("images/small.png").moduleId;
    ASSERT_EQ(v1.modules.size(), v2.modules.size());
    for (size_t i = 0; i < v1.modules.size(); ++i) {
        SCOPED_TRACE(v1.modules[i].moduleId);
        if (v1.modules[i].moduleId == changed) {
            EXPECT_EQ(v2.modules[i].moduleVersion, v1.modules[i].moduleVersion + 1);
            EXPECT_NE(v2.modules[i].payload, v1.modules[i].payload);
        } else {
            EXPECT_EQ(v2.modules[i].moduleVersion, v1.modules[i].moduleVersion);
            EXPECT_EQ(v2.modules[i].transmitted, v1.modules[i].transmitted);
        }
    }
    EXPECT_EQ(v2.diiTransactionIds[0], w::withTransactionVersion(0x80000006, 1));
    EXPECT_EQ(v2.sections.dsi, v1.sections.dsi);
    std::string error;
    auto back = std_reader::readObjectCarousel(v2.cycle(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, std_reader::describe(tree));

    w::ObjectCarousel v3 = w::buildObjectCarousel(tree, o, &v2);
    EXPECT_EQ(v3.diiTransactionIds[0], v2.diiTransactionIds[0]);
}

TEST(WriterCarousel, RejectsWhatCannotBeBroadcast) {
    w::CarouselOptions o;
    EXPECT_THROW(w::buildObjectCarousel(w::file("f", "x"), o), std::invalid_argument);
    EXPECT_THROW(w::buildObjectCarousel(w::directory("", {w::file(std::string(255, 'n'), "x")}), o),
                 std::invalid_argument);
    o.blockSize = 0;
    EXPECT_THROW(w::buildObjectCarousel(sampleTree(), o), std::invalid_argument);
}
