// DSMCC_OC_Filesystem.cpp - a path-based view of what one carousel has
// already downloaded: availability, directory listings, external objects and
// the contents of stream and stream-event objects (BIOP::StreamMessage and
// BIOP::StreamEventMessage, TR 101 202 tables 4.11 and 4.12). Lookups never
// wait and never ask for data; they see what the modules hold now.
#include "carousel/oc/DSMCC_OC_Filesystem.h"

#include <cstdlib>
#include <cstring>

#include "carousel/oc/DSMCC_OC_internal.h"
#include "common/ByteReader.h"

using dsmccoc::FileList;
using dsmccoc::FileList_Insert;
using dsmccoc::FindObjectInDir;

namespace {

DSMCCOC_CAROUSEL* hFilesysCarousel = nullptr;

enum class Found { Nothing, Message, Directory, External };

// The path lookup below `directory`: the request walk of DSMCC_OC, told
// that a module not at hand means "not found" (the view never waits and
// never asks for data). Returns what the path names; `message` receives the
// object's message for Found::Message and Found::Directory, `address` the
// binding's address for every outcome but Found::Nothing. A directory is
// found only when its own message is at hand.
Found Lookup(const OBJECTADDRESS* directory, const char* path, const uint8_t** message,
             OBJECTADDRESS* address) {
    *message = nullptr;
    if (!hFilesysCarousel || !directory || !path) return Found::Nothing;
    DSMCCOC_WALK walk;
    DSMCCOC_WalkPath(hFilesysCarousel, directory, path, DSMCCOC_WALK_NOWAIT, &walk);
    if (walk.outcome == DSMCCOC_WALK_EXTERNAL) {
        *address = walk.address;
        return Found::External;
    }
    if (walk.outcome != DSMCCOC_WALK_FOUND) return Found::Nothing;
    *address = walk.address;
    *message = walk.message;
    return walk.kind == BIOP_KIND_DIR || walk.kind == BIOP_KIND_SRG ? Found::Directory
                                                                    : Found::Message;
}

// "DSM://path" arguments: the first five characters are stepped over. A
// string that ends within them names nothing (rather than reading past it).
const char* SkipName(const char* name) {
    if (!name) return nullptr;
    for (int i = 0; i < 5; ++i) {
        if (name[i] == 0) return nullptr;
    }
    return name + 5;
}

// A message split into its parts, bounded to its own extent.
bool Split(const uint8_t* message, BIOPMESSAGE* m) {
    if (!message) return false;
    uint32_t n = BIOP_GetBlockLen(message, 13);
    return n != 0 && BIOP_SplitMessage(message, n, m);
}

// The message of the object `name` names, bounded to its own extent.
bool MessageOf(const char* name, BIOPMESSAGE* m) {
    const char* path = SkipName(name);
    if (!path || !hFilesysCarousel) return false;
    return Split(FindObjectInDir(&hFilesysCarousel->oc.srgAddress, path, nullptr), m);
}

// The names of a directory message's bindings.
FileList* ListingOf(const uint8_t* message) {
    FileList* list = nullptr;
    DSMCCOC_BINDING_ITER it;
    if (!DSMCCOC_BIOPDIR_Begin(message, &it)) return nullptr;
    char name[256];
    OBJECTADDRESS a;
    // Appended at a kept tail (FileList_Insert walks to the end each time).
    FileList** tail = &list;
    while (DSMCCOC_BIOPDIR_Next(&it, name, nullptr, &a, nullptr, nullptr)) {
        FileList_Insert(tail, name);
        while (*tail) tail = &(*tail)->next;
    }
    return list;
}

// Reads taps (id, use, association_tag, selector) from `r`; calls `each` per
// tap. False when a tap does not fit.
template <typename F>
bool ReadTaps(ByteReader& r, F each) {
    uint8_t tapsCount = r.u8();
    for (unsigned i = 0; i < tapsCount && r.ok(); ++i) {
        r.skip(2);  // id
        uint16_t use = r.u16();
        uint16_t associationTag = r.u16();
        uint8_t selectorLength = r.u8();
        r.skip(selectorLength);
        if (r.ok() && !each(use, associationTag)) return r.ok();
    }
    return r.ok();
}

// One pass over a BIOP::StreamEventMessage. With commit false it only checks
// that the message is whole; with commit true it writes the outputs.
bool ReadStreamEvent(const BIOPMESSAGE& m, bool commit, uint16_t* programTag, uint16_t* eventTag,
                     STREAMEVENTINFO* events, uint32_t* capacity) {
    uint32_t room = *capacity;
    ByteReader info(m.objectInfo, m.objectInfoLength);
    uint8_t aDescriptionLength = info.u8();
    info.skip(aDescriptionLength);
    info.skip(4 + 4 + 1 + 1 + 1);  // duration.aSeconds, aMicroSeconds, audio, video, data
    uint16_t eventNamesCount = info.u16();
    for (uint32_t i = 0; i < eventNamesCount && info.ok(); ++i) {
        uint8_t eventNameLength = info.u8();
        const uint8_t* eventName = info.bytes(eventNameLength);
        if (commit && eventName && i < room) {
            size_t n = 0;
            while (n < eventNameLength && n < 19 && eventName[n] != 0) ++n;
            std::memcpy(events[i].eventName, eventName, n);
            events[i].eventName[n] = 0;
        }
    }
    if (!info.ok()) return false;
    uint32_t filled = eventNamesCount < room ? eventNamesCount : room;

    ByteReader body(m.messageBody, m.messageBodyLength);
    uint16_t program = 0, event = 0;
    bool haveProgram = false, haveEvent = false;
    bool tapsOk = ReadTaps(body, [&](uint16_t use, uint16_t tag) {
        if (use == STR_EVENT_USE) {
            event = tag;
            haveEvent = true;
        } else if (use == BIOP_PROGRAM_USE) {
            program = tag;
            haveProgram = true;
        }
        return true;
    });
    if (!tapsOk) return false;
    uint8_t eventIdsCount = body.u8();
    for (uint32_t i = 0; i < eventIdsCount && body.ok(); ++i) {
        uint16_t id = body.u16();
        if (commit && body.ok() && i < filled) events[i].eventId = id;
    }
    if (!body.ok()) return false;
    if (commit) {
        if (haveProgram && programTag) *programTag = program;
        if (haveEvent && eventTag) *eventTag = event;
        *capacity = filled;
    }
    return true;
}

// The directory at path in the current carousel ("" is the service gateway).
bool DirectoryAt(const char* path, OBJECTADDRESS* directory) {
    if (path[0] == 0) {
        *directory = hFilesysCarousel->oc.srgAddress;
        return true;
    }
    const uint8_t* message = nullptr;
    return Lookup(&hFilesysCarousel->oc.srgAddress, path, &message, directory) == Found::Directory;
}

}  // namespace

