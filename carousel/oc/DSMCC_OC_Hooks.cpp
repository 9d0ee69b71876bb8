// DSMCC_OC_Hooks.cpp - the hooks the data carousel calls on an object
// carousel: the DSI's service gateway, module info, removed and timed-out or
// refused modules, a DII received and a module completed (which mounts the
// carousel and, with downloadAll, tells when everything is in).
#include <cstring>

#include "carousel/dc/DSMCC_DII.h"
#include "carousel/dc/DSMCC_DSI.h"
#include "carousel/oc/DSMCC_OC.h"
#include "carousel/oc/DSMCC_OC_internal.h"

using dsmccoc::FromHook;
using dsmccoc::RemoveRequest;
using dsmccoc::RequestListLock;
using dsmccoc::WalkCompletedModule;

// The DSI's privateData is ServiceGatewayInfo (TR 101 202 table 4.15), which
// begins with the service gateway's IOR; nothing after it is read.
bool DSMCCOC_DSIInfoParser(void* hookContext, const uint8_t* privateData, uint32_t privateLength,
                           const uint8_t* /*previousData*/, uint32_t /*previousLength*/) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return false;
    // Parsed aside and taken only when it is this carousel's: a PID may carry
    // the DSIs of other carousels too.
    uint32_t timeout = 0;
    OBJECTADDRESS gateway;
    std::memset(&gateway, 0, sizeof(gateway));
    if (!IOR_ParseProfileBody(privateData, privateLength, nullptr, &gateway, &timeout))
        return false;
    const uint32_t carouselId = DSMCCDC_GetCarouselId(&h->dc);
    if (carouselId != DSMCCDC_ANY_CAROUSEL && carouselId != gateway.carouselId) return false;
    // A service gateway in a DII of another identification: the playout
    // rebuilt the carousel, and its new modules may carry the moduleIds and
    // the downloadId of the old ones, so no old entry may stay to take (or
    // refuse, being complete) their blocks. Every DII and module goes; the
    // removal restarts the requests from the new service gateway's DII, and
    // the carousel mounts again when its module completes.
    if (h->oc.gatewayKnown &&
        !DSMCC_SameIdentification(h->oc.srgAddress.transactionId, gateway.transactionId)) {
        DSMCCDC_RemoveAllDIIs(&h->dc);
        h->oc.srgDownloadId = 0;
        DSMCCOC_SetState(h, DSMCCOCDL_NODATA);
    }
    h->oc.srgAddress = gateway;
    h->oc.gatewayKnown = 1;
    DSMCCDC_RequestDII(&h->dc, h->oc.srgAddress.associationTag, h->oc.srgAddress.transactionId,
                       timeout);
    return true;
}

bool DSMCCOC_ModuleInfoParser(void* hookContext, const uint8_t* moduleInfo,
                              uint8_t moduleInfoLength, DSMCCDC_MODULE* module) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h || !module) return false;
    if (h->oc.downloadAll == 1) module->active = 1;
    return BIOP_ModuleInfo_Decode(moduleInfo, moduleInfoLength, &module->moduleTimeout,
                                  &module->blockTimeout, nullptr, &module->associationTag,
                                  &module->compressed, &module->originalSize, &module->crcPresent,
                                  &module->expectedCrc);
}

namespace {

// Every request is resolved again from the service gateway's DII on.
void RestartRequestsLocked(DSMCCOC_CAROUSEL* h) {
    for (DSMCCOC_REQUEST* r = h->oc.requestList; r; r = r->next) {
        r->state = DSMCCOCDL_OBJECT_WAITING;
        r->waitingForDii = 1;
        r->diiTransactionId = h->oc.srgAddress.transactionId & 0xFFFEu;
        r->pending = 1;
    }
}

}  // namespace

void DSMCCOC_RemoveModuleCallback(void* hookContext, uint16_t /*moduleId*/) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    RequestListLock lock(h);
    RestartRequestsLocked(h);
}

void DSMCCOC_DIICallback(void* hookContext, uint32_t transactionId, const uint8_t* diiBody,
                         uint16_t diiLength) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    if (DSMCC_SameIdentification(h->oc.srgAddress.transactionId, transactionId)) {
        h->oc.srgDownloadId = DSMCCDII_GetDownloadId(diiBody, diiLength);
        DSMCCOC_SetState(h, DSMCCOCDL_WAITFORSRGMODULE);
        // Started in either mode: its moduleTimeOut runs from now, so opens
        // waiting for the mount end should the module never complete.
        for (uint32_t i = 0; i < DSMCCDC_GetModuleCount(&h->dc); ++i) {
            const DSMCCDC_MODULE* m = DSMCCDC_GetModule(&h->dc, i);
            if (m->moduleId == h->oc.srgAddress.moduleId && !m->complete)
                DSMCCDC_StartModuleDownload(&h->dc, i);
        }
    }
    DSMCCOC_ProcessRequestsWaitingforDII(h, transactionId & 0xFFFEu);
}

