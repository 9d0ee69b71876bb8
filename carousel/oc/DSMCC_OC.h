// DSMCC_OC.h - the object-carousel layer over a data carousel: service
// gateway, download states, object requests and their resolution through the
// BIOP directories (ISO/IEC 13818-6 clause 11, ETSI TR 101 202).
//
// This header holds what the owner of a carousel calls; the layer's records
// and its other functions are in DSMCC_OC_internal.h.
#ifndef DSMCC_DSMCC_OC_H
#define DSMCC_DSMCC_OC_H

#include <cstdint>

#include "carousel/dc/DSMCC_DC.h"

typedef enum {
    DSMCCOCDL_NODATA = 0,
    DSMCCOCDL_WAITFORDSI = 1,
    DSMCCOCDL_WAITFORSRGDII = 2,
    DSMCCOCDL_WAITFORSRGMODULE = 3,
    DSMCCOCDL_MOUNTED = 4,
    DSMCCOCDL_MOUNTED_DOWNLOADED = 5,
    DSMCCOCDL_DSILOST = 6,
    DSMCCOCDL_DSIUNREACHABLE = 7,
    // The service gateway's module was refused by the memory budget or
    // passed its moduleTimeOut: opens waiting for the mount are ended. The
    // carousel mounts when that module completes after all, or after
    // DSMCCOC_RetryServiceGateway asked for it again.
    DSMCCOCDL_SRGFAILED = 8
} DSMCCOCDL_STATE;

typedef enum {
    DSMCCOCDL_OBJECT_WAITING = 0,
    DSMCCOCDL_OBJECT_ACQUIRED = 1,
    DSMCCOCDL_OBJECT_ACQUIRED_AUTHREQ = 2,
    DSMCCOCDL_OBJECT_ACQUIRED_AUTHFAIL = 3,
    DSMCCOCDL_OBJECT_TIMEOUT = 4,
    DSMCCOCDL_OBJECT_DOESNOTEXIST = 5,
    DSMCCOCDL_OBJECT_EXTERNAL = 6
} DSMCCOCDL_OBJSTATE;

typedef void (*DSMCCOC_STATE_NOTIFY_FUNC)(void* userContext, DSMCCOCDL_STATE state);
typedef void (*DSMCCOC_OBJECT_STATE_NOTIFY_FUNC)(void* userContext, void* userKey,
                                                 DSMCCOCDL_OBJSTATE state,
                                                 const unsigned char* data, unsigned long length,
                                                 unsigned long kind);

// The owner's request-list lock: lock and unlock, with the context given to
// DSMCCOC_SetRequestListLock.
typedef void (*DSMCCOC_LOCK_FUNC)(void* lockContext);

// The carousel handle: one record, the data-carousel part first, so that a
// pointer to it is at the same time the data-carousel handle
// (DSMCCOC_GetDataCarouselHandle). Its layout is the layer's own.
typedef struct DSMCCOC_CAROUSEL DSMCCOC_CAROUSEL;

// --- owner interface -------------------------------------------------------
DSMCCOC_CAROUSEL* DSMCCOC_StartDownload(uint32_t carouselId, uint32_t downloadAll,
                                        DSMCCDC_ALLOC_FUNC allocFunc, DSMCCDC_FREE_FUNC freeFunc);
void DSMCCOC_SetCallbacks(DSMCCOC_CAROUSEL* handle, void* userContext,
                          DSMCCOC_STATE_NOTIFY_FUNC stateNotifyFunc,
                          DSMCCDC_STREAM_REQUEST_FUNC streamRequestFunc,
                          DSMCCOC_OBJECT_STATE_NOTIFY_FUNC objectStateNotifyFunc,
                          DSMCCDC_CLOCK_TICK_FUNC clockTickFunc);
// The lock the layer takes around every use of the handle's request list;
// objectStateNotifyFunc runs with it held. Several handles may share one lock.
void DSMCCOC_SetRequestListLock(DSMCCOC_CAROUSEL* handle, void* lockContext,
                                DSMCCOC_LOCK_FUNC lockFunc, DSMCCOC_LOCK_FUNC unlockFunc);
void DSMCCOC_StopDownload(DSMCCOC_CAROUSEL* handle);
// In DSMCCOCDL_SRGFAILED: mounts at once when the service gateway's module
// completed meanwhile, and otherwise asks for it again (the budget is tried
// again, a new deadline runs) and goes back to DSMCCOCDL_WAITFORSRGMODULE.
// Nothing in any other state.
void DSMCCOC_RetryServiceGateway(DSMCCOC_CAROUSEL* handle);
DSMCCDC_HANDLE* DSMCCOC_GetDataCarouselHandle(DSMCCOC_CAROUSEL* handle);

// --- requests --------------------------------------------------------------
// Inside an ACQUIRED report of objectStateNotifyFunc: the object's BIOP
// message (valid until the report returns) and the id of its module, as the
// request's walk found them, so the requester reads its location, listing or
// events without walking the path again. Null outside such a report.
const uint8_t* DSMCCOC_ReportedObject(const DSMCCOC_CAROUSEL* handle, uint16_t* moduleId);
// True when the request has been made (whatever its outcome), false for a
// null handle, a path longer than 255 characters, or when no request record
// can be had.
bool DSMCCOC_RequestObject(DSMCCOC_CAROUSEL* handle, const char* path, void* userKey,
                           uint32_t allowCached);
void DSMCCOC_CancelObjectRequest(DSMCCOC_CAROUSEL* handle, const char* path, void* userKey);
// With release on, a complete module is given back (DSMCCDC_ReleaseModuleData)
// once every file in it has been delivered by an ACQUIRED report since it
// completed, when it holds nothing but files: for an owner that takes each
// file once and keeps its own copy. A request for one of its files later
// fetches the module again. Off when the handle starts.
void DSMCCOC_SetReleaseReadFiles(DSMCCOC_CAROUSEL* handle, bool release);

#endif  // DSMCC_DSMCC_OC_H
