// DSMCC_OC_NameIndex.cpp - the index of a complete module's data: its BIOP
// messages by object key, and the bindings of its directory and service
// gateway messages (TR 101 202 table 4.10) by name. Built once when a
// version of the module completes, kept with the module's data (counted in
// the memory budget, freed with the data), so that a path walk looks each
// component up instead of scanning the directory's bindings and the module's
// messages from the first.
//
// The index holds positions only: every lookup reads the binding or message
// again through the same bounded readers the scan uses and compares it, so a
// hash collision or a malformed entry can never make the walk read outside
// the module or find what the scan would not. The index holds what the scan
// sees, in the scan's order: the messages up to the first that does not fit
// the chain, and of each directory the bindings up to the first malformed
// one. Entries with the same name (or key) are found in that order.
//
// Layout of the one allocation, sized exactly: a header, then `slotCount`
// slots (open addressing with linear probing, at most two thirds full). A
// slot is the entry itself, 0 when free: the position in the module (+ 1),
// a bit telling a message from a binding, the binding's objectInfo flag and,
// in the bits left, a tag of the entry's hash that most probes that cannot
// match stop at. Slots are 32 bits where the module's positions take at most
// 22 bits (modules under 4 MiB, the usual case: 4 bytes an entry, 6 with
// the free slots), else 64. Nothing of a name or key is stored: a hit is
// read again from the module's bytes and compared.
#include <cstring>

#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"
#include "common/ByteReader.h"

namespace {

struct NameIndexHeader {
    uint32_t slotCount;
    uint32_t entryCount;
    uint32_t wideSlots;     // 1: 64-bit slots
    uint32_t positionBits;  // bits of a slot's position field
};

// Positions a 32-bit slot holds: 22 bits, leaving 8 of tag.
constexpr uint32_t kNarrowPositionBits = 22;
constexpr uint32_t kWidePositionBits = 32;
constexpr uint32_t kNotStarted = 0xFFFFFFFFu;  // NameIndexCursor::slot before the first probe

uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

uint32_t NameHash(uint32_t owner, const char* name) {
    uint32_t h = 2166136261u ^ Mix(owner);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h = (h ^ *p) * 16777619u;
    }
    return Mix(h);
}

uint32_t MessageHash(uint32_t keyLength, uint32_t key) {
    return Mix(key ^ (keyLength * 0x9E3779B1u));
}

// What a slot says: position 0 is a free slot.
struct Entry {
    uint32_t position;  // offset in the module + 1
    bool message;
    bool skipObjectInfo;
    uint32_t tag;
};

struct Index {
    NameIndexHeader* header;
    uint8_t* slots;

    uint32_t TagBits() const { return (header->wideSlots ? 64u : 32u) - header->positionBits - 2u; }
    uint32_t Tag(uint32_t hash) const {
        const uint32_t bits = TagBits();
        return bits >= 32 ? hash : hash & ((1u << bits) - 1u);
    }
    // The first slot of a hash (its high bits: the tag takes the low ones).
    uint32_t Home(uint32_t hash) const {
        return static_cast<uint32_t>((uint64_t{hash} * header->slotCount) >> 32);
    }
    uint32_t After(uint32_t s) const { return s + 1 == header->slotCount ? 0 : s + 1; }

    uint64_t Raw(uint32_t s) const {
        if (header->wideSlots) {
            uint64_t v;
            std::memcpy(&v, slots + size_t{s} * 8, 8);
            return v;
        }
        uint32_t v;
        std::memcpy(&v, slots + size_t{s} * 4, 4);
        return v;
    }
    bool Free(uint32_t s) const { return Raw(s) == 0; }
    Entry Get(uint32_t s) const {
        const uint64_t v = Raw(s);
        const uint32_t pb = header->positionBits;
        Entry e;
        e.position = static_cast<uint32_t>(v & ((uint64_t{1} << pb) - 1));
        e.message = (v >> pb) & 1;
        e.skipObjectInfo = (v >> (pb + 1)) & 1;
        e.tag = static_cast<uint32_t>(v >> (pb + 2));
        return e;
    }
    void Set(uint32_t s, const Entry& e) {
        const uint32_t pb = header->positionBits;
        const uint64_t v = uint64_t{e.position} | (uint64_t{e.message} << pb) |
                           (uint64_t{e.skipObjectInfo} << (pb + 1)) | (uint64_t{e.tag} << (pb + 2));
        if (header->wideSlots) {
            std::memcpy(slots + size_t{s} * 8, &v, 8);
        } else {
            const uint32_t narrow = static_cast<uint32_t>(v);
            std::memcpy(slots + size_t{s} * 4, &narrow, 4);
        }
    }
};

