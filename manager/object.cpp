// object.cpp - a file or directory object the browser opens by dvb:// URL:
// its request to the stack, the copy of its data, its location in the
// carousel, its events to the browser, reading and its MIME type.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/biop_kinds.h"
#include "dsmcc/dsmcc.h"
#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

namespace {

constexpr unsigned long kKindSrg = BIOP_KIND_SRG;
constexpr unsigned long kKindDir = BIOP_KIND_DIR;
constexpr unsigned long kKindSte = BIOP_KIND_STE;

const char* const kHbbtvMimeType = "application/vnd.hbbtv.xhtml+xml";

// Posts a type-5 or type-6 event with the given handle. The record comes
// zeroed from the C heap and belongs to the host from the call on.
void postObjectEvent(int type, void* handle) {
    auto* record = static_cast<DsmccEventRecord*>(calloc(1, sizeof(DsmccEventRecord)));
    if (!record) return;
    record->handle = handle;
    vorna_hbbtv_send_event(type, record);
}

}  // namespace

void* (*LumeqDSMCC::Object::allocateData)(size_t) = malloc;

LumeqDSMCC::Object::Object(LumeqDSMCC* manager, const char* url, void* handle)
    : VornaDSMCCObject(url, handle),
      manager(manager),
      carousel(nullptr),
      state(DSMCCOCDL_OBJECT_WAITING),
      length(kNoLength),
      data(nullptr),
      handedOut(false),
      componentTag(0),
      serviceId(0),
      pending(false),
      requested(false),
      reportOnDestruction(true),
      kind(0) {
    DvbUrl parsed(url);
    urlValid = parsed.isValid();
    serviceId = parsed.getServiceId();
    componentTag = parsed.getComponentTag();
    path = parsed.getPath();
}

LumeqDSMCC::Object::~Object() {
    if (carousel) {
        // A request still open with the stack must not answer a later object
        // that reuses this key (the same browser handle, or this address).
        if (requested && !requestReleased && !path.empty() && carousel->getOCHandle()) {
            DSMCCOC_CancelObjectRequest(carousel->getOCHandle(), path.c_str(), requestKey());
        }
        carousel->removeObject(this);
        carousel = nullptr;
    }
    dropData();
    if (!handedOut && reportOnDestruction)
        postObjectEvent(DSMCC_EVENT_OBJECT_FAILED, getIdentifier());
}

void LumeqDSMCC::Object::sendObjectEvent(int type) {
    reportOnDestruction = false;
    postObjectEvent(type, getIdentifier());
}

int LumeqDSMCC::Object::open() {
    if (!carousel) return 1;
    // Once the service gateway is in, a request can be made: the walk waits
    // for the DIIs and modules it still needs. Waiting for every module
    // (MOUNTED_DOWNLOADED) would leave the open unanswered for good when one
    // module never completes.
    // A service gateway that failed (refused by the budget, or past its
    // time-out) is asked for again by each new open.
    if (carousel->getState() == DSMCCOCDL_SRGFAILED && carousel->getOCHandle())
        DSMCCOC_RetryServiceGateway(carousel->getOCHandle());
    const DSMCCOCDL_STATE mountState = carousel->getState();
    if (mountState != DSMCCOCDL_MOUNTED && mountState != DSMCCOCDL_MOUNTED_DOWNLOADED) return 2;
    requestDownload();
    return 2;
}

void LumeqDSMCC::Object::requestDownload() {
    if (!carousel || requested || isAnswered()) return;
    requested = true;
    if (path.empty()) {
        // The carousel's root: the service gateway is there once mounted.
        state = DSMCCOCDL_OBJECT_ACQUIRED;
        handleAcquired(nullptr, 0, kKindSrg);
        return;
    }
    const uint32_t allowCached = manager && manager->cachedReadsAllowed() ? 1 : 0;
    if (carousel->getOCHandle())
        DSMCCOC_SetReleaseReadFiles(carousel->getOCHandle(),
                                    manager && manager->releaseReadFilesAllowed());
    // No handle (it could not be allocated) or no request record (the pool
    // is full, or the path too long for one): the object cannot be asked
    // for, so it ends now instead of waiting for a report that never comes.
    if (!carousel->getOCHandle() ||
        !DSMCCOC_RequestObject(carousel->getOCHandle(), path.c_str(), requestKey(), allowCached)) {
        requestReleased = true;
        state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        handleDoesNotExist();
    }
}

