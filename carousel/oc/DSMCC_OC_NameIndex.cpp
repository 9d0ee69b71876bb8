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
//
// The header also counts the module's keyed file messages not delivered yet
// (MarkFileDelivered), and says whether the module holds nothing else: a
// module whose files have all been delivered and that holds no directory,
// stream or object without a key is of no more use to a reader that takes
// each file once. A message slot keeps the delivered mark in the bit a
// binding slot uses for its objectInfo flag.
#include <cstring>

#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"
#include "common/ByteReader.h"

namespace {

struct NameIndexHeader {
    uint32_t slotCount;
    uint32_t entryCount;
    uint8_t wideSlots;  // 1: 64-bit slots
    uint8_t onlyFiles;  // 1: every message of the chain is a keyed file
    uint16_t unused;
    uint32_t filesUndelivered;
};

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

// The slots of one width. A slot: bits 0..kPositionBits-1 the position + 1
// (0: the slot is free), then the message bit, the objectInfo bit, the tag.
// Narrow (32-bit) slots hold 22 bits of position and 8 of tag, wide (64-bit)
// ones 32 and 30.
template <typename Slot>
struct Slots {
    static constexpr uint32_t kPositionBits = sizeof(Slot) == 4 ? 22 : 32;
    static constexpr Slot kPositionMask = (Slot{1} << kPositionBits) - 1;
    static constexpr Slot kMessage = Slot{1} << kPositionBits;
    static constexpr Slot kSkipObjectInfo = Slot{1} << (kPositionBits + 1);
    static constexpr Slot kDelivered = kSkipObjectInfo;  // of a message slot
    static constexpr uint32_t kTagShift = kPositionBits + 2;
    static constexpr uint32_t kTagMask = sizeof(Slot) == 4 ? 0xFFu : 0x3FFFFFFFu;

    uint8_t* slots;
    uint32_t slotCount;

    explicit Slots(uint8_t* index)
        : slots(index + sizeof(NameIndexHeader)),
          slotCount(reinterpret_cast<const NameIndexHeader*>(index)->slotCount) {}

    // The first slot of a hash (its high bits: the tag takes the low ones).
    uint32_t Home(uint32_t hash) const {
        return static_cast<uint32_t>((uint64_t{hash} * slotCount) >> 32);
    }
    uint32_t After(uint32_t s) const { return s + 1 == slotCount ? 0 : s + 1; }
    Slot At(uint32_t s) const {
        Slot v;
        std::memcpy(&v, slots + size_t{s} * sizeof(Slot), sizeof(Slot));
        return v;
    }
    void Put(uint32_t s, Slot v) {
        std::memcpy(slots + size_t{s} * sizeof(Slot), &v, sizeof(Slot));
    }
    // What a slot must hold, beyond its position, to be an entry of this
    // kind with this hash; and the bits that say so.
    static Slot Kind(bool message, uint32_t hash) {
        return (message ? kMessage : Slot{0}) | (Slot{hash & kTagMask} << kTagShift);
    }
    static constexpr Slot kKindBits = kMessage | (Slot{kTagMask} << kTagShift);
    static uint32_t Position(Slot v) { return static_cast<uint32_t>(v & kPositionMask); }
};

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
    uint8_t* index;  // null while bounding
    bool wide;
    uint32_t count;
    uint32_t bound;
    uint32_t files = 0;     // keyed file messages (adding pass)
    bool onlyFiles = true;  // no message of another kind, or without a key

    template <typename Slot>
    void AddTo(uint32_t hash, uint32_t position, bool message, bool skipObjectInfo) {
        Slots<Slot> slots(index);
        uint32_t s = slots.Home(hash);
        while (slots.At(s)) s = slots.After(s);
        slots.Put(s, Slots<Slot>::Kind(message, hash) | Slot{position} |
                         (skipObjectInfo ? Slots<Slot>::kSkipObjectInfo : Slot{0}));
    }
    void Add(uint32_t hash, uint32_t position, bool message, bool skipObjectInfo) {
        if (count >= bound) return;
        if (wide)
            AddTo<uint64_t>(hash, position, message, skipObjectInfo);
        else
            AddTo<uint32_t>(hash, position, message, skipObjectInfo);
        ++count;
    }
};

bool IsDirectoryKind(uint32_t kind) { return kind == BIOP_KIND_DIR || kind == BIOP_KIND_SRG; }

