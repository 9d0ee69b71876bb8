// DSMCC_DC_Log.h - the library's messages: one process-wide sink that the
// host sets with a level (nothing is written while it has none). Every
// layer above writes through it; nothing of the library writes to stdout or
// stderr itself.
#ifndef DSMCC_DC_LOG_H
#define DSMCC_DC_LOG_H

#include <cstdint>

// Levels, most severe first; a sink set for level n gets 1..n.
enum {
    DSMCCDC_LOG_ERROR = 1,
    DSMCCDC_LOG_WARNING = 2,
    DSMCCDC_LOG_INFO = 3,
    DSMCCDC_LOG_DEBUG = 4,
};

typedef void (*DSMCCDC_LOG_FUNC)(void* context, int level, const char* message);

// Sets the sink (null: none) and the most detailed level it gets.
void DSMCCDC_SetLogSink(DSMCCDC_LOG_FUNC func, void* context, int level);
// Whether a message of this level would reach a sink.
bool DSMCCDC_LogEnabled(int level);
// Formats the message (at most 511 bytes; longer ones are cut) and hands it
// to the sink. Bytes below 0x20 and 0x7F become '?' (a message may quote
// names and paths of the broadcast); a final line end is dropped. No
// allocation.
void DSMCCDC_Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A DSMCCDC_DEBUG_PRINT_FUNC writing at DSMCCDC_LOG_DEBUG: the default debug
// output of every carousel handle.
int DSMCCDC_LogDebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // DSMCC_DC_LOG_H
