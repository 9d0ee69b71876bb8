// manager_access.h - the tests' view of the manager's tables.
#ifndef DSMCC_TESTS_MANAGER_ACCESS_H
#define DSMCC_TESTS_MANAGER_ACCESS_H

#include "manager/lumeq_dsmcc.h"

namespace VornaHbbTV {

struct LumeqDSMCCTestAccess {
    static LumeqDSMCC& manager() { return *LumeqDSMCC::instance(); }
    static std::map<unsigned short, int32_t>& pidFilterCounts() {
        return manager().pidFilterCounts;
    }
    static std::map<unsigned short, PMT*>& pmts() { return manager().pmts; }
    static std::multimap<void*, LumeqDSMCC::Object*>& objects() { return manager().objects; }
    static std::vector<LumeqDSMCC::ObjectCarousel*>& carousels() { return manager().carousels; }
    static std::list<LumeqDSMCC::Object*>& streamEvents() { return manager().streamEvents; }
};

}  // namespace VornaHbbTV

#endif
