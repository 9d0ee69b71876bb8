// The module index against the plain walks it replaces: on random
// carousels whose DIIs share moduleIds, repeat them, change version, drop
// and add modules and whole groups, every lookup by moduleId (and by
// downloadId and moduleId, as a DDB is routed) gives the first entry of the
// table, as a walk from its start does.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "tests/dc/dc_test_support.h"

namespace dw = dsmcc_writer;
using dctest::Bytes;
using dctest::Carousel;

namespace {

uint32_t FirstWith(const DSMCCDC_HANDLE* h, uint16_t moduleId, bool matchDownloadId,
                   uint32_t downloadId) {
    for (uint32_t i = 0; i < h->moduleCount; ++i) {
        const DSMCCDC_MODULE& m = h->moduleTable[i];
        if (m.moduleId == moduleId && (!matchDownloadId || m.downloadId == downloadId)) return i;
    }
    return DSMCCDC_NO_MODULE;
}

void ExpectIndexAgrees(DSMCCDC_HANDLE* h, uint16_t maxId, const std::set<uint32_t>& downloadIds) {
    for (uint32_t id = 0; id <= maxId; ++id) {
        const uint16_t moduleId = static_cast<uint16_t>(id);
        ASSERT_EQ(DSMCCDC_FindModuleIndex(h, 0, moduleId), FirstWith(h, moduleId, false, 0))
            << "moduleId " << id;
        for (uint32_t downloadId : downloadIds) {
            ASSERT_EQ(DSMCCDC_IndexFind(h, moduleId, true, downloadId),
                      FirstWith(h, moduleId, true, downloadId))
                << "moduleId " << id << " downloadId " << downloadId;
        }
    }
}

}  // namespace

TEST(ModuleIndex, AgreesWithTheTableWalkOnRandomCarousels) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        Carousel c;
        constexpr uint16_t kMaxId = 40;
        const std::set<uint32_t> downloadIds = {1, 2, 3, 4};
        std::vector<dw::Group> groups;
        for (uint32_t g = 0; g < 6; ++g) {
            dw::Group group;
            group.groupId = 0x80000002 + 2 * g;
            groups.push_back(group);
        }
        for (int step = 0; step < 60; ++step) {
            const uint32_t g = random() % groups.size();
            if (random() % 10 == 0) {
                // A new group list: one group changes its size, so its DII
                // entry and modules go and are asked for again.
                groups[g].groupSize = random() % 3;
                dw::Dsi dsi;
                dsi.transactionId = 0x80000000 | ((static_cast<uint32_t>(step) & 0x3FFF) << 16);
                dsi.privateData = dw::groupInfoIndication(groups);
                c.drop(dw::dsiSection(dsi));
            } else {
                dw::Dii dii;
                dii.transactionId =
                    groups[g].groupId | ((static_cast<uint32_t>(step) & 0x3FFF) << 16);
                dii.downloadId = 1 + random() % 4;
                dii.blockSize = 64;
                const uint32_t count = random() % 30;
                for (uint32_t i = 0; i < count; ++i) {
                    const uint16_t id = static_cast<uint16_t>(random() % (kMaxId + 1));
                    dii.modules.push_back({id, static_cast<uint32_t>(64 * (random() % 3)),
                                           static_cast<uint8_t>(random() % 2),
                                           random() % 4 == 0 ? Bytes{0x02, 0x01, 0x00} : Bytes{}});
                }
                c.drop(dw::diiSection(dii));
            }
            if (step == 0) {
                dw::Dsi dsi;
                dsi.transactionId = 0x80000000;
                dsi.privateData = dw::groupInfoIndication(groups);
                c.drop(dw::dsiSection(dsi));
            }
            ExpectIndexAgrees(c.h, kMaxId, downloadIds);
        }
        EXPECT_GT(c.h->moduleCount, 0u);
    }
}

// Modules whose moduleIds share one home slot of the index, and a full
// table: the lookups still find the first entry.
TEST(ModuleIndex, CollidingIdsAndAFullTable) {
    Carousel c;
    std::vector<dw::Group> groups;
    for (uint32_t g = 0; g < 17; ++g) {
        dw::Group group;
        group.groupId = 0x80000002 + 2 * g;
        groups.push_back(group);
    }
    dw::Dsi dsi;
    dsi.transactionId = 0x80000000;
    dsi.privateData = dw::groupInfoIndication(groups);
    c.drop(dw::dsiSection(dsi));
    for (uint32_t g = 0; g < 17; ++g) {
        dw::Dii dii;
        dii.transactionId = groups[g].groupId;
        dii.downloadId = g;
        dii.blockSize = 64;
        // Every group repeats moduleIds 0..489, so each id has up to 17
        // entries in one probe run.
        for (uint16_t m = 0; m < 490; ++m) dii.modules.push_back({m, 1, 0, {}});
        c.drop(dw::diiSection(dii));
    }
    ASSERT_EQ(c.h->moduleCount, 8192u);
    std::set<uint32_t> downloadIds;
    for (uint32_t g = 0; g < 18; ++g) downloadIds.insert(g);
    ExpectIndexAgrees(c.h, 500, downloadIds);
    // Removing the first DII renumbers every entry.
    DSMCCDC_RemoveDII(c.h, 0, groups[0].groupId);
    ExpectIndexAgrees(c.h, 500, downloadIds);
}