void VisitMessage(void* context, const uint8_t* message, uint32_t messageLength, bool hasKey,
                  uint8_t objectKeyLength, uint32_t objectKey) {
    Build& b = *static_cast<Build*>(context);
    const uint32_t offset = static_cast<uint32_t>(message - b.data);
    const uint32_t kind = BIOP_GetObjectKind(message, messageLength);
    if (!b.index) {
        b.bound += hasKey ? 1 : 0;
    } else {
        if (hasKey) b.Add(MessageHash(objectKeyLength, objectKey), offset + 1, true, false);
        if (hasKey && kind == BIOP_KIND_FIL) {
            ++b.files;
        } else {
            b.onlyFiles = false;
        }
    }
    if (!IsDirectoryKind(kind)) return;
    DSMCCOC_BINDING_ITER it;
    if (!DSMCCOC_BIOPDIR_Begin(message, &it)) return;
    if (!b.index) {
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
bool ReadMessageKey(const DSMCCDC_MODULE& m, const uint8_t* message, uint8_t* keyLength,
                    uint32_t* folded) {
    ByteReader r(message, static_cast<size_t>(m.data + m.dataSize - message));
    r.skip(12);  // header, message_size
    *keyLength = r.u8();
    const uint8_t* key = r.bytes(*keyLength);
    if (!r.ok() || !key) return false;
    *folded = 0;
    for (uint8_t i = 0; i < *keyLength; ++i) *folded = (*folded << 8) | key[i];
    return true;
}

bool MessageHasKey(const DSMCCDC_MODULE& m, const uint8_t* message, const OBJECTADDRESS& a) {
    uint8_t keyLength = 0;
    uint32_t folded = 0;
    return ReadMessageKey(m, message, &keyLength, &folded) && keyLength == a.objectKeyLength &&
           folded == a.objectKey;
}

template <typename Slot>
const uint8_t* FindMessage(const DSMCCDC_MODULE& m, const OBJECTADDRESS& a) {
    using S = Slots<Slot>;
    const S slots(m.dataIndex);
    const uint32_t hash = MessageHash(a.objectKeyLength, a.objectKey);
    const Slot kind = S::Kind(true, hash);
    for (uint32_t s = slots.Home(hash);; s = slots.After(s)) {
        const Slot v = slots.At(s);
        if (!v) return nullptr;
        if ((v & S::kKindBits) != kind) continue;
        const uint32_t position = S::Position(v);
        if (position == 0 || position > m.dataSize) continue;
        const uint8_t* message = m.data + (position - 1);
        if (MessageHasKey(m, message, a)) return message;
    }
}

template <typename Slot>
bool FindBinding(dsmccoc::NameIndexCursor* cursor, DSMCCOC_BINDING_ITER* it) {
    using S = Slots<Slot>;
    const DSMCCDC_MODULE& m = *cursor->module;
    const S slots(m.dataIndex);
    const Slot kind = S::Kind(false, cursor->hash);
    for (;; cursor->slot = slots.After(cursor->slot)) {
        const Slot v = slots.At(cursor->slot);
        if (!v) return false;
        if ((v & S::kKindBits) != kind) continue;
        const uint32_t position = S::Position(v);
        if (position == 0) continue;
        // The iterator of the directory, moved to where it stood before this
        // binding: Next reads it with the bounds of the whole message. A
        // binding of another directory lies outside these bindings.
        if (!DSMCCOC_BIOPDIR_Begin(cursor->directoryMessage, it)) return false;
        const uint8_t* at = m.data + (position - 1);
        if (at < it->next || at >= it->next + it->remaining) continue;
        it->remaining -= static_cast<uint32_t>(at - it->next);
        it->next = at;
        it->skipObjectInfo = (v & S::kSkipObjectInfo) ? 1 : 0;
        it->bindingsLeft = 1;
        return true;
    }
}

// Marks the slot of the message at `position` + 1 delivered; true when it
// was not before.
template <typename Slot>
bool MarkMessage(uint8_t* index, uint32_t hash, uint32_t position) {
    using S = Slots<Slot>;
    S slots(index);
    const Slot kind = S::Kind(true, hash);
    for (uint32_t s = slots.Home(hash);; s = slots.After(s)) {
        const Slot v = slots.At(s);
        if (!v) return false;
        if ((v & S::kKindBits) != kind || S::Position(v) != position) continue;
        if (v & S::kDelivered) return false;
        slots.Put(s, v | S::kDelivered);
        return true;
    }
}

bool Wide(const uint8_t* index) {
    return reinterpret_cast<const NameIndexHeader*>(index)->wideSlots != 0;
}

uint32_t SlotCount(const uint8_t* index) {
    return reinterpret_cast<const NameIndexHeader*>(index)->slotCount;
}

}  // namespace

namespace dsmccoc {

void BuildModuleIndex(DSMCCOC_CAROUSEL* h, uint32_t moduleIndex) {
    const DSMCCDC_MODULE* module = DSMCCDC_GetModule(&h->dc, moduleIndex);
    if (!module) return;
    const DSMCCDC_MODULE& m = *module;
    // A position + 1 fits 32 bits.
    if (!m.data || m.dataSize == 0 || m.dataSize >= 0xFFFFFFFFu) return;
    Build bounding{m.data, nullptr, false, 0, 0, 0, true};
    BIOP_VisitChain(m.data, m.dataSize, VisitMessage, &bounding);
    const uint32_t bound = bounding.bound;
    if (bound == 0) return;
    // At most two thirds full, so a probe that finds nothing ends soon.
    const uint64_t slotCount = uint64_t{bound} + bound / 2 + 1;
    const bool wide = m.dataSize >= (uint32_t{1} << Slots<uint32_t>::kPositionBits);
    const uint64_t bytes = sizeof(NameIndexHeader) + slotCount * (wide ? 8u : 4u);
    if (bytes > 0xFFFFFFFFu) return;
    uint8_t* room = DSMCCDC_AllocDataIndex(&h->dc, moduleIndex, static_cast<uint32_t>(bytes));
    if (!room) return;  // no room within the budget: lookups scan
    std::memset(room, 0, static_cast<size_t>(bytes));
    NameIndexHeader* header = reinterpret_cast<NameIndexHeader*>(room);
    header->slotCount = static_cast<uint32_t>(slotCount);
    header->wideSlots = wide ? 1 : 0;
    Build adding{m.data, room, wide, 0, bound, 0, true};
    BIOP_VisitChain(m.data, m.dataSize, VisitMessage, &adding);
    header->entryCount = adding.count;
    // An entry left out (more than the bound) would leave its file
    // undeliverable by the index: such a module is never called done.
    header->onlyFiles = adding.onlyFiles && adding.count == bound ? 1 : 0;
    header->filesUndelivered = adding.files;
}

const uint8_t* IndexedMessage(const DSMCCDC_MODULE& m, const OBJECTADDRESS& a) {
    if (!m.dataIndex) return FindBIOPFromKey(m.data, m.dataSize, &a);
    // objectKey_length is one byte in the message; a longer one matches none.
    if (a.objectKeyLength > 0xFF) return nullptr;
    return Wide(m.dataIndex) ? FindMessage<uint64_t>(m, a) : FindMessage<uint32_t>(m, a);
}

bool MarkFileDelivered(const DSMCCDC_MODULE& m, const uint8_t* message) {
    if (!m.dataIndex || !m.data || message < m.data || message >= m.data + m.dataSize) return false;
    NameIndexHeader* header = reinterpret_cast<NameIndexHeader*>(m.dataIndex);
    // The message's key, read as the index read it when it was built.
    uint8_t keyLength = 0;
    uint32_t folded = 0;
    if (!ReadMessageKey(m, message, &keyLength, &folded)) return false;
    const uint32_t hash = MessageHash(keyLength, folded);
    const uint32_t position = static_cast<uint32_t>(message - m.data) + 1;
    const bool marked = header->wideSlots ? MarkMessage<uint64_t>(m.dataIndex, hash, position)
                                          : MarkMessage<uint32_t>(m.dataIndex, hash, position);
    if (marked && header->filesUndelivered > 0) --header->filesUndelivered;
    return FilesAllDelivered(m);
}

bool FilesAllDelivered(const DSMCCDC_MODULE& m) {
    if (!m.dataIndex || !m.data) return false;
    const NameIndexHeader* header = reinterpret_cast<const NameIndexHeader*>(m.dataIndex);
    return header->onlyFiles && header->filesUndelivered == 0;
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
    const uint8_t* index = cursor->module->dataIndex;
    if (cursor->slot == kNotStarted) {
        cursor->hash = NameHash(cursor->owner, name);
        cursor->slot = static_cast<uint32_t>((uint64_t{cursor->hash} * SlotCount(index)) >> 32);
    } else {
        cursor->slot = cursor->slot + 1 == SlotCount(index) ? 0 : cursor->slot + 1;
    }
    return Wide(index) ? FindBinding<uint64_t>(cursor, it) : FindBinding<uint32_t>(cursor, it);
}

}  // namespace dsmccoc
