// started_manager.h - the manager of the started library, as the exported
// functions reach it. Only the C interface (api/) looks it up; every layer
// below is handed its manager.
#ifndef DSMCC_API_STARTED_MANAGER_H
#define DSMCC_API_STARTED_MANAGER_H

#include "api/base/vorna_dsmcc.h"

// The one carousel manager: null before dsmcc_start and after dsmcc_stop.
// While it is set it points to a VornaHbbTV::LumeqDSMCC.
extern VornaDSMCC* g_dsmcc;

#endif  // DSMCC_API_STARTED_MANAGER_H