Index View(uint8_t* bytes) {
    return Index{reinterpret_cast<NameIndexHeader*>(bytes), bytes + sizeof(NameIndexHeader)};
}

// The smallest binding: nameComponents_count, id_length, kind_length,
// bindingType (4), an IOR of no profile (12: type_id_length, its four bytes,
// taggedProfiles_count; IOR_GetLength takes no less), and the objectInfo_length
// read before the next binding (2). k bindings take at least 18k - 2 bytes.
constexpr uint32_t kSmallestBinding = 18;

// What one pass over the chain does: bound the entries (from what the
// bytes can hold, bindings_count no more than its body allows), or add them
// (never more than the bound).
struct Build {
    const uint8_t* data;
    Index index;
    bool adding;
    uint32_t count;
    uint32_t bound;

    void Add(uint32_t hash, uint32_t position, bool message, bool skipObjectInfo) {
        if (count >= bound) return;
        uint32_t s = index.Home(hash);
        while (!index.Free(s)) s = index.After(s);
        index.Set(s, Entry{position, message, skipObjectInfo, index.Tag(hash)});
        ++count;
    }
};

bool IsDirectoryKind(uint32_t kind) { return kind == BIOP_KIND_DIR || kind == BIOP_KIND_SRG; }

void VisitMessage(void* context, const uint8_t* message, uint32_t messageLength, int hasKey,
                  uint8_t objectKeyLength, uint32_t objectKey) {
    Build& b = *static_cast<Build*>(context);
    const uint32_t offset = static_cast<uint32_t>(message - b.data);
    if (!b.adding) {
        b.bound += hasKey ? 1 : 0;
    } else if (hasKey) {
        b.Add(MessageHash(objectKeyLength, objectKey), offset + 1, true, false);
    }
    if (!IsDirectoryKind(BIOP_GetObjectKind(message, messageLength))) return;
    DSMCCOC_BINDING_ITER it;
    if (!DSMCCOC_BIOPDIR_Begin(message, &it)) return;
    if (!b.adding) {
        // Bounded without reading the bindings: the adding pass reads them.
        const uint32_t fit = (it.remaining + 2) / kSmallestBinding;
        b.bound += it.bindingsLeft < fit ? it.bindingsLeft : fit;
        return;
    }
    char name[256];
    for (;;) {
        const uint32_t position = static_cast<uint32_t>(it.next - b.data) + 1;
        const bool skip = it.skipObjectInfo != 0;
        if (!DSMCCOC_BIOPDIR_Next(&it, name, nullptr, nullptr, nullptr, nullptr)) break;
        b.Add(NameHash(offset, name), position, false, skip);
    }
}

// Whether the message at `message` (inside m's data) has a's key, compared
// as FindBIOPFromKey compares it (objectKey_length, the folded key). The
// index was built from these bytes, which do not change while it lives: the
// message there passed the chain's checks, so only its key is read again
// (through a reader bounded by the module).
bool MessageHasKey(const DSMCCDC_MODULE& m, const uint8_t* message, const OBJECTADDRESS& a) {
    ByteReader r(message, static_cast<size_t>(m.data + m.dataSize - message));
    r.skip(12);  // header, message_size
    const uint8_t keyLength = r.u8();
    if (!r.ok() || keyLength != a.objectKeyLength) return false;
    const uint8_t* key = r.bytes(keyLength);
    if (!key) return false;
    uint32_t folded = 0;
    for (uint8_t i = 0; i < keyLength; ++i) folded = (folded << 8) | key[i];
    return folded == a.objectKey;
}

}  // namespace

