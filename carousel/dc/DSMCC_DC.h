// DSMCC_DC.h - the data-carousel layer: one handle record per carousel,
// section intake, DSI/DII processing and module acquisition from DDB blocks
// (ISO/IEC 13818-6 chapter 7, ETSI EN 301 192 clause 8).
//
// Procedural code: all tables are fixed arrays inside the handle, all memory
// comes from the handle's two allocation functions, and the layer reports to
// its owner only through the callbacks and hooks stored in the handle. No
// locks, no threads: the owner serialises every call on a handle.
#ifndef DSMCC_DSMCC_DC_H
#define DSMCC_DSMCC_DC_H

#include <cstddef>
#include <cstdint>

#define DSMCCDC_MAX_DII 256
#define DSMCCDC_MAX_MODULES 8192
#define DSMCCDC_NO_MODULE 0xFFFFFFFFu
#define DSMCCDC_NO_CLOCK_DEADLINE 0xBAADF00Du

// DSM-CC message ids (ISO/IEC 13818-6 table 7-4).
#define DSMCC_MSG_DII 0x1002
#define DSMCC_MSG_DDB 0x1003
#define DSMCC_MSG_DSI 0x1006

typedef enum {
    DSMCCDCDL_NODATA = 0,
    DSMCCDCDL_WAITFORDSI = 1,
    DSMCCDCDL_WAITFORDII = 2,
    DSMCCDCDL_WAITFORMODULES = 3,
    DSMCCDCDL_COMPLETE = 4
} DSMCCDCDL_STATE;

struct DSMCCDC_MODULE;

typedef void* (*DSMCCDC_ALLOC_FUNC)(size_t size);
typedef void (*DSMCCDC_FREE_FUNC)(void* p);
typedef int (*DSMCCDC_STREAM_REQUEST_FUNC)(void* userContext, uint16_t associationTag);
typedef uint32_t (*DSMCCDC_CLOCK_TICK_FUNC)(void);
typedef void (*DSMCCDC_STATE_CHANGE_FUNC)(void* userContext, uint32_t state);
typedef int (*DSMCCDC_DEBUG_PRINT_FUNC)(const char* format, ...);

// Hooks: the first argument is the handle's hookContext.
typedef int (*DSMCCDC_DSI_INFO_PARSER)(void* hookContext, const uint8_t* privateData,
                                       uint32_t privateLength, const uint8_t* previousData,
                                       uint32_t previousLength);
typedef int (*DSMCCDC_MODULE_INFO_PARSER)(void* hookContext, const uint8_t* moduleInfo,
                                          uint8_t moduleInfoLength, DSMCCDC_MODULE* module);
typedef void (*DSMCCDC_REMOVE_MODULE_CALLBACK)(void* hookContext, uint16_t moduleId);
typedef void (*DSMCCDC_DII_CALLBACK)(void* hookContext, uint32_t transactionId,
                                     const uint8_t* diiBody, uint16_t diiLength);
typedef void (*DSMCCDC_MODULE_TIMEOUT_CALLBACK)(void* hookContext, uint16_t moduleId);
typedef void (*DSMCCDC_MODULE_COMPLETED_CALLBACK)(void* hookContext, uint32_t diiIndex,
                                                  uint32_t downloadId, uint16_t moduleId,
                                                  uint32_t moduleIndex);

// One requested DII.
typedef struct DSMCCDC_DII {
    uint32_t transactionId;   // asked for; after reception the stored DII's
    uint16_t associationTag;  // stream that carries the DII (0: requested by this layer)
    uint8_t* section;         // owned copy of the last DII section, or null
    uint32_t sectionLength;
    uint16_t blockSize;  // blockSize of the DII
    uint32_t deadline;   // tick until which the DII is awaited (recorded only)
} DSMCCDC_DII;

// One module with its acquisition state and, once complete, its data.
typedef struct DSMCCDC_MODULE {
    uint32_t diiIndex;
    uint8_t active;
    uint32_t downloadId;
    uint16_t moduleId;
    uint32_t moduleSize;  // as transmitted (compressed size when compressed)
    uint8_t moduleVersion;
    uint16_t associationTag;
    uint8_t compressed;
    uint32_t originalSize;
    uint8_t crcPresent;
    uint32_t expectedCrc;
    uint32_t computedCrc;
    uint32_t moduleTimeout;  // microseconds
    uint32_t deadline;       // tick; 0 none
    uint32_t blockTimeout;   // microseconds
    uint8_t complete;
    uint32_t completionTick;
    uint16_t nextBlockNumber;
    uint16_t sequenceBlockNumber;
    uint32_t bytesReceived;
    uint8_t* assemblyBuffer;  // owned, moduleSize bytes
    uint8_t inlineBlockMap[8];
    uint8_t* blockMap;  // inlineBlockMap of this entry, or owned
    uint32_t blockMapSize;
    uint8_t* data;  // owned, dataSize bytes
    uint32_t dataSize;
    uint8_t dataVersion;
} DSMCCDC_MODULE;

