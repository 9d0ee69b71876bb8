// handmade.h - object carousels whose BIOP messages the test places in
// modules itself, for shapes a tree cannot give (one object under two names,
// bindings to keys or modules that hold nothing). Writer only (static library
// `dsmcc_test_handmade`), so tests that link the real DVB layer can use it.
//
// The test writes each module's BIOP message chain; one DII
// (kHandmadeDiiTransactionId, downloadId 1) announces every module, 512-byte
// blocks, module version 0, association tags equal to the component tag.
// Objects are named by 4-byte keys.
#ifndef DSMCC_TESTS_HANDMADE_H
#define DSMCC_TESTS_HANDMADE_H

#include <cstdint>
#include <string>
#include <vector>

#include "writer/dsmcc_writer.h"

namespace dsmcc_test {

constexpr uint32_t kHandmadeDiiTransactionId = 0x80000002;
struct HandmadeModule {
    uint16_t moduleId = 1;
    dsmcc_writer::Bytes payload;  // BIOP messages, one after the other
};
dsmcc_writer::Bytes objectKey(uint32_t key);
// A binding naming the object `key` of module `moduleId`.
dsmcc_writer::Binding bindObject(const std::string& name, uint32_t kind, uint16_t moduleId,
                                 uint32_t key, uint8_t componentTag = 0x0B,
                                 uint32_t carouselId = 1);
// The DSI (service gateway: object srgKey of module srgModule), the DII and
// the DDBs of the modules.
dsmcc_writer::Sections handmadeSections(const std::vector<HandmadeModule>& modules,
                                        uint16_t srgModule, uint32_t srgKey,
                                        uint8_t componentTag = 0x0B, uint32_t carouselId = 1);

}  // namespace dsmcc_test

#endif  // DSMCC_TESTS_HANDMADE_H
