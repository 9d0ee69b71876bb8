// The module index against the plain walks it replaces: on random
// carousels whose DIIs share moduleIds, repeat them, change version, drop
// and add modules and whole groups, every lookup by moduleId (and by
// downloadId and moduleId, as a DDB is routed) gives the first entry of the
// table, as a walk from its start does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/DSMCC_DII.h"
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

// --- DII updates against the position-by-position walk ----------------------

namespace {

// The update as a walk over the previous DII's positions, one module at a
// time through the layer's own remove and add operations (the reference
// the batched update must agree with).
void ReferenceUpdate(DSMCCDC_HANDLE* h, uint32_t d, const uint8_t* previousBody,
                     uint16_t previousLength, const uint8_t* body, uint16_t bodyLength) {
    const uint16_t blockSize = DSMCCDII_GetBlockSize(body, bodyLength);
    const bool sameBlockSize = h->diiTable[d].blockSize == blockSize;
    h->diiTable[d].blockSize = blockSize;
    const uint32_t downloadId = DSMCCDII_GetDownloadId(body, bodyLength);
    for (int position = 0;; ++position) {
        uint16_t id = 0;
        uint32_t size = 0, newSize = 0;
        uint8_t version = 0, infoLength = 0, newVersion = 0, newInfoLength = 0;
        const uint8_t *info = nullptr, *newInfo = nullptr;
        if (!DSMCCDII_GetModuleInfoByIndex(previousBody, previousLength, position, &id, &size,
                                           &version, &infoLength, &info)) {
            break;
        }
        if (!DSMCCDII_GetModuleInfoByModuleId(body, bodyLength, id, &newSize, &newVersion,
                                              &newInfoLength, &newInfo)) {
            DSMCCDC_RemoveModule(h, d, id);
            continue;
        }
        if (sameBlockSize && newSize == size && newVersion == version &&
            newInfoLength == infoLength && std::memcmp(newInfo, info, infoLength) == 0) {
            for (uint32_t i = 0; i < h->moduleCount; ++i) {
                if (h->moduleTable[i].diiIndex == d && h->moduleTable[i].moduleId == id)
                    h->moduleTable[i].downloadId = downloadId;
            }
            continue;
        }
        DSMCCDC_RemoveModule(h, d, id);
        for (int p = 0;; ++p) {
            uint16_t other = 0;
            if (!DSMCCDII_GetModuleInfoByIndex(body, bodyLength, p, &other, nullptr, nullptr,
                                               nullptr, nullptr))
                break;
            if (other == id) DSMCCDC_AddModule(h, d, static_cast<uint16_t>(p), body, bodyLength);
        }
    }
    for (int p = 0;; ++p) {
        uint16_t id = 0;
        if (!DSMCCDII_GetModuleInfoByIndex(body, bodyLength, p, &id, nullptr, nullptr, nullptr,
                                           nullptr))
            break;
        if (!DSMCCDII_GetModuleInfoByModuleId(previousBody, previousLength, id, nullptr, nullptr,
                                              nullptr, nullptr))
            DSMCCDC_AddModule(h, d, static_cast<uint16_t>(p), body, bodyLength);
    }
}

std::vector<uint16_t> g_removedA, g_removedB;

std::string Describe(const DSMCCDC_HANDLE* h) {
    std::string out;
    for (uint32_t i = 0; i < h->moduleCount; ++i) {
        const DSMCCDC_MODULE& m = h->moduleTable[i];
        out += std::to_string(m.moduleId) + "/" + std::to_string(m.diiIndex) + "/" +
               std::to_string(m.downloadId) + "/" + std::to_string(m.moduleVersion) + "/" +
               std::to_string(m.moduleSize) + "/" + std::to_string(m.complete) + "/" +
               std::to_string(m.bytesReceived) + " ";
    }
    return out;
}

}  // namespace

