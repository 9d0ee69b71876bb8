// state_texts.cpp - the texts the manager logs for the download states of a
// carousel and the states of an object request.
#include "manager/state_texts.h"

#include "carousel/oc/DSMCC_OC.h"

namespace VornaHbbTV {

// Picks the log text by a plain switch and touches no shared state. The result is a string
// literal, so the caller must not free it and may keep the pointer. state_change_notify logs it
// after storing the state and before it acts on the open objects.
const char* describeCarouselState(unsigned long state) {
    switch (state) {
        case DSMCCOCDL_WAITFORDSI:
            return "DSMCCOCDL_WAITFORDSI: Waiting for the downloadInitiate message.";
        case DSMCCOCDL_WAITFORSRGDII:
            return "DSMCCOCDL_WAITFORSRGDII: Waiting for the DII that contains the SRG module.";
        case DSMCCOCDL_WAITFORSRGMODULE:
            return "DSMCCOCDL_WAITFORSRGMODULE: Waiting for the module containing the SRG.";
        case DSMCCOCDL_MOUNTED:
            return "DSMCCOCDL_MOUNTED: Content from the carousel can be accessed now. The SRG "
                   "(root "
                   "directory) has been downloaded.";
        // Handled like DSMCCOCDL_MOUNTED by state_change_notify: either report calls
        // requestOpenObjects(), so only the text tells them apart in the log.
        case DSMCCOCDL_MOUNTED_DOWNLOADED:
            return "DSMCCOCDL_MOUNTED_DOWNLOADED: All modules referenced.";
        case DSMCCOCDL_DSILOST:
            return "DSMCCOCDL_DSILOST: Error state: DSI updated but not not stored.";
        case DSMCCOCDL_DSIUNREACHABLE:
            return "DSMCCOCDL_DSIUNREACHABLE: Error state: DSI not on boot pid.";
        // Shares its return with default, so this function, unlike describeObjectState, never
        // gives null.
        case DSMCCOCDL_NODATA:
        default:
            return "DSMCCOCDL_NODATA: No section arrived yet.";
    }
}

// object_state_notify calls this only for reports it acts on: one for an unknown key, or for an
// object already answered, returns before the log.
const char* describeObjectState(unsigned long state) {
    switch (state) {
        case DSMCCOCDL_OBJECT_WAITING:
            return "DSMCCOCDL_OBJECT_WAITING: The DSMCC is still waiting for the data/file to show "
                   "up. This is an internal state that is not used for the callback.";
        case DSMCCOCDL_OBJECT_ACQUIRED_AUTHREQ:
            return "DSMCCOCDL_OBJECT_ACQUIRED_AUTHREQ: Same as DSMCCOCDL_OBJECT_ACQUIRED but the "
                   "file "
                   "must be authenticated first.";
        case DSMCCOCDL_OBJECT_ACQUIRED_AUTHFAIL:
            return "DSMCCOCDL_OBJECT_ACQUIRED_AUTHFAIL: Authentication for the file failed, the "
                   "file "
                   "may not be loaded (will be treated as if it does not exist).";
        case DSMCCOCDL_OBJECT_TIMEOUT:
            return "DSMCCOCDL_OBJECT_TIMEOUT: The data/file is referenced in the carousel, but a "
                   "timeout occurred before the data arrived.";
        case DSMCCOCDL_OBJECT_DOESNOTEXIST:
            return "DSMCCOCDL_OBJECT_DOESNOTEXIST: The data/file does not exist in the currently "
                   "mounted carousel.";
        // Ends an open the same way as DSMCCOCDL_OBJECT_DOESNOTEXIST, through
        // handleDoesNotExist(); this separate text keeps the real cause visible in the log.
        case DSMCCOCDL_OBJECT_EXTERNAL:
            return "DSMCCOCDL_OBJECT_EXTERNAL: The data/file is transmitted on another carousel.";
        // Null means no text: EmptyEntry's operator<< skips it and logs nothing. Other callers
        // must test for null before using the result.
        default:
            return nullptr;
    }
}

}  // namespace VornaHbbTV
