// biop_fuzzer.cpp - the stateless parsers over one input: IORs, BIOP message
// chains and directories, BIOP::ModuleInfo, and the DSI and DII accessors.
// Besides "no crash", it checks that every pointer handed back lies inside
// the input and that failed parses leave their out-arguments alone.
#include <cstring>

#include "carousel/dc/DSMCC_DII.h"
#include "carousel/dc/DSMCC_DSI.h"
#include "carousel/oc/BIOP.h"
#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"
#include "fuzz/fuzz_common.h"

namespace {

// Runs one input through several parsers in turn: as an IOR, a ModuleInfo, a chain of messages, a
// DSI section and a DII body. The entry point first stores the input's bounds in these two
// globals, which the pointer checks compare against. Parts that one parser finds are fed to
// others, so message bodies and module infos get the same checks as the whole input. Caps on the
// loops keep an input with huge counts from taking too long.
const uint8_t* g_begin;
const uint8_t* g_end;

// Compares n with the room left instead of forming p + n, which could overflow. An empty range at
// the very end counts as inside.
bool Inside(const uint8_t* p, size_t n) {
    return p >= g_begin && p <= g_end && n <= static_cast<size_t>(g_end - p);
}

// Compares field by field because padding bytes in the struct need not be equal.
bool SameAddress(const OBJECTADDRESS& a, const OBJECTADDRESS& b) {
    return a.carouselId == b.carouselId && a.external == b.external &&
           a.associationTag == b.associationTag && a.transactionId == b.transactionId &&
           a.moduleId == b.moduleId && a.objectKeyLength == b.objectKeyLength &&
           a.objectKey == b.objectKey && a.transportStreamId == b.transportStreamId &&
           a.originalNetworkId == b.originalNetworkId && a.serviceId == b.serviceId;
}

// Fills the struct with a fixed pattern, so a second call gives the expected value for a struct
// that was left alone.
OBJECTADDRESS Poisoned() {
    OBJECTADDRESS a;
    std::memset(&a, 0xA5, sizeof(a));
    return a;
}

void Ior(const uint8_t* p, uint32_t n) {
    int32_t len = IOR_GetLength(p, n);
    // Either -1 for no IOR, or a length of at least 12 that fits in the bytes given.
    FUZZ_CHECK(len == -1 || (len >= 12 && static_cast<uint32_t>(len) <= n));
    OBJECTADDRESS a = Poisoned();
    uint32_t typeId = 0x5A5A5A5A, timeout = 0x5A5A5A5A;
    if (!IOR_ParseProfileBody(p, n, &typeId, &a, &timeout)) {
        FUZZ_CHECK(SameAddress(a, Poisoned()));
        FUZZ_CHECK(typeId == 0x5A5A5A5A && timeout == 0x5A5A5A5A);
    }
}

void ModuleInfo(const uint8_t* p, uint32_t n) {
    // Each variable starts with a different value, so a write on the failing path shows. The two
    // flags start above 1, so a success that left either of them unset would fail the check below.
    uint32_t mto = 1, bto = 2, mbt = 3, size = 4, crc = 5;
    uint16_t tag = 6;
    uint8_t compressed = 7, crcPresent = 8;
    if (!BIOP_ModuleInfo_Decode(p, n, &mto, &bto, &mbt, &tag, &compressed, &size, &crcPresent,
                                &crc)) {
        FUZZ_CHECK(mto == 1 && bto == 2 && mbt == 3 && size == 4 && crc == 5 && tag == 6 &&
                   compressed == 7 && crcPresent == 8);
    } else {
        FUZZ_CHECK(compressed <= 1 && crcPresent <= 1);
    }
}

// One message known to lie whole inside the input.
void Message(const uint8_t* chain, uint32_t chainLength, const uint8_t* m, uint32_t n) {
    BIOPMESSAGE parts;
    if (BIOP_SplitMessage(m, n, &parts)) {
        FUZZ_CHECK(parts.message == m && parts.messageLength == n);
        FUZZ_CHECK(Inside(parts.objectKey, parts.objectKeyLength));
        FUZZ_CHECK(Inside(parts.objectKind, parts.objectKindLength));
        FUZZ_CHECK(Inside(parts.objectInfo, parts.objectInfoLength));
        FUZZ_CHECK(Inside(parts.serviceContextList, parts.serviceContextListLength));
        FUZZ_CHECK(Inside(parts.messageBody, parts.messageBodyLength));
        // The check before it bounds the body by the whole input; this one keeps it inside its own
        // message.
        FUZZ_CHECK(parts.messageBody + parts.messageBodyLength <= m + n);
        // Goes one index past the count on purpose: that call has to fail, as the first check
        // inside demands. With eight or more contexts the cap ends the loop before that.
        for (uint32_t i = 0; i <= parts.serviceContextCount && i < 8; ++i) {
            const uint8_t* entry = nullptr;
            if (BIOP_GetServiceContextListEntry(m, i, &entry)) {
                FUZZ_CHECK(i < parts.serviceContextCount);
                FUZZ_CHECK(entry >= parts.serviceContextList &&
                           entry < parts.serviceContextList + parts.serviceContextListLength);
            }
        }
        // The message's own key must be found in the chain, here or earlier.
        if (parts.objectKeyLength <= 4) {
            // Packs the key with its first byte highest: bytes 01 02 become 0x0102 with length 2.
            // Longer keys are not looked up.
            OBJECTADDRESS key{};
            key.objectKeyLength = parts.objectKeyLength;
            for (uint32_t i = 0; i < parts.objectKeyLength; ++i) {
                key.objectKey = (key.objectKey << 8) | parts.objectKey[i];
            }
            const uint8_t* found = FindBIOPFromKey(chain, chainLength, &key);
            // An earlier message may carry the same key, so the match may lie before m but not
            // after it.
            FUZZ_CHECK(found && found <= m);
        }
        if (parts.objectInfoLength) Ior(parts.objectInfo, parts.objectInfoLength);
        // The body is tried as both structures whatever the object's kind, since the parsers have
        // to cope with bytes that are neither.
        if (parts.messageBodyLength) {
            Ior(parts.messageBody, parts.messageBodyLength);
            ModuleInfo(parts.messageBody, parts.messageBodyLength);
        }
    }
    // The results are dropped; these calls just have to run without a crash.
    BIOP_GetObjectKind(m, n);
    BIOP_GetObjectKey(m, n);

    // Directory bindings, by the iterator and by index; both walk alike.
    DSMCCOC_BINDING_ITER it;
    char name[256];
    uint32_t kind = 0, timeout = 0;
    OBJECTADDRESS address;
    bool parsed = false;
    // Counts the bindings the iterator yields, which the loop by index then takes as the expected
    // number.
    uint32_t count = 0;
    if (DSMCCOC_BIOPDIR_Begin(m, &it)) {
        while (count < 300 && DSMCCOC_BIOPDIR_Next(&it, name, &kind, &address, &timeout, &parsed)) {
            // The name has to end with a zero within its 256 bytes.
            FUZZ_CHECK(std::memchr(name, 0, sizeof(name)) != nullptr);
            ++count;
        }
    }
    // Index count itself is included and must give 0. With 16 or more bindings the cap stops the
    // loop first, so the iterator's limit of 300 cannot cause a false alarm.
    for (uint32_t i = 0; i <= count && i < 16; ++i) {
        char byIndex[256];
        OBJECTADDRESS a{};
        int got = DSMCCOC_BIOPDIR_GetObject(m, n, i, byIndex, &kind, &a, &timeout);
        FUZZ_CHECK(got == (i < count ? 1 : 0));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs above 1 MiB are passed over, which also means the cast to 32 bits below loses
    // nothing.
    if (size > 0x100000) return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    g_begin = data;
    g_end = data + size;

    Ior(data, n);
    ModuleInfo(data, n);

    // The input as a module: a chain of BIOP messages.
    uint32_t objects = BIOP_VerifyChainAndCountObjects(data, n);
    // A message takes at least 12 bytes, so 35 bytes can hold two at most.
    FUZZ_CHECK(objects <= n / 12);
    uint32_t kinds[] = {BIOP_KIND_SRG, BIOP_KIND_DIR, BIOP_KIND_FIL, BIOP_KIND_STE, 0};
    for (uint32_t kind : kinds) {
        const uint8_t* m = FindBIOPFromObjKind(data, n, kind);
        if (m) {
            // Just 13 bytes are declared as available, yet the length wanted is that of the whole
            // message, which must then lie in the input.
            uint32_t len = BIOP_GetBlockLen(m, 13);
            FUZZ_CHECK(len != 0 && Inside(m, len));
        }
    }
    uint32_t walked = 0;
    for (uint32_t offset = 0; offset < n && walked < 64;) {
        // 12 + message_size, read here so that a 12-byte message counts too.
        if (n - offset < 12 || std::memcmp(data + offset, BIOPHeader, 8) != 0) break;
        const uint8_t* sz = data + offset + 8;
        // Summed in 64 bits: a message_size of 0xFFFFFFFF plus 12 would wrap to 11 in 32 bits and
        // pass the test below.
        uint64_t len = 12 + ((uint64_t{sz[0]} << 24) | (sz[1] << 16) | (sz[2] << 8) | sz[3]);
        if (len > n - offset) break;
        if (n - offset >= 13) FUZZ_CHECK(BIOP_GetBlockLen(data + offset, n - offset) == len);
        Message(data, n, data + offset, static_cast<uint32_t>(len));
        offset += static_cast<uint32_t>(len);
        ++walked;
        // When the messages fill the input exactly, the parser's count must equal the one made
        // here.
        if (offset == n) FUZZ_CHECK(objects == walked);
    }
    // Zero is accepted for a chain that does not verify, and a walk stopped at its cap of 64 has
    // no full count to compare.
    FUZZ_CHECK(objects == 0 || objects == walked || walked == 64);

    // The input as a DSI section.
    DSMCCDSI_GetTransactionId(data, n);
    const uint8_t* serverId = DSMCCDSI_GetServerId(data, n);
    FUZZ_CHECK(!serverId || Inside(serverId, 20));
    uint16_t privateLength = DSMCCDSI_GetPrivateDataLen(data, n);
    const uint8_t* privateData = nullptr;
    uint32_t privateDataLength = 0;
    if (DSMCCDSI_GetPrivateData(data, n, &privateData, &privateDataLength)) {
        // Two separate accessors report this length and have to agree.
        FUZZ_CHECK(privateDataLength == privateLength);
        FUZZ_CHECK(Inside(privateData, privateDataLength));
        Ior(privateData, privateDataLength);
    }

    // The input as a DII body.
    DSMCCDII_GetDownloadId(data, n);
    DSMCCDII_GetBlockSize(data, n);
    uint16_t modules = DSMCCDII_GetNumberOfModules(data, n);
    // 0xFFFF is taken as the failure value. Otherwise the loop tries one index past the last
    // module, unless the cap of 64 comes first, and that index must be refused.
    if (modules != 0xFFFF) {
        for (int i = 0; i <= modules && i < 64; ++i) {
            uint16_t moduleId = 0;
            uint32_t moduleSize = 0;
            uint8_t version = 0, infoLength = 0;
            const uint8_t* info = nullptr;
            if (!DSMCCDII_GetModuleInfoByIndex(data, n, i, &moduleId, &moduleSize, &version,
                                               &infoLength, &info)) {
                continue;
            }
            FUZZ_CHECK(i < modules);
            FUZZ_CHECK(Inside(info, infoLength));
            ModuleInfo(info, infoLength);
            const uint8_t* info2 = nullptr;
            uint8_t infoLength2 = 0;
            // An id just read by index must be found by id too. The null arguments stand for
            // outputs that are not wanted.
            FUZZ_CHECK(DSMCCDII_GetModuleInfoByModuleId(data, n, moduleId, nullptr, nullptr,
                                                        &infoLength2, &info2) == 1);
            // If two entries share a moduleId the search may return the earlier one, so info2 may
            // lie before info and have another length.
            FUZZ_CHECK(info2 && info2 <= info && Inside(info2, infoLength2));
        }
    }
    return 0;
}