TEST(DiiUpdateWalk, BatchedUpdateAgreesWithTheModuleByModuleWalk) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        DSMCCDC_HANDLE* a = DSMCCDC_StartDownload(0xFFFFFFFF, nullptr, nullptr);
        DSMCCDC_HANDLE* b = DSMCCDC_StartDownload(0xFFFFFFFF, nullptr, nullptr);
        g_removedA.clear();
        g_removedB.clear();
        a->removeModuleCallback = [](void*, uint16_t id) { g_removedA.push_back(id); };
        b->removeModuleCallback = [](void*, uint16_t id) { g_removedB.push_back(id); };
        bool previousHasDuplicates = false;
        for (uint32_t v = 0; v < 12; ++v) {
            dw::Dii dii;
            dii.transactionId = 0x80000000 | (v << 16);
            dii.downloadId = 1 + random() % 3;
            dii.blockSize = random() % 4 == 0 ? 32 : 16;
            // Half the seeds list every moduleId once, as carousels do.
            const uint32_t count = seed % 2 ? random() % 12 : random() % 24;
            for (uint32_t i = 0; i < count; ++i) {
                uint16_t id = static_cast<uint16_t>(random() % 12);
                if (seed % 2) {
                    while (std::any_of(dii.modules.begin(), dii.modules.end(),
                                       [id](const dw::DiiModule& m) { return m.moduleId == id; }))
                        id = static_cast<uint16_t>((id + 1) % 12);
                }
                dii.modules.push_back({id, static_cast<uint32_t>(16 * (1 + random() % 2)),
                                       static_cast<uint8_t>(random() % 2),
                                       random() % 3 == 0 ? Bytes{0x02, 0x01, 0x00} : Bytes{}});
            }
            const Bytes section = dw::diiSection(dii);
            if (v == 0 || a->diiTable[0].section == nullptr) {
                DSMCCDC_DropSection(a, section.data(), static_cast<uint16_t>(section.size()));
                DSMCCDC_DropSection(b, section.data(), static_cast<uint16_t>(section.size()));
            } else {
                DSMCCDC_DropSection(a, section.data(), static_cast<uint16_t>(section.size()));
                // b: the reference walk, then the new section stored as the
                // layer stores it.
                const uint8_t* stored = nullptr;
                uint16_t storedLength = 0;
                ASSERT_TRUE(DSMCCDC_LocateBody(b->diiTable[0].section, b->diiTable[0].sectionLength,
                                               &stored, &storedLength));
                const uint8_t* body = nullptr;
                uint16_t bodyLength = 0;
                ASSERT_TRUE(DSMCCDC_LocateBody(
                    section.data(), static_cast<uint32_t>(section.size()), &body, &bodyLength));
                ReferenceUpdate(b, 0, stored, storedLength, body, bodyLength);
                b->freeFunc(b->diiTable[0].section);
                b->diiTable[0].section = static_cast<uint8_t*>(b->allocFunc(section.size()));
                std::memcpy(b->diiTable[0].section, section.data(), section.size());
                b->diiTable[0].sectionLength = static_cast<uint32_t>(section.size());
                b->diiTable[0].transactionId = dii.transactionId;
            }
            ASSERT_EQ(Describe(a), Describe(b)) << "version " << v;
            // The same removals reported in the same order. (When the
            // previous DII lists a changed moduleId twice, the walk adds its
            // new entries after the first listing and removes them again at
            // the second, reporting that removal too; the batched update adds
            // them once, after the last, and ends with the same table.)
            if (!previousHasDuplicates) {
                ASSERT_EQ(g_removedA, g_removedB) << "version " << v;
            }
            g_removedA.clear();
            g_removedB.clear();
            std::set<uint16_t> ids;
            previousHasDuplicates = false;
            for (const auto& m : dii.modules)
                previousHasDuplicates |= !ids.insert(m.moduleId).second;
            // Some blocks of the current modules, so that kept progress shows.
            for (uint32_t i = 0; i < a->moduleCount; ++i) {
                if (random() % 2) continue;
                const DSMCCDC_MODULE& m = a->moduleTable[i];
                dw::Ddb ddb;
                ddb.downloadId = m.downloadId;
                ddb.moduleId = m.moduleId;
                ddb.moduleVersion = m.moduleVersion;
                ddb.blockNumber = 0;
                ddb.blockData = Bytes(std::min<uint32_t>(m.moduleSize, dii.blockSize), 0x33);
                const Bytes s = dw::ddbSection(ddb);
                DSMCCDC_DropSection(a, s.data(), static_cast<uint16_t>(s.size()));
                DSMCCDC_DropSection(b, s.data(), static_cast<uint16_t>(s.size()));
            }
            ASSERT_EQ(Describe(a), Describe(b)) << "after blocks, version " << v;
        }
        DSMCCDC_StopDownload(a);
        DSMCCDC_StopDownload(b);
    }
}
