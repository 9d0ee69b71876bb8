// manager_access.h - the tests' view of the started manager's tables and of
// its internal operations.
#ifndef DSMCC_TESTS_MANAGER_ACCESS_H
#define DSMCC_TESTS_MANAGER_ACCESS_H

#include <cstdint>
#include <string>

#include "api/request_list_hooks.h"
#include "api/started_manager.h"
#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

// Gives tests direct references to the running manager's tables and forwards calls to its internal
// operations, bypassing the C interface. Table accessors and member operations go through
// manager(), which reads g_dsmcc on each call, so the library must be started first. The stack
// callbacks are static members and are called without it. Changing a returned table changes the
// manager's own state.
struct LumeqDSMCCTestAccess {
    static LumeqDSMCC& manager() { return *static_cast<LumeqDSMCC*>(g_dsmcc); }
    static std::map<unsigned short, int32_t>& pidFilterCounts() {
        return manager().pidFilterCounts;
    }
    // Indexing with [] inserts a null table for an absent service, so check count() first.
    static std::map<unsigned short, PMT*>& pmts() { return manager().pmts; }
    // Keys can repeat: subscriptions share the null key, so find() yields just one of them.
    static std::multimap<void*, LumeqDSMCC::Object*>& objects() { return manager().objects; }
    static std::vector<LumeqDSMCC::ObjectCarousel*>& carousels() { return manager().carousels; }
    static std::list<LumeqDSMCC::Object*>& streamEvents() { return manager().streamEvents; }

    static void filterPid(unsigned short pid) { manager().filterPid(pid); }
    // Drops one use: after two filterPid(0x20) calls, the filter stops at the second
    // unfilterPid(0x20).
    static void unfilterPid(unsigned short pid) { manager().unfilterPid(pid); }
    static void startPmtRequest(unsigned short serviceId) { manager().startPmtRequest(serviceId); }
    static void stopPmtRequest(unsigned short serviceId) { manager().stopPmtRequest(serviceId); }
    static void enterObject(LumeqDSMCC::Object* object) { manager().enterObject(object); }
    static std::string getDsmccDescData(unsigned char* section, int length) {
        return manager().getDsmccDescData(section, length);
    }

    // The stack callbacks, as the stack calls them.
    static void state_change_notify(void* context, DSMCCOCDL_STATE state) {
        LumeqDSMCC::state_change_notify(context, state);
    }
    // Only the tag's low byte is looked up, so 0x0105 and 0x0005 both mean tag 5.
    static int stream_request_func(void* context, uint16_t associationTag) {
        return LumeqDSMCC::stream_request_func(context, associationTag);
    }
    static void object_state_notify(void* context, void* key, DSMCCOCDL_OBJSTATE state,
                                    const unsigned char* data, unsigned long length,
                                    unsigned long kind) {
        LumeqDSMCC::object_state_notify(context, key, state, data, length, kind);
    }
    static uint32_t get_clock_tick_function() { return LumeqDSMCC::get_clock_tick_function(); }
};

}  // namespace VornaHbbTV

#endif
