// BIOP.cpp - stateless parsers of BIOP messages, IORs and BIOP::ModuleInfo
// (ISO/IEC 13818-6 clause 11; ETSI TR 101 202 clause 4.7).
//
// Every byte is read through one ByteReader. A message is always read through
// a reader scoped to its own 12 + message_size bytes, so a key, kind or body
// length that claims more than the message holds makes the read fail instead
// of reaching into the next message of the module.
#include "carousel/oc/BIOP.h"

#include "common/ByteReader.h"

const uint8_t BIOPHeader[8] = {0x42, 0x49, 0x4F, 0x50, 0x01, 0x00, 0x00, 0x00};

namespace {

// Reads the eight fixed header bytes and compares them with BIOPHeader.
bool ReadHeader(ByteReader& r) {
    const uint8_t* h = r.bytes(8);
    if (!h) return false;
    for (int i = 0; i < 8; ++i) {
        if (h[i] != BIOPHeader[i]) return false;
    }
    return true;
}

// Takes the next whole message off the front of `chain`: its header must be
// BIOPHeader and its 12 + message_size bytes must lie in what remains. On
// success `msg` reads exactly that message and `chain` has stepped over it.
bool NextMessage(ByteReader& chain, ByteReader& msg) {
    ByteReader probe = chain.rest();
    if (!ReadHeader(probe)) return false;
    uint32_t messageSize = probe.u32();
    if (!probe.ok()) return false;
    // 12 + message_size compared without overflow.
    if (messageSize > chain.remaining() - 12) return false;
    msg = chain.sub(12 + static_cast<size_t>(messageSize));
    return msg.ok();
}

// Folds key or kind bytes: value = value * 256 + byte, modulo 2^32.
uint32_t Fold(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool BIOP_SplitMessage(const uint8_t* message, uint32_t length, BIOPMESSAGE* out) {
    if (!message || !out) return false;
    ByteReader chain(message, length);
    ByteReader r;
    if (!NextMessage(chain, r)) return false;
    BIOPMESSAGE m;
    m.message = message;
    m.messageLength = static_cast<uint32_t>(r.size());
    r.skip(12);  // header and message_size
    m.objectKeyLength = r.u8();
    m.objectKey = r.bytes(m.objectKeyLength);
    m.objectKindLength = r.u32();
    m.objectKind = r.bytes(m.objectKindLength);
    m.objectInfoLength = r.u16();
    m.objectInfo = r.bytes(m.objectInfoLength);
    m.serviceContextCount = r.u8();
    size_t sclStart = r.pos();
    for (unsigned i = 0; i < m.serviceContextCount && r.ok(); ++i) {
        r.skip(4);  // context_id
        uint16_t contextDataLength = r.u16();
        r.skip(contextDataLength);
    }
    if (!r.ok()) return false;
    m.serviceContextList = r.base() + sclStart;
    m.serviceContextListLength = static_cast<uint32_t>(r.pos() - sclStart);
    m.messageBodyLength = r.u32();
    m.messageBody = r.bytes(m.messageBodyLength);
    if (!r.ok()) return false;
    *out = m;
    return true;
}

int32_t IOR_GetLength(const uint8_t* ior, uint32_t length) {
    if (!ior) return IOR_NO_LENGTH;
    ByteReader r(ior, length);
    if (r.u32() != 4 || !r.ok()) return IOR_NO_LENGTH;  // type_id_length
    r.skip(4);                                          // type_id
    uint32_t taggedProfilesCount = r.u32();
    if (!r.ok()) return IOR_NO_LENGTH;
    // Each profile takes at least 8 bytes, so a huge count ends on the bounds.
    for (uint32_t i = 0; i < taggedProfilesCount; ++i) {
        r.skip(4);  // profileId_tag
        uint32_t profileDataLength = r.u32();
        if (!r.skip(profileDataLength)) return IOR_NO_LENGTH;
    }
    if (r.pos() > 0x7FFFFFFFu) return IOR_NO_LENGTH;
    return static_cast<int32_t>(r.pos());
}

// The BIOP profile body and the Lite Options profile body are read at fixed
// offsets inside the `length` bytes given (TR 101 202 tables 4.5 and 4.7);
// profile_data_length, component ids and tap uses are not checked. The
// address (and typeIdOut, timeoutOut) is written only when the parse succeeds,
// so a failed parse leaves the caller's record as it was.
bool IOR_ParseProfileBody(const uint8_t* ior, uint32_t length, uint32_t* typeIdOut,
                          OBJECTADDRESS* address, uint32_t* timeoutOut) {
    if (!ior || !address) return false;
    ByteReader r(ior, length);
    if (r.u32() != 4 || !r.ok()) return false;  // type_id_length
    uint32_t typeId = r.u32();
    uint32_t taggedProfilesCount = r.u32();
    uint32_t profileIdTag = r.u32();
    r.u32();  // profile_data_length
    if (!r.ok() || taggedProfilesCount == 0) return false;
    OBJECTADDRESS a = *address;
    if (profileIdTag == TAG_BIOP) {
        r.skip(1 + 1 + 4 + 1);  // byte order, component count, ObjectLocation tag and length
        uint32_t carouselId = r.u32();
        uint16_t moduleId = r.u16();
        r.skip(2);  // version.major, version.minor
        uint8_t objectKeyLength = r.u8();
        const uint8_t* objectKey = r.bytes(objectKeyLength);
        r.skip(4 + 1);  // ConnBinder tag and length
        uint8_t tapsCount = r.u8();
        r.skip(2 + 2);  // tap id, use
        uint16_t associationTag = r.u16();
        r.skip(1 + 2);  // selector_length, selector_type
        uint32_t transactionId = r.u32();
        uint32_t timeout = r.u32();
        if (!r.ok() || tapsCount < 1) return false;
        a.external = 0;
        a.carouselId = carouselId;
        a.moduleId = moduleId;
        a.objectKeyLength = objectKeyLength;
        a.objectKey = Fold(objectKey, objectKeyLength);
        a.associationTag = associationTag;
        a.transactionId = transactionId;
        *address = a;
        if (timeoutOut) *timeoutOut = timeout;
    } else if (profileIdTag == TAG_LITE_OPTIONS) {
        r.skip(1 + 1 + 4 + 1);  // byte order, component count, ServiceLocation tag and length
        r.skip(1 + 1 + 1);      // serviceDomain_length, AFI, type
        uint32_t carouselId = r.u32();
        r.skip(1 + 3);  // specifierType, specifierData
        uint16_t transportStreamId = r.u16();
        uint16_t originalNetworkId = r.u16();
        uint16_t serviceId = r.u16();
        r.skip(4);  // reserved
        if (!r.ok()) return false;
        a.external = 1;
        a.carouselId = carouselId;
        a.transportStreamId = transportStreamId;
        a.originalNetworkId = originalNetworkId;
        a.serviceId = serviceId;
        *address = a;
    } else {
        return false;
    }
    if (typeIdOut) *typeIdOut = typeId;
    return true;
}

// BIOP::ModuleInfo (TR 101 202 table 4.14). Outputs are written only when the
// whole moduleInfo decodes. A CRC32 descriptor with fewer than 4 data bytes or
// a compressed module descriptor with fewer than 5 is stepped over as if it
// were absent: nothing beyond a descriptor's own bytes is read.
bool BIOP_ModuleInfo_Decode(const uint8_t* moduleInfo, uint32_t length, uint32_t* moduleTimeOut,
                            uint32_t* blockTimeOut, uint32_t* minBlockTime,
                            uint16_t* associationTag, uint8_t* compressed, uint32_t* originalSize,
                            uint8_t* crcPresent, uint32_t* crc) {
    if (!moduleInfo || length < 13) return false;
    ByteReader r(moduleInfo, length);
    uint32_t mto = r.u32();
    uint32_t bto = r.u32();
    uint32_t mbt = r.u32();
    uint8_t tapsCount = r.u8();
    uint16_t firstTag = 0;
    for (unsigned i = 0; i < tapsCount && r.ok(); ++i) {
        r.skip(2 + 2);  // id, use
        uint16_t tag = r.u16();
        uint8_t selectorLength = r.u8();
        r.skip(selectorLength);
        if (i == 0) firstTag = tag;
    }
    uint8_t userInfoLength = r.u8();
    ByteReader userInfo = r.sub(userInfoLength);
    if (!r.ok()) return false;
    uint8_t isCompressed = 0, hasCrc = 0;
    uint32_t size = 0, crcValue = 0;
    while (userInfo.remaining() > 0) {
        if (userInfo.remaining() < 2) return false;
        uint8_t tag = userInfo.u8();
        uint8_t descriptorLength = userInfo.u8();
        ByteReader d = userInfo.sub(descriptorLength);
        if (!userInfo.ok()) return false;
        if (tag == 0x05 && d.remaining() >= 4) {
            hasCrc = 1;
            crcValue = d.u32();
        } else if (tag == 0x09 && d.remaining() >= 5) {
            uint8_t compressionMethod = d.u8();
            uint32_t original = d.u32();
            if (compressionMethod & 0x08) {
                isCompressed = 1;
                size = original;
            }
        }
    }
    if (moduleTimeOut) *moduleTimeOut = mto;
    if (blockTimeOut) *blockTimeOut = bto;
    if (minBlockTime) *minBlockTime = mbt;
    if (associationTag && tapsCount > 0) *associationTag = firstTag;
    if (compressed) *compressed = isCompressed;
    if (originalSize) *originalSize = size;
    if (crcPresent) *crcPresent = hasCrc;
    if (crc && hasCrc) *crc = crcValue;
    return true;
}

// The extent of a message whose start is known; callers pass a nominal count
// (13 or 14). A message_size whose 12 + message_size does not fit in 32 bits
// gives 0: no such message can lie in a module.
uint32_t BIOP_GetBlockLen(const uint8_t* message, uint32_t length) {
    if (!message || length < 13) return 0;
    ByteReader r(message, length);
    if (!ReadHeader(r)) return 0;
    uint32_t messageSize = r.u32();
    if (!r.ok() || messageSize > 0xFFFFFFFFu - 12) return 0;
    return 12 + messageSize;
}

uint32_t BIOP_GetObjectKind(const uint8_t* message, uint32_t length) {
    if (!message || length < 13) return 0;
    ByteReader chain(message, length);
    ByteReader r;
    if (!NextMessage(chain, r)) return 0;
    r.skip(12);
    uint8_t objectKeyLength = r.u8();
    r.skip(objectKeyLength);
    uint32_t objectKindLength = r.u32();
    if (!r.ok() || objectKindLength != 4) return 0;
    uint32_t kind = r.u32();
    return r.ok() ? kind : 0;
}

uint32_t BIOP_GetObjectKey(const uint8_t* message, uint32_t length) {
    if (!message || length < 17) return 0;
    ByteReader chain(message, length);
    ByteReader r;
    if (!NextMessage(chain, r)) return 0;
    r.skip(13);  // header, message_size, objectKey_length
    uint32_t key = r.u32();
    return r.ok() ? key : 0;
}

uint32_t BIOP_VerifyChainAndCountObjects(const uint8_t* chain, uint32_t length) {
    if (!chain || length < 8) return 0;
    ByteReader c(chain, length);
    uint32_t count = 0;
    while (c.remaining() > 0) {
        ByteReader msg;
        if (!NextMessage(c, msg)) return 0;
        ++count;
    }
    return count;
}

namespace {

// The first message of the chain for which match(msg, objectKey,
// objectKeyLength) holds, msg being left after the objectKey; objectKey is
// null when the message is too short for it. Null when none matches or a
// message does not fit.
template <typename Match>
const uint8_t* FindMessage(const uint8_t* chain, uint32_t length, Match match) {
    ByteReader c(chain, length);
    while (c.remaining() > 0) {
        ByteReader msg;
        if (!NextMessage(c, msg)) return nullptr;
        msg.skip(12);  // magic, biop_version, byte_order, message_type, message_size
        uint8_t objectKeyLength = msg.u8();
        const uint8_t* objectKey = msg.bytes(objectKeyLength);
        if (match(msg, objectKey, objectKeyLength)) return msg.base();
    }
    return nullptr;
}

}  // namespace

// A message too short for its own objectKey is no match; the walk goes on
// with the next message, whose position its message_size fixes.
const uint8_t* FindBIOPFromKey(const uint8_t* chain, uint32_t length, const OBJECTADDRESS* key) {
    if (!chain || !key) return nullptr;
    return FindMessage(chain, length,
                       [key](ByteReader&, const uint8_t* objectKey, uint8_t objectKeyLength) {
                           return objectKey && objectKeyLength == key->objectKeyLength &&
                                  Fold(objectKey, objectKeyLength) == key->objectKey;
                       });
}

void BIOP_VisitChain(const uint8_t* chain, uint32_t length, BIOP_CHAIN_VISIT visit, void* context) {
    if (!chain || !visit) return;
    // The messages FindBIOPFromKey would look at, in the same order: the
    // chain ends where a message does not fit.
    ByteReader c(chain, length);
    while (c.remaining() > 0) {
        ByteReader msg;
        if (!NextMessage(c, msg)) return;
        const uint8_t* message = msg.base();
        const uint32_t messageLength = static_cast<uint32_t>(msg.size());
        msg.skip(12);
        uint8_t objectKeyLength = msg.u8();
        const uint8_t* objectKey = msg.bytes(objectKeyLength);
        visit(context, message, messageLength, objectKey != nullptr, objectKeyLength,
              objectKey ? Fold(objectKey, objectKeyLength) : 0);
    }
}

const uint8_t* FindBIOPFromObjKind(const uint8_t* chain, uint32_t length, uint32_t kind) {
    if (!chain) return nullptr;
    return FindMessage(chain, length, [kind](ByteReader& msg, const uint8_t*, uint8_t) {
        uint32_t objectKindLength = msg.u32();
        const uint8_t* objectKind = msg.bytes(objectKindLength);
        return objectKind && Fold(objectKind, objectKindLength) == kind;
    });
}

// The caller gives no byte count. Rather than trust the message blindly, the
// header is checked and every read is bounded by the message's own
// 12 + message_size bytes.
bool BIOP_GetServiceContextListEntry(const uint8_t* message, uint32_t index,
                                     const uint8_t** entryOut) {
    if (!message || !entryOut) return false;
    uint32_t blockLen = BIOP_GetBlockLen(message, 13);
    BIOPMESSAGE m;
    if (blockLen == 0 || !BIOP_SplitMessage(message, blockLen, &m)) return false;
    if (index >= m.serviceContextCount) return false;
    ByteReader r(m.serviceContextList, m.serviceContextListLength);
    for (uint32_t i = 0; i < index; ++i) {
        r.skip(4);
        uint16_t contextDataLength = r.u16();
        r.skip(contextDataLength);
    }
    if (!r.has(1)) return false;
    *entryOut = r.here();
    return true;
}

const char* BIOP_GetTapName(uint16_t use) {
    switch (use) {
        case STR_NPT_USE:
            return "STR_NPT_USE";
        case STR_STATUS_AND_EVENT_USE:
            return "STR_STATUS_AND_EVENT_USE";
        case STR_EVENT_USE:
            return "STR_EVENT_USE";
        case STR_STATUS_USE:
            return "STR_STATUS_USE";
        case BIOP_DELIVERY_PARA_USE:
            return "BIOP_DELIVERY_PARA_USE";
        case BIOP_ES_USE:
            return "BIOP_ES_USE";
        case BIOP_PROGRAM_USE:
            return "BIOP_PROGRAM_USE";
        default:
            return "[unknown tap]";
    }
}
