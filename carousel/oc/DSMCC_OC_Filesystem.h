// DSMCC_OC_Filesystem.h - a path-based view of what one mounted carousel has
// already downloaded: directory listings, object locations and stream-event
// messages. Works on one current carousel, a process-wide setting that
// callers set under the lock that serialises the carousel stack, immediately
// before each use.
#ifndef DSMCC_DSMCC_OC_FILESYSTEM_H
#define DSMCC_DSMCC_OC_FILESYSTEM_H

#include <cstdint>

#include "carousel/oc/DSMCC_OC.h"

typedef struct STREAMEVENTINFO {
    char eventName[20];  // at most 19 characters and a terminating zero
    uint16_t eventId;
} STREAMEVENTINFO;

// "name" arguments skip their first five characters ("DSM:/" of "DSM://path").
void DSMCC_OC_Filesystem_SetCarousel(DSMCCOC_CAROUSEL* handle);
char* DSMCC_OC_Filesystem_GetDirectoryListing(const char* path);  // free() it
// The binding names of the directory at path ("" the service gateway), each
// followed by its zero byte, in binding order: *names gets *length bytes
// (free() them), null and 0 for an empty directory. True; false (null and 0)
// when the directory is not at hand or its names cannot be copied for want
// of memory.
bool DSMCC_OC_Filesystem_GetDirectoryNames(const char* path, char** names, uint32_t* length);
// Where the file, directory or stream object at path ("" the service gateway)
// lies: the moduleId and the objectKey of its BIOP message (objectKey points
// into module data). True when its message is at hand.
bool DSMCC_OC_Filesystem_GetObjectLocation(const char* path, uint16_t* moduleId,
                                           const uint8_t** objectKey, uint8_t* objectKeyLength);
// True with programTag, eventTag (each written only when the message has a
// tap of that use) and up to *capacity events (*capacity gets the number
// filled; 0 for a stream object with a BIOP_PROGRAM_USE tap).
bool DSMCC_OC_Filesystem_ProcessStreamEventMsg(const char* name, uint16_t* programTag,
                                               uint16_t* eventTag, STREAMEVENTINFO* events,
                                               uint32_t* capacity);
// The same, from the object's BIOP message itself (a requester is handed it
// with its report, DSMCCOC_ReportedObject): no path is walked and no current
// carousel is needed. The message's own message_size bounds every read.
bool DSMCC_OC_Filesystem_MessageKey(const uint8_t* message, const uint8_t** objectKey,
                                    uint8_t* objectKeyLength);
// As GetDirectoryNames: true with the names (null for none), false without
// memory for them or without a directory message.
bool DSMCC_OC_Filesystem_NamesOfMessage(const uint8_t* directoryMessage, char** names,
                                        uint32_t* length);
// The ","-joined listing of names as NamesOfMessage gives them (free() it);
// null for none.
char* DSMCC_OC_Filesystem_ListingOfNames(const char* names, uint32_t length);
bool DSMCC_OC_Filesystem_StreamEventOfMessage(const uint8_t* message, uint16_t* programTag,
                                              uint16_t* eventTag, STREAMEVENTINFO* events,
                                              uint32_t* capacity);

#endif  // DSMCC_DSMCC_OC_FILESYSTEM_H