namespace dsmccoc {

void BuildModuleIndex(DSMCCOC_CAROUSEL* h, uint32_t moduleIndex) {
    if (moduleIndex >= h->dc.moduleCount) return;
    const DSMCCDC_MODULE& m = h->dc.moduleTable[moduleIndex];
    // A position + 1 fits 32 bits.
    if (!m.data || m.dataSize == 0 || m.dataSize >= 0xFFFFFFFFu) return;
    Build bounding{m.data, Index{}, false, 0, 0};
    BIOP_VisitChain(m.data, m.dataSize, VisitMessage, &bounding);
    const uint32_t bound = bounding.bound;
    if (bound == 0) return;
    // At most two thirds full, so a probe that finds nothing ends soon.
    const uint64_t slotCount = uint64_t{bound} + bound / 2 + 1;
    const uint32_t wide = m.dataSize >= (uint32_t{1} << kNarrowPositionBits) ? 1 : 0;
    const uint64_t bytes = sizeof(NameIndexHeader) + slotCount * (wide ? 8u : 4u);
    if (bytes > 0xFFFFFFFFu) return;
    uint8_t* room = DSMCCDC_AllocDataIndex(&h->dc, moduleIndex, static_cast<uint32_t>(bytes));
    if (!room) return;  // no room within the budget: lookups scan
    std::memset(room, 0, static_cast<size_t>(bytes));
    Index index = View(room);
    index.header->slotCount = static_cast<uint32_t>(slotCount);
    index.header->wideSlots = wide;
    index.header->positionBits = wide ? kWidePositionBits : kNarrowPositionBits;
    Build adding{m.data, index, true, 0, bound};
    BIOP_VisitChain(m.data, m.dataSize, VisitMessage, &adding);
    index.header->entryCount = adding.count;
}

const uint8_t* IndexedMessage(const DSMCCDC_MODULE& m, const OBJECTADDRESS& a) {
    if (!m.dataIndex) return FindBIOPFromKey(m.data, m.dataSize, &a);
    // objectKey_length is one byte in the message; a longer one matches none.
    if (a.objectKeyLength > 0xFF) return nullptr;
    const Index index = View(m.dataIndex);
    const uint32_t hash = MessageHash(a.objectKeyLength, a.objectKey);
    const uint32_t tag = index.Tag(hash);
    for (uint32_t s = index.Home(hash); !index.Free(s); s = index.After(s)) {
        const Entry e = index.Get(s);
        if (!e.message || e.tag != tag || e.position == 0 || e.position > m.dataSize) continue;
        const uint8_t* message = m.data + (e.position - 1);
        if (MessageHasKey(m, message, a)) return message;
    }
    return nullptr;
}

bool IndexedBindings(const DSMCCDC_MODULE& m, const uint8_t* directoryMessage,
                     NameIndexCursor* cursor) {
    if (!m.dataIndex || !m.data || directoryMessage < m.data ||
        directoryMessage >= m.data + m.dataSize) {
        return false;
    }
    const uint32_t offset = static_cast<uint32_t>(directoryMessage - m.data);
    // Only directory and service gateway messages have their bindings in the
    // index; any other message read as a directory is scanned.
    if (!IsDirectoryKind(BIOP_GetObjectKind(directoryMessage, m.dataSize - offset))) return false;
    cursor->module = &m;
    cursor->directoryMessage = directoryMessage;
    cursor->owner = offset;
    cursor->slot = kNotStarted;
    return true;
}

bool NextIndexedBinding(NameIndexCursor* cursor, const char* name, DSMCCOC_BINDING_ITER* it) {
    const DSMCCDC_MODULE& m = *cursor->module;
    const Index index = View(m.dataIndex);
    if (cursor->slot == kNotStarted) {
        cursor->hash = NameHash(cursor->owner, name);
        cursor->slot = index.Home(cursor->hash);
    } else {
        cursor->slot = index.After(cursor->slot);
    }
    const uint32_t tag = index.Tag(cursor->hash);
    for (; !index.Free(cursor->slot); cursor->slot = index.After(cursor->slot)) {
        const Entry e = index.Get(cursor->slot);
        if (e.message || e.tag != tag || e.position == 0) continue;
        // The iterator of the directory, moved to where it stood before this
        // binding: Next reads it with the bounds of the whole message. A
        // binding of another directory lies outside these bindings.
        if (!DSMCCOC_BIOPDIR_Begin(cursor->directoryMessage, it)) return false;
        const uint8_t* at = m.data + (e.position - 1);
        if (at < it->next || at >= it->next + it->remaining) continue;
        it->remaining -= static_cast<uint32_t>(at - it->next);
        it->next = at;
        it->skipObjectInfo = e.skipObjectInfo ? 1 : 0;
        it->bindingsLeft = 1;
        return true;
    }
    return false;
}

}  // namespace dsmccoc