void DSMCC_OC_Filesystem_SetCarousel(DSMCCOC_CAROUSEL* handle) { hFilesysCarousel = handle; }

void DSMCC_OC_Filesystem_SetDebugPrintFunc(DSMCCDC_DEBUG_PRINT_FUNC func) {
    if (!hFilesysCarousel) return;
    DSMCCDC_SetDebugPrintFunc(DSMCCOC_GetDataCarouselHandle(hFilesysCarousel), func);
}

namespace dsmccoc {

const uint8_t* FindObjectInDir(const OBJECTADDRESS* directory, const char* path,
                               OBJECTADDRESS* addressOut) {
    OBJECTADDRESS a;
    std::memset(&a, 0, sizeof(a));
    if (addressOut) *addressOut = a;
    const uint8_t* message = nullptr;
    Found f = Lookup(directory, path, &message, &a);
    if (f == Found::Directory || f == Found::External) {
        if (addressOut) *addressOut = a;
        return nullptr;
    }
    return f == Found::Message ? message : nullptr;
}

}  // namespace dsmccoc

bool DSMCC_OC_Filesystem_IsObjectAvailable(const char* path) {
    if (!path || std::strstr(path, "/../") || !hFilesysCarousel) return false;
    return FindObjectInDir(&hFilesysCarousel->oc.srgAddress, path, nullptr) != nullptr;
}

