// DSMCC_DC_DII.cpp - DII processing of the data-carousel handle: request,
// removal, reception and update of DIIs, with the batched update of the
// module table when a DII changes.
#include <algorithm>
#include <cstring>

#include "carousel/dc/DSMCC_DC.h"
#include "carousel/dc/DSMCC_DC_internal.h"
#include "carousel/dc/DSMCC_DII.h"
#include "carousel/dc/DSMCC_DSI.h"

namespace {

// A DII whose blockSize no DDB section can carry (or whose fixed part is cut
// short, DSMCCDII_NO_BLOCK_SIZE) is malformed.
bool WellFormedDii(const uint8_t* body, uint16_t bodyLength) {
    static_assert(DSMCCDII_NO_BLOCK_SIZE > DSMCCDC_MAX_BLOCK_SIZE,
                  "the sentinel is never well formed");
    return DSMCCDII_GetBlockSize(body, bodyLength) <= DSMCCDC_MAX_BLOCK_SIZE;
}

enum class UpdateResult { Done, NoMemory };

// Sorts [first, last) by `less`, keeping the order of equal elements. The
// arrays are the module positions or moduleIds of one DII (a few hundred
// at most, usually in order already), for which an insertion sort is as
// fast as any and far smaller than std::sort's introsort and heap code.
template <typename T, typename Less>
void InsertionSort(T* first, T* last, Less less) {
    if (first == last) return;
    for (T* i = first + 1; i != last; ++i) {
        const T value = *i;
        T* j = i;
        while (j != first && less(value, *(j - 1))) {
            *j = *(j - 1);
            --j;
        }
        *j = value;
    }
}

UpdateResult UpdateModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* previousBody,
                           uint16_t previousLength, const uint8_t* body, uint16_t bodyLength);

}  // namespace

// --- DII table ------------------------------------------------------------------

bool DSMCCDC_RequestDII(DSMCCDC_HANDLE* handle, uint16_t associationTag, uint32_t transactionId,
                        uint32_t timeout) {
    if (!handle) return false;
    if (handle->streamRequestFunc) handle->streamRequestFunc(handle->userContext, associationTag);
    for (uint32_t i = 0; i < handle->diiCount; ++i) {
        DSMCCDC_DII& d = handle->diiTable[i];
        if (!DSMCC_SameIdentification(d.transactionId, transactionId)) continue;
        if (d.takenGoingBy) {
            // Taken as it went by: now asked for, on the stream named here.
            d.takenGoingBy = 0;
            d.associationTag = associationTag;
            return false;
        }
        if (d.associationTag == associationTag) return false;
    }
    if (handle->diiCount >= DSMCCDC_MAX_DII) return false;
    DSMCCDC_DII& d = handle->diiTable[handle->diiCount];
    d.associationTag = associationTag;
    d.transactionId = transactionId;
    d.section = nullptr;
    d.sectionLength = 0;
    d.blockSize = 0;
    d.deadline = DSMCCDC_GetTimeout(handle, timeout);
    ++handle->diiCount;
    return true;
}

void DSMCCDC_SetTakeEveryDii(DSMCCDC_HANDLE* handle, bool take) {
    if (handle) handle->takeEveryDii = take ? 1 : 0;
}

namespace {

// A DII nobody asked for, taken when takeEveryDii allows (see
// DSMCCDC_SetTakeEveryDii): its entry is added as if asked for on the stream
// of the first DII asked for. False when it is not taken.
bool TakeGoingBy(DSMCCDC_HANDLE* handle, uint32_t transactionId, const uint8_t* body,
                 uint16_t bodyLength) {
    if (!handle->takeEveryDii || handle->diiCount == 0 || handle->diiCount >= DSMCCDC_MAX_DII)
        return false;
    const uint32_t downloadId = DSMCCDII_GetDownloadId(body, bodyLength);
    if (downloadId == DSMCCDII_NO_DOWNLOAD_ID) return false;  // cut short
    bool ours = false;
    if (handle->diiDownloadIdIsCarouselId) {
        ours = downloadId == handle->carouselId;
    } else {
        for (uint32_t i = 0; i < handle->diiCount && !ours; ++i) {
            const DSMCCDC_DII& d = handle->diiTable[i];
            const uint8_t* storedBody = nullptr;
            uint16_t storedLength = 0;
            ours = d.section &&
                   DSMCCDC_LocateBody(d.section, d.sectionLength, &storedBody, &storedLength) &&
                   DSMCCDII_GetDownloadId(storedBody, storedLength) == downloadId;
        }
    }
    if (!ours) return false;
    DSMCCDC_DII& d = handle->diiTable[handle->diiCount];
    std::memset(&d, 0, sizeof(d));
    d.associationTag = handle->diiTable[0].associationTag;
    d.transactionId = transactionId;
    d.deadline = DSMCCDC_GetTimeout(handle, DSMCCDC_NO_TIMEOUT);
    d.takenGoingBy = 1;
    ++handle->diiCount;
    return true;
}

}  // namespace