namespace {

// The service gateway's module will not come (refused, or past its
// moduleTimeOut) while the carousel waits for it: the owner is told.
void FailServiceGatewayIfItIs(DSMCCOC_CAROUSEL* h, uint16_t moduleId) {
    if (moduleId == h->oc.srgAddress.moduleId && h->oc.ocState == DSMCCOCDL_WAITFORSRGMODULE)
        DSMCCOC_SetState(h, DSMCCOCDL_SRGFAILED);
}

void TellTimeoutLocked(DSMCCOC_CAROUSEL* h, uint16_t moduleId) {
    DSMCCOC_REQUEST* r = h->oc.requestList;
    while (r) {
        if (!(r->waitingForModule == 1 && r->moduleId == moduleId)) {
            r = r->next;
            continue;
        }
        r->state = DSMCCOCDL_OBJECT_TIMEOUT;
        if (h->oc.objectStateNotifyFunc) {
            r->inCallback = 1;
            h->oc.objectStateNotifyFunc(DSMCCDC_GetUserContext(&h->dc), r->userKey,
                                        DSMCCOCDL_OBJECT_TIMEOUT, nullptr, 0, 0);
            r->inCallback = 0;
        }
        DSMCCOC_REQUEST* next = r->next;
        if (r->cancelRequested) RemoveRequest(h, r);
        r = next;
    }
}

}  // namespace

// A request cancelled from inside its TIMEOUT callback is only marked while
// the callback runs (inCallback), and its record is given back after the walk
// has taken the link to the next request, so the walk never follows a record
// that went back to the pool.
void DSMCCOC_ModuleTimeout(void* hookContext, uint16_t moduleId) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    {
        RequestListLock lock(h);
        TellTimeoutLocked(h, moduleId);
    }
    FailServiceGatewayIfItIs(h, moduleId);
}

namespace {

void TellRefusedLocked(DSMCCOC_CAROUSEL* h, uint16_t moduleId) {
    DSMCCOC_REQUEST* r = h->oc.requestList;
    while (r) {
        if (!(r->waitingForModule == 1 && r->moduleId == moduleId)) {
            r = r->next;
            continue;
        }
        r->state = DSMCCOCDL_OBJECT_DOESNOTEXIST;
        if (h->oc.objectStateNotifyFunc) {
            r->inCallback = 1;
            h->oc.objectStateNotifyFunc(DSMCCDC_GetUserContext(&h->dc), r->userKey,
                                        DSMCCOCDL_OBJECT_DOESNOTEXIST, nullptr, 0, 0);
            r->inCallback = 0;
        }
        DSMCCOC_REQUEST* next = r->next;
        RemoveRequest(h, r);
        r = next;
    }
}

}  // namespace

// Like a time-out, but final: the module cannot be had within the budget,
// so each waiting request is told it does not exist and leaves the list (a
// later request for the object asks for the module again).
void DSMCCOC_ModuleRefused(void* hookContext, uint16_t moduleId) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    {
        RequestListLock lock(h);
        TellRefusedLocked(h, moduleId);
    }
    FailServiceGatewayIfItIs(h, moduleId);
}

void DSMCCOC_RetryServiceGateway(DSMCCOC_CAROUSEL* h) {
    if (!h || h->oc.ocState != DSMCCOCDL_SRGFAILED) return;
    bool complete = false;
    for (uint32_t i = 0; i < DSMCCDC_GetModuleCount(&h->dc); ++i) {
        const DSMCCDC_MODULE& m = *DSMCCDC_GetModule(&h->dc, i);
        if (m.moduleId != h->oc.srgAddress.moduleId || m.downloadId != h->oc.srgDownloadId)
            continue;
        if (m.complete) {
            complete = true;
        } else {
            DSMCCDC_StartModuleDownload(&h->dc, i);
        }
    }
    DSMCCOC_SetState(h, complete ? DSMCCOCDL_MOUNTED : DSMCCOCDL_WAITFORSRGMODULE);
}

// The first completion of the service gateway's module mounts the carousel;
// with downloadAll, every completion also checks whether all is in.
//
// Only the directories of the module that completed can ask for anything
// new: those of every other complete module made their DII requests (and
// started their subdirectories' modules) when that module completed, and the
// data of a complete module does not change until it completes again. So a
// completion walks its own module's directories, without following their
// subdirectories into other modules, and the work per completion is bounded
// by the module instead of by the whole carousel.
void DSMCCOC_ModuleCompleted(void* hookContext, uint32_t /*diiIndex*/, uint32_t downloadId,
                             uint16_t moduleId, uint32_t moduleIndex) {
    DSMCCOC_CAROUSEL* h = FromHook(hookContext);
    if (!h) return;
    // Before anything walks the new data.
    dsmccoc::BuildModuleIndex(h, moduleIndex);
    if (downloadId == h->oc.srgDownloadId && moduleId == h->oc.srgAddress.moduleId &&
        (h->oc.ocState == DSMCCOCDL_WAITFORSRGMODULE || h->oc.ocState == DSMCCOCDL_SRGFAILED)) {
        DSMCCOC_SetState(h, DSMCCOCDL_MOUNTED);
    }
    if (h->oc.downloadAll == 1) {
        bool missing = !DSMCCDC_AllDIIsReceived(&h->dc);
        // Looked for from the module after this one on: a cycle sends its
        // modules in table order, so the next incomplete one is usually the
        // next entry.
        const uint32_t count = DSMCCDC_GetModuleCount(&h->dc);
        for (uint32_t step = 1; step <= count && !missing; ++step) {
            if (!DSMCCDC_GetModule(&h->dc, (moduleIndex + step) % count)->complete) missing = true;
        }
        const bool following = WalkCompletedModule(h, moduleIndex);
        // Told once per arrival at the state, not at every later completion
        // (a module fetched again for a fresh read completes again).
        if (!missing && !following && h->oc.ocState != DSMCCOCDL_MOUNTED_DOWNLOADED)
            DSMCCOC_SetState(h, DSMCCOCDL_MOUNTED_DOWNLOADED);
    }
    DSMCCOC_ProcessRequestsWaitingforModule(h, moduleIndex);
}