namespace dsmccoc {

FileList* GetDirectoryListing(const OBJECTADDRESS* directory) {
    if (!hFilesysCarousel || !directory) return nullptr;
    const uint8_t* message = DSMCCOC_FindBIOPFromKey(hFilesysCarousel, directory);
    if (!message) return nullptr;
    return ListingOf(message);
}

}  // namespace dsmccoc

bool DSMCC_OC_Filesystem_NamesOfMessage(const uint8_t* directoryMessage, char** names,
                                        uint32_t* length) {
    if (names) *names = nullptr;
    if (length) *length = 0;
    DSMCCOC_BINDING_ITER it;
    if (!names || !directoryMessage || !DSMCCOC_BIOPDIR_Begin(directoryMessage, &it)) return false;
    // One walk of the bindings into one growing buffer (no record a name).
    char* out = nullptr;
    size_t used = 0, room = 0;
    char name[256];
    OBJECTADDRESS a;
    while (DSMCCOC_BIOPDIR_Next(&it, name, nullptr, &a, nullptr, nullptr)) {
        const size_t size = std::strlen(name) + 1;
        if (used + size > room) {
            const size_t bigger = room ? 2 * room + size : 256 + size;
            char* grown = static_cast<char*>(std::realloc(out, bigger));
            if (!grown) {
                std::free(out);
                return false;  // no memory: not an empty directory
            }
            out = grown;
            room = bigger;
        }
        std::memcpy(out + used, name, size);
        used += size;
    }
    *names = out;
    if (length) *length = static_cast<uint32_t>(used);
    return true;
}

char* DSMCC_OC_Filesystem_ListingOfNames(const char* names, uint32_t length) {
    if (!names || length == 0) return nullptr;
    char* out = static_cast<char*>(std::malloc(length));
    if (!out) return nullptr;
    // Each name's zero byte becomes the "," before the next; the last one
    // ends the string.
    for (uint32_t i = 0; i + 1 < length; ++i) out[i] = names[i] ? names[i] : ',';
    out[length - 1] = 0;
    return out;
}

char* DSMCC_OC_Filesystem_GetDirectoryListing(const char* path) {
    if (!hFilesysCarousel || !path) return nullptr;
    OBJECTADDRESS directory;
    if (!DirectoryAt(path, &directory)) return nullptr;
    FileList* list = dsmccoc::GetDirectoryListing(&directory);
    char* joined = dsmccoc::FileList_CommaSeparatedList(list);
    dsmccoc::FileList_Clear(list);
    return joined;
}

bool DSMCC_OC_Filesystem_GetDirectoryNames(const char* path, char** names, uint32_t* length) {
    if (names) *names = nullptr;
    if (length) *length = 0;
    if (!hFilesysCarousel || !path || !names) return false;
    OBJECTADDRESS directory;
    if (!DirectoryAt(path, &directory)) return false;
    // An empty directory has no list; a list that cannot be made or joined
    // is a failure, not an empty directory.
    if (!DSMCCOC_FindBIOPFromKey(hFilesysCarousel, &directory)) return false;
    FileList* list = dsmccoc::GetDirectoryListing(&directory);
    size_t expected = 0;
    for (const FileList* n = list; n; n = n->next) ++expected;
    size_t listed = 0;
    DSMCCOC_BINDING_ITER it;
    const uint8_t* message = DSMCCOC_FindBIOPFromKey(hFilesysCarousel, &directory);
    if (message && DSMCCOC_BIOPDIR_Begin(message, &it)) {
        char name[256];
        OBJECTADDRESS a;
        while (DSMCCOC_BIOPDIR_Next(&it, name, nullptr, &a, nullptr, nullptr)) ++listed;
    }
    if (expected != listed) {
        dsmccoc::FileList_Clear(list);
        return false;
    }
    *names = dsmccoc::FileList_ZeroSeparatedList(list, length);
    dsmccoc::FileList_Clear(list);
    return *names || listed == 0;
}