bool DSMCCDC_RemoveDII(DSMCCDC_HANDLE* handle, uint16_t associationTag, uint32_t transactionId) {
    if (!handle) return false;
    uint32_t r = 0;
    while (r < handle->diiCount &&
           !(handle->diiTable[r].associationTag == associationTag &&
             DSMCC_SameIdentification(handle->diiTable[r].transactionId, transactionId))) {
        ++r;
    }
    if (r == handle->diiCount) return false;

    DSMCCDC_RemoveModules(handle, r);
    DSMCCDC_FreeCopy(handle, handle->diiTable[r].section, handle->diiTable[r].sectionLength);
    for (uint32_t i = r; i + 1 < handle->diiCount; ++i) {
        handle->diiTable[i] = handle->diiTable[i + 1];
    }
    for (uint32_t i = 0; i < handle->moduleCount; ++i) {
        if (handle->moduleTable[i].diiIndex > r) --handle->moduleTable[i].diiIndex;
    }
    --handle->diiCount;
    memset(&handle->diiTable[handle->diiCount], 0, sizeof(DSMCCDC_DII));
    return true;
}

void DSMCCDC_RemoveAllDIIs(DSMCCDC_HANDLE* handle) {
    while (handle->diiCount > 0) {
        const DSMCCDC_DII& last = handle->diiTable[handle->diiCount - 1];
        DSMCCDC_RemoveDII(handle, last.associationTag, last.transactionId);
    }
}

bool DSMCCDC_HasDII(const DSMCCDC_HANDLE* handle, uint32_t transactionId) {
    for (uint32_t d = 0; d < handle->diiCount; ++d) {
        const DSMCCDC_DII& dii = handle->diiTable[d];
        if (dii.section && DSMCC_SameIdentification(dii.transactionId, transactionId)) return true;
    }
    return false;
}

bool DSMCCDC_AllDIIsReceived(const DSMCCDC_HANDLE* handle) {
    for (uint32_t d = 0; d < handle->diiCount; ++d) {
        if (!handle->diiTable[d].section) return false;
    }
    return true;
}

