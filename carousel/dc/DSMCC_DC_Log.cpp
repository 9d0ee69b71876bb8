// DSMCC_DC_Log.cpp - the process-wide message sink.
#include "carousel/dc/DSMCC_DC_Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<DSMCCDC_LOG_FUNC> sinkFunc{nullptr};
std::atomic<void*> sinkContext{nullptr};
// Zero means off: levels start at 1, so nothing passes until a sink is set.
std::atomic<int> sinkLevel{0};

void Deliver(int level, const char* format, va_list arguments) {
    char message[512];
    const int n = std::vsnprintf(message, sizeof message, format, arguments);
    if (n < 0) return;
    // vsnprintf returns the untruncated length: 600 becomes 511, leaving room for the terminator,
    // while 20 stays 20.
    size_t length =
        static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n) : sizeof message - 1;
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) --length;
    message[length] = 0;
    // Runs after the trim, so "a\nb\n" gives "a?b" with no trailing '?'.
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, or bytes from 0x80 up would be negative where char is signed and be replaced
        // too.
        const auto c = static_cast<unsigned char>(message[i]);
        if (c < 0x20 || c == 0x7F) message[i] = '?';
    }
    // Loaded once, so the null test and the call use the same pointer.
    DSMCCDC_LOG_FUNC func = sinkFunc.load();
    if (func) func(sinkContext.load(), level, message);
}

}  // namespace

void DSMCCDC_SetLogSink(DSMCCDC_LOG_FUNC func, void* context, int level) {
    // Off first, so that no message reaches the new function with the old
    // context.
    sinkLevel.store(0);
    sinkFunc.store(func);
    sinkContext.store(context);
    sinkLevel.store(func ? level : 0);
}

// The lower bound rejects level 0, which would otherwise pass with the sink off.
bool DSMCCDC_LogEnabled(int level) { return level >= 1 && level <= sinkLevel.load(); }

void DSMCCDC_Log(int level, const char* format, ...) {
    if (!DSMCCDC_LogEnabled(level)) return;
    va_list arguments;
    va_start(arguments, format);
    Deliver(level, format, arguments);
    va_end(arguments);
}

// Returns 0 whether or not the message was delivered, not a character count.
int DSMCCDC_LogDebugPrint(const char* format, ...) {
    if (!DSMCCDC_LogEnabled(DSMCCDC_LOG_DEBUG)) return 0;
    va_list arguments;
    va_start(arguments, format);
    Deliver(DSMCCDC_LOG_DEBUG, format, arguments);
    va_end(arguments);
    return 0;
}