void LumeqDSMCC::Object::detachUnanswered() {
    if (!carousel) return;
    if (requested && !requestReleased && !path.empty() && carousel->getOCHandle())
        DSMCCOC_CancelObjectRequest(carousel->getOCHandle(), path.c_str(), requestKey());
    carousel->removeObject(this);
    carousel = nullptr;
    requested = false;
    requestReleased = false;
    state = DSMCCOCDL_OBJECT_WAITING;
}

void LumeqDSMCC::Object::endWithFailure() {
    if (isAnswered()) return;
    ended = true;
    // Its request leaves the stack's list (from inside a report it goes
    // when the report returns).
    if (carousel && requested && !requestReleased && !path.empty() && carousel->getOCHandle()) {
        DSMCCOC_CancelObjectRequest(carousel->getOCHandle(), path.c_str(), requestKey());
        requestReleased = true;
    }
    if (!failedSent) {
        failedSent = true;
        sendObjectEvent(DSMCC_EVENT_OBJECT_FAILED);
    }
    reportOnDestruction = false;
}

void LumeqDSMCC::Object::dropData() {
    free(data);
    data = nullptr;
    DSMCCDC_GiveBudget(dataBudget, dataBudgetBytes);
    dataBudget = nullptr;
    dataBudgetBytes = 0;
}

bool LumeqDSMCC::Object::setData(const unsigned char* bytes, int newLength) {
    dropData();
    length = kNoLength;
    if (newLength < 0) newLength = 0;
    if (!bytes) newLength = 0;
    // The copy an open object keeps is module data held twice: it counts
    // against its manager's total like the modules themselves (the manager
    // outlives its objects, so the budget is there when the copy goes).
    DSMCCDC_BUDGET* budget = manager ? &manager->memoryBudget : nullptr;
    const size_t bytesHeld = static_cast<size_t>(newLength);
    if (!DSMCCDC_TakeBudget(budget, bytesHeld)) return false;
    unsigned char* copy = static_cast<unsigned char*>(allocateData(newLength > 0 ? newLength : 1));
    if (!copy) {
        DSMCCDC_GiveBudget(budget, bytesHeld);
        return false;
    }
    dataBudget = budget;
    dataBudgetBytes = bytesHeld;
    if (newLength > 0) std::memcpy(copy, bytes, static_cast<size_t>(newLength));
    data = copy;
    length = newLength;
    return true;
}