void DSMCCDC_ProcessDII(DSMCCDC_HANDLE* handle, uint32_t transactionId, const uint8_t* body,
                        uint16_t bodyLength, const uint8_t* section, uint16_t sectionLength) {
    if (!handle) return;
    if (handle->state == DSMCCDCDL_WAITFORDII) DSMCCDC_SetState(handle, DSMCCDCDL_WAITFORMODULES);

    uint32_t index = 0;
    while (index < handle->diiCount &&
           !DSMCC_SameIdentification(handle->diiTable[index].transactionId, transactionId)) {
        ++index;
    }
    if (!section || !body) return;
    if (index == handle->diiCount && !TakeGoingBy(handle, transactionId, body, bodyLength))
        return;  // not requested
    if (handle->diiDownloadIdIsCarouselId &&
        DSMCCDII_GetDownloadId(body, bodyLength) != handle->carouselId)
        return;  // another carousel's DII on a shared PID

    DSMCCDC_DII* entry = &handle->diiTable[index];
    bool firstReception = entry->section == nullptr;
    if (!firstReception && DSMCC_SameVersion(entry->transactionId, transactionId) &&
        DSMCC_SameUpdateFlag(entry->transactionId, transactionId)) {
        return;  // the DII stored already
    }
    if (!WellFormedDii(body, bodyLength)) {
        ++handle->malformedDiiCount;
        return;
    }

    // The copy is made before anything changes: if it fails, the entry and
    // its modules stay as they were and the next repetition tries again.
    // So is the room for the body's modules in the module table (every
    // entry takes at least 8 bytes of the body, whatever numberOfModules says).
    uint8_t* copy = DSMCCDC_CopyBytes(handle, section, sectionLength);
    if (!copy) return;
    const uint32_t announced = DSMCCDII_ModuleWalk(body, bodyLength).count();
    if (!DSMCCDC_ReserveModules(handle, std::min<uint32_t>(announced, bodyLength / 8u))) {
        DSMCCDC_FreeCopy(handle, copy, sectionLength);
        return;
    }

    if (!firstReception) {
        const uint8_t* storedBody = nullptr;
        uint16_t storedLength = 0;
        if (DSMCCDC_LocateBody(entry->section, entry->sectionLength, &storedBody, &storedLength)) {
            if (UpdateModules(handle, index, storedBody, storedLength, body, bodyLength) ==
                UpdateResult::NoMemory) {
                // Nothing was changed: the next repetition tries again.
                DSMCCDC_FreeCopy(handle, copy, sectionLength);
                return;
            }
        } else {
            // Cannot arise (the stored copy passed the same test); start the
            // DII's modules over from the new body.
            DSMCCDC_RemoveModules(handle, index);
            firstReception = true;
        }
        if (handle->state == DSMCCDCDL_COMPLETE) {
            DSMCCDC_SetState(handle, DSMCCDCDL_WAITFORMODULES);
        }
        entry = &handle->diiTable[index];
        DSMCCDC_FreeCopy(handle, entry->section, entry->sectionLength);
    }
    entry->transactionId = transactionId;
    entry->section = copy;
    entry->sectionLength = sectionLength;
    if (firstReception) DSMCCDC_AddAllModules(handle, index, body, bodyLength);
    if (handle->diiCallback)
        handle->diiCallback(handle->hookContext, transactionId, body, bodyLength);
}

void DSMCCDC_ProcessDIIUpdate(DSMCCDC_HANDLE* handle, uint32_t diiIndex,
                              const uint8_t* previousBody, uint16_t previousLength,
                              const uint8_t* body, uint16_t bodyLength) {
    if (!handle) return;
    UpdateModules(handle, diiIndex, previousBody, previousLength, body, bodyLength);
}

namespace {

// The module entries of one DII body, read once, with their positions
// ordered by (moduleId, position) for lookups by moduleId.
class ParsedDii {
  public:
    explicit ParsedDii(DSMCCDC_HANDLE* handle) : handle_(handle) {}
    ~ParsedDii() {
        DSMCCDC_Free(handle_, entries_);
        DSMCCDC_Free(handle_, byId_);
    }
    ParsedDii(const ParsedDii&) = delete;
    ParsedDii& operator=(const ParsedDii&) = delete;

    // False when the arrays cannot be allocated.
    bool read(const uint8_t* body, uint16_t length) {
        DSMCCDII_ModuleWalk walk(body, length);
        // Every entry takes at least 8 bytes of the body.
        uint32_t capacity = walk.count();
        if (capacity > length / 8u) capacity = length / 8u;
        if (capacity == 0) return true;
        entries_ = static_cast<DSMCCDII_MODULE_ENTRY*>(
            DSMCCDC_Alloc(handle_, capacity * sizeof(DSMCCDII_MODULE_ENTRY)));
        byId_ = static_cast<uint16_t*>(DSMCCDC_Alloc(handle_, capacity * sizeof(uint16_t)));
        if (!entries_ || !byId_) return false;
        while (count_ < capacity && walk.next(&entries_[count_])) {
            byId_[count_] = static_cast<uint16_t>(count_);
            ++count_;
        }
        const DSMCCDII_MODULE_ENTRY* e = entries_;
        InsertionSort(byId_, byId_ + count_, [e](uint16_t a, uint16_t b) {
            return e[a].moduleId != e[b].moduleId ? e[a].moduleId < e[b].moduleId : a < b;
        });
        return true;
    }

    uint32_t count() const { return count_; }
    const DSMCCDII_MODULE_ENTRY& at(uint32_t position) const { return entries_[position]; }

