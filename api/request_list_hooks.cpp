// request_list_hooks.cpp - the exported request-list hooks, on the started
// manager. The carousels the manager makes are handed the lock of their own
// manager with their handle and do not need them.
#include "api/request_list_hooks.h"

#include "api/started_manager.h"
#include "manager/lumeq_dsmcc.h"

using VornaHbbTV::LumeqDSMCC;

extern "C" {

void DSMCCOC_LockRequestList(void* /*handle*/) {
    if (g_dsmcc) static_cast<LumeqDSMCC*>(g_dsmcc)->lockRequestList();
}

void DSMCCOC_UnlockRequestList(void* /*handle*/) {
    if (g_dsmcc) static_cast<LumeqDSMCC*>(g_dsmcc)->unlockRequestList();
}

}  // extern "C"
