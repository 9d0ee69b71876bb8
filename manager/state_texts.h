// state_texts.h - the manager's descriptions of carousel and object states
// and the debug log they go to.
#ifndef DSMCC_MANAGER_STATE_TEXTS_H
#define DSMCC_MANAGER_STATE_TEXTS_H

#include "carousel/dc/DSMCC_DC.h"

namespace VornaHbbTV {

// Log entry of the manager's state descriptions: each text goes to the
// library's log (dsmcc_set_log_function) at debug level, so nothing is
// written unless the host asked for it.
class EmptyEntry {
  public:
    EmptyEntry& operator<<(const char* text) {
        if (text) DSMCCDC_Log(DSMCCDC_LOG_DEBUG, "%s", text);
        return *this;
    }
};

// Description of a carousel state (DSMCCOCDL_STATE) or object state
// (DSMCCOCDL_OBJSTATE), as written to the log; null where a state has none.
const char* describeCarouselState(unsigned long state);
const char* describeObjectState(unsigned long state);

}  // namespace VornaHbbTV

#endif  // DSMCC_MANAGER_STATE_TEXTS_H
