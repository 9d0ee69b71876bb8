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
// Layout of the one allocation: a header, then `slotCount` slots (entry
// index + 1, 0 free; open addressing with linear probing, at most half
// full; 16 bits each for fewer than 65,535 entries, the usual case of a
// module, else 32), then the entries.
#include <cstring>

#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"

namespace {

constexpr uint32_t kMessageEntry = 0x80000000u;  // NameIndexEntry::owner of a message
constexpr uint32_t kSkipObjectInfo = 0x80000000u;

struct NameIndexHeader {
    uint32_t slotCount;  // power of two
    uint32_t entryCount;
    uint32_t wideSlots;  // 1: 32-bit slots
    uint32_t reserved;
};

// Entries a 16-bit slot can number (index + 1).
constexpr uint32_t kNarrowSlotEntries = 0xFFFE;

// A binding: owner is the offset of its directory message in the module,
// position the iterator's position before it (offset + 1, with
// kSkipObjectInfo when the previous binding's objectInfo is still ahead),
// hash that of the owner and the name. A message: owner is kMessageEntry |
// objectKey_length, hash the folded objectKey, position its offset + 1.
struct NameIndexEntry {
    uint32_t owner;
    uint32_t hash;
    uint32_t position;
};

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
    return h;
}

uint32_t MessageSlotHash(uint8_t keyLength, uint32_t key) {
    return Mix(key ^ (static_cast<uint32_t>(keyLength) * 0x9E3779B1u));
}

struct Index {
    NameIndexHeader* header;
    uint8_t* slots;
    NameIndexEntry* entries;

    uint32_t Slot(uint32_t s) const {
        return header->wideSlots ? reinterpret_cast<const uint32_t*>(slots)[s]
                                 : reinterpret_cast<const uint16_t*>(slots)[s];
    }
    void SetSlot(uint32_t s, uint32_t value) {
        if (header->wideSlots)
            reinterpret_cast<uint32_t*>(slots)[s] = value;
        else
            reinterpret_cast<uint16_t*>(slots)[s] = static_cast<uint16_t>(value);
    }
};

uint32_t SlotBytes(uint32_t wide) { return wide ? 4u : 2u; }

Index View(uint8_t* bytes) {
    Index x;
    x.header = reinterpret_cast<NameIndexHeader*>(bytes);
    x.slots = bytes + sizeof(NameIndexHeader);
    // slotCount is a power of two of at least 8: the entries stay aligned.
    x.entries = reinterpret_cast<NameIndexEntry*>(x.slots + size_t{x.header->slotCount} *
                                                                SlotBytes(x.header->wideSlots));
    return x;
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

    void Add(uint32_t slotHash, const NameIndexEntry& e) {
        if (count >= bound) return;
        const uint32_t mask = index.header->slotCount - 1;
        uint32_t s = slotHash & mask;
        while (index.Slot(s)) s = (s + 1) & mask;
        index.entries[count] = e;
        index.SetSlot(s, count + 1);
        ++count;
    }
};

bool IsDirectoryKind(uint32_t kind) { return kind == BIOP_KIND_DIR || kind == BIOP_KIND_SRG; }

void VisitMessage(void* context, const uint8_t* message, uint32_t messageLength, bool hasKey,
                  uint8_t objectKeyLength, uint32_t objectKey) {
    Build& b = *static_cast<Build*>(context);
    const uint32_t offset = static_cast<uint32_t>(message - b.data);
    if (!b.adding) {
        b.bound += hasKey ? 1 : 0;
    } else if (hasKey) {
        b.Add(MessageSlotHash(objectKeyLength, objectKey),
              NameIndexEntry{kMessageEntry | objectKeyLength, objectKey, offset + 1});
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
        const uint32_t skip = it.skipObjectInfo ? kSkipObjectInfo : 0;
        if (!DSMCCOC_BIOPDIR_Next(&it, name, nullptr, nullptr, nullptr, nullptr)) break;
        const uint32_t hash = NameHash(offset, name);
        b.Add(hash, NameIndexEntry{offset, hash, position | skip});
    }
}

}  // namespace

