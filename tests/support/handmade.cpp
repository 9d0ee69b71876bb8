// handmade.cpp - object carousels whose BIOP messages the test places in
// modules itself (handmade.h).
#include "tests/support/handmade.h"

namespace dsmcc_test {

namespace w = dsmcc_writer;

namespace {
constexpr uint32_t kDsiTransactionId = 0x80000000;
}  // namespace

w::Bytes objectKey(uint32_t key) {
    return {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
            static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
}

w::Binding bindObject(const std::string& name, uint32_t kind, uint16_t moduleId, uint32_t key,
                      uint8_t componentTag, uint32_t carouselId) {
    w::Binding b;
    b.name = name;
    b.kind = kind;
    b.bindingType = (kind == w::kKindDir || kind == w::kKindSrg) ? 0x02 : 0x01;
    b.ior = w::biopIor(kind, carouselId, moduleId, objectKey(key), componentTag,
                       kHandmadeDiiTransactionId);
    return b;
}

w::Sections handmadeSections(const std::vector<HandmadeModule>& modules, uint16_t srgModule,
                             uint32_t srgKey, uint8_t componentTag, uint32_t carouselId) {
    w::Sections sections;
    w::Dsi dsi;
    dsi.transactionId = kDsiTransactionId;
    dsi.privateData =
        w::serviceGatewayInfo(w::biopIor(w::kKindSrg, carouselId, srgModule, objectKey(srgKey),
                                         componentTag, kHandmadeDiiTransactionId));
    sections.dsi.push_back(w::dsiSection(dsi));
    w::Dii dii;
    dii.transactionId = kHandmadeDiiTransactionId;
    // An object carousel's DIIs and DDBs carry its carousel_id as
    // downloadId (TR 101 202 clause 4.7.5).
    const uint32_t downloadId = carouselId;
    dii.downloadId = downloadId;
    dii.blockSize = 512;
    for (const HandmadeModule& m : modules) {
        w::DiiModule entry;
        entry.moduleId = m.moduleId;
        entry.moduleSize = static_cast<uint32_t>(m.payload.size());
        w::BiopModuleInfo info;
        w::Tap tap;
        tap.use = w::kBiopObjectUse;
        tap.association_tag = componentTag;
        info.taps.push_back(tap);
        entry.moduleInfo = w::biopModuleInfo(info);
        dii.modules.push_back(entry);
        for (w::Bytes& ddb : w::moduleDdbSections(downloadId, m.moduleId, 0, m.payload, 512))
            sections.ddb.push_back(std::move(ddb));
    }
    sections.dii.push_back(w::diiSection(dii));
    return sections;
}

}  // namespace dsmcc_test