bool DSMCC_OC_Filesystem_GetObjectLocation(const char* path, uint16_t* moduleId,
                                           const uint8_t** objectKey, uint8_t* objectKeyLength) {
    if (!hFilesysCarousel || !path) return false;
    OBJECTADDRESS a = hFilesysCarousel->oc.srgAddress;
    const uint8_t* message = nullptr;
    if (path[0] != 0) {
        Found f = Lookup(&hFilesysCarousel->oc.srgAddress, path, &message, &a);
        if (f != Found::Message && f != Found::Directory) return false;
    }
    if (!message) message = DSMCCOC_FindBIOPFromKey(hFilesysCarousel, &a);
    if (!DSMCC_OC_Filesystem_MessageKey(message, objectKey, objectKeyLength)) return false;
    if (moduleId) *moduleId = a.moduleId;
    return true;
}

// The key as the message header carries it (13818-6 table 11-1), not the
// folded value of the IOR: keys may be longer than four bytes.
bool DSMCC_OC_Filesystem_MessageKey(const uint8_t* message, const uint8_t** objectKey,
                                    uint8_t* objectKeyLength) {
    BIOPMESSAGE m;
    if (!Split(message, &m)) return false;
    if (objectKey) *objectKey = m.objectKey;
    if (objectKeyLength) *objectKeyLength = m.objectKeyLength;
    return true;
}

bool DSMCC_OC_Filesystem_GetExternalObjectAddress(const char* name, uint32_t* carouselId,
                                                  uint16_t* originalNetworkId,
                                                  uint16_t* transportStreamId,
                                                  uint16_t* serviceId) {
    const char* path = SkipName(name);
    if (!path || !hFilesysCarousel) return false;
    OBJECTADDRESS a;
    const uint8_t* message = nullptr;
    if (Lookup(&hFilesysCarousel->oc.srgAddress, path, &message, &a) != Found::External)
        return false;
    if (carouselId) *carouselId = a.carouselId;
    if (originalNetworkId) *originalNetworkId = a.originalNetworkId;
    if (transportStreamId) *transportStreamId = a.transportStreamId;
    if (serviceId) *serviceId = a.serviceId;
    return true;
}

namespace {

bool StreamTag(const BIOPMESSAGE& m, uint16_t* programTag) {
    ByteReader body(m.messageBody, m.messageBodyLength);
    bool found = false;
    uint16_t tag = 0;
    ReadTaps(body, [&](uint16_t use, uint16_t associationTag) {
        if (use != BIOP_PROGRAM_USE) return true;
        found = true;
        tag = associationTag;
        return false;  // the first one counts
    });
    if (!found) return false;
    if (programTag) *programTag = tag;
    return true;
}

bool StreamEvent(const BIOPMESSAGE& m, uint16_t* programTag, uint16_t* eventTag,
                 STREAMEVENTINFO* events, uint32_t* capacity) {
    uint32_t kind = BIOP_GetObjectKind(m.message, m.messageLength);
    if (kind == BIOP_KIND_STR) {
        *capacity = 0;
        return StreamTag(m, programTag);
    }
    if (kind != BIOP_KIND_STE) return false;
    if (!events) *capacity = 0;
    // Check the whole message first, so that a malformed one writes nothing.
    if (!ReadStreamEvent(m, false, programTag, eventTag, events, capacity)) return false;
    ReadStreamEvent(m, true, programTag, eventTag, events, capacity);
    return true;
}

}  // namespace