namespace dsmccoc {

void BuildModuleIndex(DSMCCOC_CAROUSEL* h, uint32_t moduleIndex) {
    const DSMCCDC_MODULE* module = DSMCCDC_GetModule(&h->dc, moduleIndex);
    if (!module) return;
    const DSMCCDC_MODULE& m = *module;
    // Offsets keep their top bit for flags.
    if (!m.data || m.dataSize == 0 || m.dataSize >= kSkipObjectInfo) return;
    Build bounding{m.data, Index{}, false, 0, 0};
    BIOP_VisitChain(m.data, m.dataSize, VisitMessage, &bounding);
    const uint32_t bound = bounding.bound;
    if (bound == 0) return;
    uint32_t slotCount = 8;
    while (slotCount < 2 * bound) slotCount *= 2;
    const uint32_t wide = bound > kNarrowSlotEntries ? 1 : 0;
    const uint64_t bytes = sizeof(NameIndexHeader) + uint64_t{slotCount} * SlotBytes(wide) +
                           uint64_t{bound} * sizeof(NameIndexEntry);
    if (bytes > 0xFFFFFFFFu) return;
    uint8_t* room = DSMCCDC_AllocDataIndex(&h->dc, moduleIndex, static_cast<uint32_t>(bytes));
    if (!room) return;  // no room within the budget: lookups scan
    std::memset(room, 0, static_cast<size_t>(bytes));
    Index index = View(room);
    index.header->slotCount = slotCount;
    index.header->wideSlots = wide;
    index = View(room);
    Build adding{m.data, index, true, 0, bound};
    BIOP_VisitChain(m.data, m.dataSize, VisitMessage, &adding);
    index.header->entryCount = adding.count;
}

const uint8_t* IndexedMessage(const DSMCCDC_MODULE& m, const OBJECTADDRESS& a) {
    if (!m.dataIndex) return FindBIOPFromKey(m.data, m.dataSize, &a);
    Index index = View(m.dataIndex);
    const uint32_t mask = index.header->slotCount - 1;
    const uint32_t owner = kMessageEntry | a.objectKeyLength;
    // objectKey_length is one byte in the message; a longer one matches none.
    if (a.objectKeyLength > 0xFF) return nullptr;
    for (uint32_t s = MessageSlotHash(static_cast<uint8_t>(a.objectKeyLength), a.objectKey) & mask;
         index.Slot(s); s = (s + 1) & mask) {
        const NameIndexEntry& e = index.entries[index.Slot(s) - 1];
        if (e.owner == owner && e.hash == a.objectKey) return m.data + (e.position - 1);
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
    cursor->slot = 0xFFFFFFFFu;
    return true;
}

bool NextIndexedBinding(NameIndexCursor* cursor, const char* name, DSMCCOC_BINDING_ITER* it) {
    const DSMCCDC_MODULE& m = *cursor->module;
    Index index = View(m.dataIndex);
    const uint32_t mask = index.header->slotCount - 1;
    if (cursor->slot == 0xFFFFFFFFu) {
        cursor->hash = NameHash(cursor->owner, name);
        cursor->slot = cursor->hash & mask;
    } else {
        cursor->slot = (cursor->slot + 1) & mask;
    }
    for (; index.Slot(cursor->slot); cursor->slot = (cursor->slot + 1) & mask) {
        const NameIndexEntry& e = index.entries[index.Slot(cursor->slot) - 1];
        if (e.owner != cursor->owner || e.hash != cursor->hash) continue;
        // The iterator of the directory, moved to where it stood before this
        // binding: Next reads it with the bounds of the whole message.
        if (!DSMCCOC_BIOPDIR_Begin(cursor->directoryMessage, it)) return false;
        const uint8_t* at = m.data + ((e.position & ~kSkipObjectInfo) - 1);
        if (at < it->next || at > it->next + it->remaining) return false;
        it->remaining -= static_cast<uint32_t>(at - it->next);
        it->next = at;
        it->skipObjectInfo = (e.position & kSkipObjectInfo) ? 1 : 0;
        it->bindingsLeft = 1;
        return true;
    }
    return false;
}

}  // namespace dsmccoc