void LumeqDSMCC::Object::handleAcquired(const unsigned char* bytes, int byteCount,
                                        unsigned long objectKind) {
    kind = objectKind;
    DSMCCOC_CAROUSEL* oc = carousel ? carousel->getOCHandle() : nullptr;
    // The message the request's walk found comes with its report: location,
    // listing and events are read from it, not looked up again by path. The
    // root (no request) and a report from elsewhere go through the view.
    uint16_t moduleId = 0;
    const uint8_t* message = DSMCCOC_ReportedObject(oc, &moduleId);
    // Where the object lies, read now: the module data is valid only during
    // the report.
    DSMCC_OC_Filesystem_SetCarousel(oc);
    const uint8_t* key = nullptr;
    uint8_t keyLength = 0;
    if (message) {
        located = DSMCC_OC_Filesystem_MessageKey(message, &key, &keyLength);
    } else {
        located = DSMCC_OC_Filesystem_GetObjectLocation(path.c_str(), &moduleId, &key, &keyLength);
    }
    locationModuleId = located ? moduleId : 0;
    locationKey.clear();
    if (located && key) locationKey.assign(key, key + keyLength);
    bool stored = true;
    if (objectKind == kKindSrg || objectKind == kKindDir) {
        // The stack tells a directory only once its own message is in, so
        // with a carousel at hand no listing means no bindings: an empty
        // directory reads as 0 bytes. Without one there is no data.
        uint32_t namesLength = 0;
        char* names = nullptr;
        const bool named =
            message ? DSMCC_OC_Filesystem_NamesOfMessage(message, &names, &namesLength)
                    : DSMCC_OC_Filesystem_GetDirectoryNames(path.c_str(), &names, &namesLength);
        directoryNames.assign(names ? names : "", names ? namesLength : 0);
        char* listing = message ? DSMCC_OC_Filesystem_ListingOfNames(names, namesLength)
                                : DSMCC_OC_Filesystem_GetDirectoryListing(path.c_str());
        // Made from the names, the listing fails only for want of memory.
        const bool listed = !message || !names || listing;
        free(names);
        // With the carousel at hand the names are there unless memory ran
        // out: then the directory does not arrive (event 6), rather than
        // arriving empty.
        if ((!named || !listed) && oc) {
            free(listing);
            state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
            handleDoesNotExist();
            return;
        }
        if (listing || oc) {
            stored = setData(reinterpret_cast<const unsigned char*>(listing),
                             listing ? static_cast<int>(std::strlen(listing)) : 0);
        }
        free(listing);
    } else if (objectKind == kKindSte) {
        uint16_t programTag = 0;
        uint16_t eventTag = 0;
        std::vector<STREAMEVENTINFO> events(256);
        uint32_t capacity = 256;
        std::string names;
        const bool read = message ? DSMCC_OC_Filesystem_StreamEventOfMessage(
                                        message, &programTag, &eventTag, events.data(), &capacity)
                                  : DSMCC_OC_Filesystem_ProcessStreamEventMsg(
                                        ("DSM://" + path).c_str(), &programTag, &eventTag,
                                        events.data(), &capacity);
        if (read) {
            for (uint32_t i = 0; i < capacity && i < events.size(); ++i) {
                if (i > 0) names += ",";
                events[i].eventName[sizeof(events[i].eventName) - 1] = 0;
                names += events[i].eventName;
            }
        }
        stored = setData(reinterpret_cast<const unsigned char*>(names.data()),
                         static_cast<int>(names.size()));
    } else {
        stored = setData(bytes, byteCount);
    }
    if (!stored) {
        // No room for the copy: the object does not arrive with this
        // version. Told as any other failure, at most once an opening (an
        // object that failed before may be acquired again by a later
        // version and fail for want of memory then).
        state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        handleDoesNotExist();
        return;
    }
    acquiredFinal = true;
    // Nothing later reaches an acquired object: its request leaves the
    // stack's list now (cancelled from inside the report, it is removed when
    // the report returns) instead of being walked until the object closes.
    if (requested && !requestReleased && !path.empty() && carousel && carousel->getOCHandle()) {
        DSMCCOC_CancelObjectRequest(carousel->getOCHandle(), path.c_str(), requestKey());
        requestReleased = true;
    }
    sendObjectEvent(DSMCC_EVENT_OBJECT_ACQUIRED);
}

bool LumeqDSMCC::Object::getLocation(unsigned short* moduleId,
                                     std::vector<unsigned char>* key) const {
    if (state != DSMCCOCDL_OBJECT_ACQUIRED || !located) return false;
    if (moduleId) *moduleId = locationModuleId;
    if (key) *key = locationKey;
    return true;
}

void LumeqDSMCC::Object::handleDoesNotExist() {
    if (failedSent) return;  // told once; a later version may still bring it
    failedSent = true;
    sendObjectEvent(DSMCC_EVENT_OBJECT_FAILED);
}

void LumeqDSMCC::Object::pmtChangedAction() {
    if (manager) manager->openObject(this);
}

int LumeqDSMCC::Object::read(void** out, int* outLength) {
    if (state != DSMCCOCDL_OBJECT_ACQUIRED) return 2;
    if (!data) return 1;
    if (handedOut) {
        if (out) *out = nullptr;
        if (outLength) *outLength = 0;
        return 0;
    }
    if (out) *out = data;
    if (outLength) *outLength = length;
    handedOut = true;
    return 0;
}

int LumeqDSMCC::Object::getDirectoryNames(char** names, unsigned long* namesLength) const {
    if (state != DSMCCOCDL_OBJECT_ACQUIRED) return 2;
    if (kind != kKindSrg && kind != kKindDir) return 1;
    char* copy = nullptr;
    if (!directoryNames.empty()) {
        copy = static_cast<char*>(malloc(directoryNames.size()));
        if (!copy) return 1;
        std::memcpy(copy, directoryNames.data(), directoryNames.size());
    }
    if (names)
        *names = copy;
    else
        free(copy);
    if (namesLength) *namesLength = directoryNames.size();
    return 0;
}

int LumeqDSMCC::Object::getMimeType(char** mimeType) {
    if (!mimeType) return 0;
    *mimeType = nullptr;
    if (path.empty()) return 0;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return 0;
    const char* extension = path.c_str() + dot + 1;
    if (strcasecmp(extension, "html") == 0 || strcasecmp(extension, "htm") == 0 ||
        strcasecmp(extension, "xhtml") == 0) {
        *mimeType = strdup(kHbbtvMimeType);
    }
    return 0;
}

}  // namespace VornaHbbTV