// The data-carousel part of the carousel handle.
typedef struct DSMCCDC_HANDLE {
    uint32_t state;  // DSMCCDCDL_STATE
    uint8_t allowOneLayer;
    uint32_t carouselId;  // 0xFFFFFFFF accepts any
    uint32_t dsiTransactionId;
    uint8_t* dsiSection;
    uint32_t dsiSectionLength;
    DSMCCDC_DII diiTable[DSMCCDC_MAX_DII];
    uint32_t diiCount;
    DSMCCDC_MODULE moduleTable[DSMCCDC_MAX_MODULES];
    uint32_t moduleCount;
    DSMCCDC_STREAM_REQUEST_FUNC streamRequestFunc;
    DSMCCDC_ALLOC_FUNC allocFunc;
    DSMCCDC_FREE_FUNC freeFunc;
    void* userContext;
    DSMCCDC_CLOCK_TICK_FUNC clockTickFunc;
    DSMCCDC_STATE_CHANGE_FUNC stateChangeFunc;
    void* hookContext;
    DSMCCDC_DSI_INFO_PARSER dsiInfoParser;
    DSMCCDC_MODULE_INFO_PARSER moduleInfoParser;
    DSMCCDC_REMOVE_MODULE_CALLBACK removeModuleCallback;
    DSMCCDC_DII_CALLBACK diiCallback;
    DSMCCDC_MODULE_TIMEOUT_CALLBACK moduleTimeoutCallback;
    DSMCCDC_MODULE_COMPLETED_CALLBACK moduleCompletedCallback;
    uint32_t ddbSectionCount;
    uint32_t moduleCrcErrorCount;
    uint32_t blockSequenceErrorCount;
    DSMCCDC_DEBUG_PRINT_FUNC debugPrintFunc;
} DSMCCDC_HANDLE;

// --- handle and section intake ---------------------------------------------
DSMCCDC_HANDLE* DSMCCDC_StartDownload(uint32_t carouselId, DSMCCDC_ALLOC_FUNC allocFunc,
                                      DSMCCDC_FREE_FUNC freeFunc);
void DSMCCDC_StartDownload2(DSMCCDC_HANDLE* handle, uint32_t carouselId,
                            DSMCCDC_ALLOC_FUNC allocFunc, DSMCCDC_FREE_FUNC freeFunc);
void DSMCCDC_StopDownload(DSMCCDC_HANDLE* handle);
void DSMCCDC_StopDownload2(DSMCCDC_HANDLE* handle);
void DSMCCDC_SetState(DSMCCDC_HANDLE* handle, uint32_t state);
void DSMCCDC_SetCallbacks(DSMCCDC_HANDLE* handle, void* userContext,
                          DSMCCDC_STATE_CHANGE_FUNC stateChangeFunc,
                          DSMCCDC_STREAM_REQUEST_FUNC streamRequestFunc,
                          DSMCCDC_CLOCK_TICK_FUNC clockTickFunc);
void DSMCCDC_SetDebugPrintFunc(DSMCCDC_HANDLE* handle, DSMCCDC_DEBUG_PRINT_FUNC func);
int DSMCCDC_DummyDebugFunc(const char* format, ...);
void DSMCCDC_DropSection(DSMCCDC_HANDLE* handle, const uint8_t* section, uint16_t length);

// --- DSI and DII processing ------------------------------------------------
void DSMCCDC_ProcessDSI(DSMCCDC_HANDLE* handle, const uint8_t* previousSection,
                        uint32_t previousLength);
int DSMCCDC_DSIInfoParser(void* hookContext, const uint8_t* groups, uint32_t groupsLength,
                          const uint8_t* previousGroups, uint32_t previousGroupsLength);
int DSMCCDC_RequestDII(DSMCCDC_HANDLE* handle, uint16_t associationTag, uint32_t transactionId,
                       uint32_t timeout);
int DSMCCDC_RemoveDII(DSMCCDC_HANDLE* handle, uint16_t associationTag, uint32_t transactionId);
void DSMCCDC_ProcessDII(DSMCCDC_HANDLE* handle, uint32_t transactionId, const uint8_t* body,
                        uint16_t bodyLength, const uint8_t* section, uint16_t sectionLength);
void DSMCCDC_ProcessDIIUpdate(DSMCCDC_HANDLE* handle, uint32_t diiIndex,
                              const uint8_t* previousBody, uint16_t previousLength,
                              const uint8_t* body, uint16_t bodyLength);
void DSMCCDC_AddModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex, const uint8_t* body,
                        uint16_t bodyLength);
int DSMCCDC_AddModule(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t position,
                      const uint8_t* body, uint16_t bodyLength);
int DSMCCDC_ModuleInfoParser(void* hookContext, const uint8_t* moduleInfo, uint8_t moduleInfoLength,
                             DSMCCDC_MODULE* module);
void DSMCCDC_RemoveModuleByIndex(DSMCCDC_HANDLE* handle, uint32_t index);
void DSMCCDC_RemoveModule(DSMCCDC_HANDLE* handle, uint32_t diiIndex, uint16_t moduleId);
void DSMCCDC_RemoveModules(DSMCCDC_HANDLE* handle, uint32_t diiIndex);

// --- module acquisition ----------------------------------------------------
void DSMCCDC_ProcessDDB(DSMCCDC_HANDLE* handle, uint32_t downloadId, const uint8_t* body,
                        uint16_t bodyLength);
void DSMCCDC_ProcessValidNextBlock(DSMCCDC_HANDLE* handle, uint16_t blockNumber,
                                   uint32_t moduleIndex, const uint8_t* blockData,
                                   uint16_t blockLength);
uint32_t DSMCCDC_FindModuleIndex(DSMCCDC_HANDLE* handle, uint16_t associationTag,
                                 uint16_t moduleId);
void DSMCCDC_StartModuleDownload(DSMCCDC_HANDLE* handle, uint32_t moduleIndex);
uint32_t DSMCCDC_GetTimeout(DSMCCDC_HANDLE* handle, uint32_t timeout);
void DSMCCDC_CheckTimeouts(DSMCCDC_HANDLE* handle);
void DSMCCDC_SetDDBBit(DSMCCDC_MODULE* module, uint32_t blockNumber);
int DSMCCDC_GetDDBBit(const DSMCCDC_MODULE* module, uint32_t blockNumber);
void DSMCCDC_DumpModuleList(DSMCCDC_HANDLE* handle);

#endif  // DSMCC_DSMCC_DC_H
