// DSMCC_OC_Filesystem.h - a path-based view of what one mounted carousel has
// already downloaded: availability, directory listings, external objects and
// stream / stream-event messages. Works on one current carousel, a
// process-wide setting that callers set under the lock that serialises the
// carousel stack, immediately before each use.
#ifndef DSMCC_DSMCC_OC_FILESYSTEM_H
#define DSMCC_DSMCC_OC_FILESYSTEM_H

#include <cstdint>

#include "carousel/oc/DSMCC_OC.h"

typedef struct STREAMEVENTINFO {
    char eventName[20];  // at most 19 characters and a terminating zero
    uint16_t eventId;
} STREAMEVENTINFO;

typedef struct FileList {
    char* filename;
    struct FileList* next;
} FileList;

// "name" arguments skip their first five characters ("DSM:/" of "DSM://path").
void DSMCC_OC_Filesystem_SetCarousel(DSMCCOC_CAROUSEL* handle);
void DSMCC_OC_Filesystem_SetDebugPrintFunc(DSMCCDC_DEBUG_PRINT_FUNC func);
int DSMCC_OC_Filesystem_IsObjectAvailable(const char* path);
char* DSMCC_OC_Filesystem_GetDirectoryListing(const char* path);  // free() it
// The binding names of the directory at path ("" the service gateway), each
// followed by its zero byte, in binding order: *names gets *length bytes
// (free() them), null and 0 for an empty directory. 1; 0 (null and 0) when
// the directory is not at hand or its names cannot be copied for want of
// memory.
int DSMCC_OC_Filesystem_GetDirectoryNames(const char* path, char** names, uint32_t* length);
// Where the file, directory or stream object at path ("" the service gateway)
// lies: the moduleId and the objectKey of its BIOP message (objectKey points
// into module data). 1 when its message is at hand; 0 otherwise.
int DSMCC_OC_Filesystem_GetObjectLocation(const char* path, uint16_t* moduleId,
                                          const uint8_t** objectKey, uint8_t* objectKeyLength);
int DSMCC_OC_Filesystem_GetExternalObjectAddress(const char* name, uint32_t* carouselId,
                                                 uint16_t* originalNetworkId,
                                                 uint16_t* transportStreamId, uint16_t* serviceId);
int DSMCC_OC_Filesystem_ProcessStreamMsg(const char* name, uint16_t* programTag);
int DSMCC_OC_Filesystem_ProcessStreamEventMsg(const char* name, uint16_t* programTag,
                                              uint16_t* eventTag, STREAMEVENTINFO* events,
                                              uint32_t* capacity);
// The same, from the object's BIOP message itself (a requester is handed it
// with its report, DSMCCOC_ReportedObject): no path is walked and no current
// carousel is needed. The message's own message_size bounds every read.
int DSMCC_OC_Filesystem_MessageKey(const uint8_t* message, const uint8_t** objectKey,
                                   uint8_t* objectKeyLength);
// As GetDirectoryNames: 1 with the names (null for none), 0 without
// memory for them or without a directory message.
int DSMCC_OC_Filesystem_NamesOfMessage(const uint8_t* directoryMessage, char** names,
                                       uint32_t* length);
// The ","-joined listing of names as NamesOfMessage gives them (free() it);
// null for none.
char* DSMCC_OC_Filesystem_ListingOfNames(const char* names, uint32_t length);
int DSMCC_OC_Filesystem_StreamEventOfMessage(const uint8_t* message, uint16_t* programTag,
                                             uint16_t* eventTag, STREAMEVENTINFO* events,
                                             uint32_t* capacity);
void DSMCC_OC_Filesystem_SubscribeToEventStream(uint16_t associationTag);
void DSMCC_OC_Filesystem_UnsubscribeFromEventStream(uint16_t associationTag);
int DSMCC_OC_Filesystem_RequestFile(const char* path, void* userKey, uint32_t allowCached);
void DSMCC_OC_Filesystem_CancelObjectRequest(const char* path, void* userKey);

// Internal to the view (declared for its tests).
const uint8_t* FindObjectInDir(const OBJECTADDRESS* directory, const char* path,
                               OBJECTADDRESS* addressOut);
FileList* GetDirectoryListing(const OBJECTADDRESS* directory);
void FileList_Insert(FileList** list, const char* name);
char* FileList_CommaSeparatedList(const FileList* list);
char* FileList_ZeroSeparatedList(const FileList* list, uint32_t* length);
void FileList_Clear(FileList* list);
void FileList_Print(const FileList* list);

#endif  // DSMCC_DSMCC_OC_FILESYSTEM_H