bool DSMCC_OC_Filesystem_ProcessStreamMsg(const char* name, uint16_t* programTag) {
    BIOPMESSAGE m;
    if (!MessageOf(name, &m)) return false;
    return StreamTag(m, programTag);
}

bool DSMCC_OC_Filesystem_ProcessStreamEventMsg(const char* name, uint16_t* programTag,
                                               uint16_t* eventTag, STREAMEVENTINFO* events,
                                               uint32_t* capacity) {
    BIOPMESSAGE m;
    if (!capacity || !MessageOf(name, &m)) return false;
    return StreamEvent(m, programTag, eventTag, events, capacity);
}

bool DSMCC_OC_Filesystem_StreamEventOfMessage(const uint8_t* message, uint16_t* programTag,
                                              uint16_t* eventTag, STREAMEVENTINFO* events,
                                              uint32_t* capacity) {
    BIOPMESSAGE m;
    if (!capacity || !Split(message, &m)) return false;
    return StreamEvent(m, programTag, eventTag, events, capacity);
}

void DSMCC_OC_Filesystem_SubscribeToEventStream(uint16_t associationTag) {
    if (!hFilesysCarousel) return;
    DSMCCDC_RequestStream(&hFilesysCarousel->dc, associationTag);
}

void DSMCC_OC_Filesystem_UnsubscribeFromEventStream(uint16_t /*associationTag*/) {}

bool DSMCC_OC_Filesystem_RequestFile(const char* path, void* userKey, uint32_t allowCached) {
    if (!hFilesysCarousel) return false;
    return DSMCCOC_RequestObject(hFilesysCarousel, path, userKey, allowCached);
}

void DSMCC_OC_Filesystem_CancelObjectRequest(const char* path, void* userKey) {
    if (!hFilesysCarousel) return;
    DSMCCOC_CancelObjectRequest(hFilesysCarousel, path, userKey);
}

namespace dsmccoc {

void FileList_Insert(FileList** list, const char* name) {
    if (!list || !name) return;
    auto* node = static_cast<FileList*>(std::malloc(sizeof(FileList)));
    if (!node) return;
    node->filename = strdup(name);
    node->next = nullptr;
    if (!node->filename) {
        std::free(node);
        return;
    }
    FileList** tail = list;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
}

// The names, each followed by a zero byte; one allocation of the final size.
char* FileList_ZeroSeparatedList(const FileList* list, uint32_t* length) {
    if (length) *length = 0;
    if (!list) return nullptr;
    size_t total = 0;
    for (const FileList* n = list; n; n = n->next) total += std::strlen(n->filename) + 1;
    char* out = static_cast<char*>(std::malloc(total));
    if (!out) return nullptr;
    char* p = out;
    for (const FileList* n = list; n; n = n->next) {
        const size_t size = std::strlen(n->filename) + 1;
        std::memcpy(p, n->filename, size);
        p += size;
    }
    if (length) *length = static_cast<uint32_t>(total);
    return out;
}

// The names joined by ",": the zero-separated list with every zero but the
// last turned into a comma.
char* FileList_CommaSeparatedList(const FileList* list) {
    uint32_t length = 0;
    char* out = FileList_ZeroSeparatedList(list, &length);
    for (uint32_t i = 0; out && i + 1 < length; ++i) {
        if (!out[i]) out[i] = ',';
    }
    return out;
}

void FileList_Clear(FileList* list) {
    while (list) {
        FileList* next = list->next;
        std::free(list->filename);
        std::free(list);
        list = next;
    }
}

void FileList_Print(const FileList* list) {
    for (const FileList* n = list; n; n = n->next) {
        DSMCCDC_Log(DSMCCDC_LOG_DEBUG, "list->filename = %s", n->filename);
    }
}

}  // namespace dsmccoc