    // The positions that carry moduleId, in increasing order: [*first, *last).
    void positionsOf(uint16_t moduleId, const uint16_t** first, const uint16_t** last) const {
        const DSMCCDII_MODULE_ENTRY* e = entries_;
        *first = std::lower_bound(static_cast<const uint16_t*>(byId_),
                                  static_cast<const uint16_t*>(byId_ + count_), moduleId,
                                  [e](uint16_t p, uint16_t id) { return e[p].moduleId < id; });
        *last = std::upper_bound(*first, static_cast<const uint16_t*>(byId_ + count_), moduleId,
                                 [e](uint16_t id, uint16_t p) { return id < e[p].moduleId; });
    }
    bool has(uint16_t moduleId) const {
        const uint16_t *first, *last;
        positionsOf(moduleId, &first, &last);
        return first != last;
    }

  private:
    DSMCCDC_HANDLE* handle_;
    DSMCCDII_MODULE_ENTRY* entries_ = nullptr;
    uint16_t* byId_ = nullptr;
    uint32_t count_ = 0;
};

bool SameModule(const DSMCCDII_MODULE_ENTRY& a, const DSMCCDII_MODULE_ENTRY& b) {
    return a.moduleVersion == b.moduleVersion && a.moduleSize == b.moduleSize &&
           a.moduleInfoLength == b.moduleInfoLength &&
           (a.moduleInfoLength == 0 || memcmp(a.moduleInfo, b.moduleInfo, a.moduleInfoLength) == 0);
}

// Work space of a DII update, from the handle's allocator.
template <typename T>
class Scratch {
  public:
    Scratch(DSMCCDC_HANDLE* handle, uint32_t count)
        : handle_(handle),
          p_(count ? static_cast<T*>(DSMCCDC_Alloc(handle, count * sizeof(T))) : nullptr),
          ok_(count == 0 || p_ != nullptr) {
        if (p_) memset(p_, 0, count * sizeof(T));
    }
    ~Scratch() { DSMCCDC_Free(handle_, p_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    bool ok() const { return ok_; }
    T& operator[](uint32_t i) { return p_[i]; }
    T* get() { return p_; }

  private:
    DSMCCDC_HANDLE* handle_;
    T* p_;
    bool ok_;
};

enum class Verdict : uint8_t { Same, Changed, Absent };

// Work space of one update: the verdict on each position of the previous
// DII, and the moduleIds to remove (sorted, unique) with how many module
// entries each had.
struct UpdateWork {
    UpdateWork(DSMCCDC_HANDLE* handle, uint32_t n)
        : verdict(handle, n),
          removed(handle, n),
          removedCount(handle, n),
          taken(handle, n),
          readded(handle, n) {}
    bool ok() const {
        return verdict.ok() && removed.ok() && removedCount.ok() && taken.ok() && readded.ok();
    }
    uint32_t slotOf(uint16_t moduleId) {
        return static_cast<uint32_t>(
            std::lower_bound(removed.get(), removed.get() + removedIds, moduleId) - removed.get());
    }
    bool isRemoved(uint16_t moduleId) {
        uint32_t i = slotOf(moduleId);
        return i < removedIds && removed[i] == moduleId;
    }

    Scratch<Verdict> verdict;
    Scratch<uint16_t> removed;
    Scratch<uint32_t> removedCount;
    Scratch<uint8_t> taken;
    Scratch<uint16_t> readded;  // changed positions, last first
    uint32_t removedIds = 0;
};

// The verdict on every position of the previous DII, and the moduleIds of
// the positions not kept.
void JudgePositions(UpdateWork& w, const ParsedDii& previous, const ParsedDii& current,
                    bool sameBlockSize) {
    for (uint32_t position = 0; position < previous.count(); ++position) {
        const DSMCCDII_MODULE_ENTRY& old = previous.at(position);
        const uint16_t *first, *last;
        current.positionsOf(old.moduleId, &first, &last);
        if (first == last) {
            w.verdict[position] = Verdict::Absent;
        } else if (sameBlockSize && SameModule(current.at(*first), old)) {
            w.verdict[position] = Verdict::Same;
            continue;
        } else {
            w.verdict[position] = Verdict::Changed;
        }
        w.removed[w.removedIds++] = old.moduleId;
    }
    InsertionSort(w.removed.get(), w.removed.get() + w.removedIds,
                  [](uint16_t a, uint16_t b) { return a < b; });
    w.removedIds = static_cast<uint32_t>(
        std::unique(w.removed.get(), w.removed.get() + w.removedIds) - w.removed.get());
}

// Every removal at once; each removed moduleId is reported, as often as it
// had entries, at its first removal in the walk. Kept modules take the new
// downloadId.
void RemoveAndReport(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint32_t downloadId, UpdateWork& w,
                     const ParsedDii& previous) {
    DSMCCDC_CompactModules(handle, [&](const DSMCCDC_MODULE& m) {
        if (m.diiIndex != diiIndex || !w.isRemoved(m.moduleId)) return false;
        ++w.removedCount[w.slotOf(m.moduleId)];
        return true;
    });
    for (uint32_t position = 0; position < previous.count(); ++position) {
        const uint16_t moduleId = previous.at(position).moduleId;
        if (w.verdict[position] == Verdict::Same) {
            // Kept with its progress and data; its DDBs now carry the new
            // downloadId. Only the entries of this DII are touched: the same
            // moduleId may belong to another DII of the carousel.
            if (!w.isRemoved(moduleId))
                DSMCCDC_SetDownloadId(handle, diiIndex, moduleId, downloadId);
            continue;
        }
        uint32_t& count = w.removedCount[w.slotOf(moduleId)];
        for (; count > 0; --count) {
            if (handle->removeModuleCallback)
                handle->removeModuleCallback(handle->hookContext, moduleId);
        }
    }
}

// A changed moduleId is added again after its last removal in the walk (an
// earlier addition would be removed by the later one), so the new entries
// follow the order of the last changed position of each; then the
// moduleIds the previous DII lacked.
void AddChangedAndNew(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint32_t downloadId,
                      uint16_t blockSize, UpdateWork& w, const ParsedDii& previous,
                      const ParsedDii& current) {
    uint32_t changed = 0;
    for (uint32_t position = previous.count(); position-- > 0;) {
        if (w.verdict[position] != Verdict::Changed) continue;
        uint32_t i = w.slotOf(previous.at(position).moduleId);
        if (w.taken[i]) continue;
        w.taken[i] = 1;
        w.readded[changed++] = static_cast<uint16_t>(position);
    }
    for (uint32_t k = changed; k-- > 0;) {
        const uint16_t *first, *last;
        current.positionsOf(previous.at(w.readded[k]).moduleId, &first, &last);
        for (const uint16_t* p = first; p != last; ++p) {
            DSMCCDC_AddModuleEntry(handle, diiIndex, downloadId, blockSize, current.at(*p));
        }
    }
    for (uint32_t position = 0; position < current.count(); ++position) {
        const DSMCCDII_MODULE_ENTRY& e = current.at(position);
        if (!previous.has(e.moduleId))
            DSMCCDC_AddModuleEntry(handle, diiIndex, downloadId, blockSize, e);
    }
}

// Compares the stored DII with the new one: vanished modules are removed,
// unchanged ones kept with their progress, changed ones added afresh and
// new ones added. The outcome is that of a walk over the previous DII's
// positions (absent: remove; same: keep, new downloadId; changed: remove,
// then add every new entry of that moduleId) followed by a walk over the
// new DII's positions (add what the previous one lacks), with the reports
// in that order. It is reached at a cost linear in the two DIIs and the
// module table: each DII is read once and looked up by moduleId, and all
// removals are made in one pass over the table.
// NoMemory: the work space could not be allocated and nothing was changed.
UpdateResult UpdateModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* previousBody,
                           uint16_t previousLength, const uint8_t* body, uint16_t bodyLength) {
    ParsedDii previous(handle), current(handle);
    if (!previous.read(previousBody, previousLength) || !current.read(body, bodyLength)) {
        return UpdateResult::NoMemory;
    }
    UpdateWork work(handle, previous.count());
    if (!work.ok()) return UpdateResult::NoMemory;
    const uint32_t downloadId = DSMCCDII_GetDownloadId(body, bodyLength);
    const uint16_t blockSize = DSMCCDII_GetBlockSize(body, bodyLength);
    // Blocks are placed at blockNumber * blockSize, and the block map is
    // sized by it: under another blockSize no module keeps its progress.
    const bool sameBlockSize = handle->diiTable[diiIndex].blockSize == blockSize;
    handle->diiTable[diiIndex].blockSize = blockSize;

    JudgePositions(work, previous, current, sameBlockSize);
    RemoveAndReport(handle, diiIndex, downloadId, work, previous);
    AddChangedAndNew(handle, diiIndex, downloadId, blockSize, work, previous, current);
    return UpdateResult::Done;
}

}  // namespace
