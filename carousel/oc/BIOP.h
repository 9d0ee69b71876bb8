// BIOP.h - stateless parsers of BIOP messages, IORs and BIOP::ModuleInfo
// (ISO/IEC 13818-6 clause 11, as profiled by ETSI TR 101 202 clause 4.7).
// They work in place on module data, allocate nothing and never read a byte
// outside the count they are given; failure is false, 0, null or
// IOR_NO_LENGTH.
#ifndef DSMCC_BIOP_H
#define DSMCC_BIOP_H

#include <cstdint>

#include "common/biop_kinds.h"

#define TAG_BIOP 0x49534F06u
#define TAG_LITE_OPTIONS 0x49534F05u

// Tap uses (TR 101 202 table 4.3).
#define STR_NPT_USE 0x000B
#define STR_STATUS_AND_EVENT_USE 0x000C
#define STR_EVENT_USE 0x000D
#define STR_STATUS_USE 0x000E
#define BIOP_DELIVERY_PARA_USE 0x0016
#define BIOP_ES_USE 0x0018
#define BIOP_PROGRAM_USE 0x0019

// "BIOP" 0x01 0x00 0x00 0x00: magic, version 1.0, big-endian, message_type 0.
extern const uint8_t BIOPHeader[8];

// What an IOR is reduced to.
typedef struct OBJECTADDRESS {
    uint32_t carouselId;
    uint8_t external;  // 1: from a Lite Options profile (another carousel)
    uint16_t associationTag;
    uint32_t transactionId;
    uint16_t moduleId;
    uint32_t objectKeyLength;
    uint32_t objectKey;  // key bytes folded value*256+byte; last four of a longer key
    uint16_t transportStreamId;
    uint16_t originalNetworkId;
    uint16_t serviceId;
} OBJECTADDRESS;

// What IOR_GetLength answers for an IOR whose length cannot be found.
constexpr int32_t IOR_NO_LENGTH = -1;

int32_t IOR_GetLength(const uint8_t* ior, uint32_t length);
bool IOR_ParseProfileBody(const uint8_t* ior, uint32_t length, uint32_t* typeIdOut,
                          OBJECTADDRESS* address, uint32_t* timeoutOut);
bool BIOP_ModuleInfo_Decode(const uint8_t* moduleInfo, uint32_t length, uint32_t* moduleTimeOut,
                            uint32_t* blockTimeOut, uint32_t* minBlockTime,
                            uint16_t* associationTag, uint8_t* compressed, uint32_t* originalSize,
                            uint8_t* crcPresent, uint32_t* crc);
uint32_t BIOP_GetBlockLen(const uint8_t* message, uint32_t length);
uint32_t BIOP_GetObjectKind(const uint8_t* message, uint32_t length);
uint32_t BIOP_GetObjectKey(const uint8_t* message, uint32_t length);
uint32_t BIOP_VerifyChainAndCountObjects(const uint8_t* chain, uint32_t length);
const uint8_t* FindBIOPFromKey(const uint8_t* chain, uint32_t length, const OBJECTADDRESS* key);
// Every message of a module's chain in order, as FindBIOPFromKey looks at
// them (the walk ends where a message does not fit its chain): the message
// and its 12 + message_size bytes, whether its objectKey fits, and the
// objectKey's length and value folded as an OBJECTADDRESS holds it.
typedef void (*BIOP_CHAIN_VISIT)(void* context, const uint8_t* message, uint32_t messageLength,
                                 bool hasKey, uint8_t objectKeyLength, uint32_t objectKey);
void BIOP_VisitChain(const uint8_t* chain, uint32_t length, BIOP_CHAIN_VISIT visit, void* context);
const uint8_t* FindBIOPFromObjKind(const uint8_t* chain, uint32_t length, uint32_t kind);
bool BIOP_GetServiceContextListEntry(const uint8_t* message, uint32_t index,
                                     const uint8_t** entryOut);
const char* BIOP_GetTapName(uint16_t use);

// --- one message in its parts ------------------------------------------------

// One BIOP message split into its parts (ISO/IEC 13818-6 table 11-1..11-5 as
// TR 101 202 clause 4.7.3 lays them out). Every pointer lies inside the
// message, every length was checked against the scope that holds it.
typedef struct BIOPMESSAGE {
    const uint8_t* message;  // first byte of the header
    uint32_t messageLength;  // 12 + message_size
    uint8_t objectKeyLength;
    const uint8_t* objectKey;
    uint32_t objectKindLength;
    const uint8_t* objectKind;
    uint16_t objectInfoLength;
    const uint8_t* objectInfo;
    uint8_t serviceContextCount;
    const uint8_t* serviceContextList;  // the N entries, serviceContextListLength bytes
    uint32_t serviceContextListLength;
    uint32_t messageBodyLength;
    const uint8_t* messageBody;  // messageBodyLength bytes after messageBody_length
} BIOPMESSAGE;

// True when the first `length` bytes start with a whole BIOP message
// (BIOPHeader, 12 + message_size <= length) whose key, kind, objectInfo,
// service context list and message body all lie inside it; false otherwise
// (out is then undefined).
bool BIOP_SplitMessage(const uint8_t* message, uint32_t length, BIOPMESSAGE* out);

#endif  // DSMCC_BIOP_H
