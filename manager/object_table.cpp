// object_table.cpp - the manager's table of live objects: entering an object,
// finding a file object by the browser's handle, closing and destroying.
#include "manager/lumeq_dsmcc_internal.h"

namespace VornaHbbTV {

namespace {

bool isSubscription(LumeqDSMCC::Object* object) {
    return dynamic_cast<LumeqDSMCC::StreamEvent*>(object) != nullptr;
}

}  // namespace

void LumeqDSMCC::enterObject(Object* object) {
    if (!object || holdsObject(object)) return;
    // Both entries or neither.
    auto entry = objects.emplace(object->getIdentifier(), object);
    try {
        objectEntries.emplace(object, entry);
    } catch (...) {
        objects.erase(entry);
        throw;
    }
}

bool LumeqDSMCC::holdsObject(Object* object) const { return objectEntries.count(object) != 0; }

LumeqDSMCC::Object* LumeqDSMCC::findObject(void* handle) const {
    auto range = objects.equal_range(handle);
    for (auto held = range.first; held != range.second; ++held) {
        if (held->second && !isSubscription(held->second)) return held->second;
    }
    return nullptr;
}

int LumeqDSMCC::close(Object* object) {
    if (!object || !holdsObject(object)) return 1;
    object->setClosed();
    destroyObject(object);
    return 0;
}

void LumeqDSMCC::destroyObject(Object* object) {
    auto entry = objectEntries.find(object);
    if (entry == objectEntries.end()) return;
    objects.erase(entry->second);
    objectEntries.erase(entry);
    unlistSubscription(object);
    delete object;
}

}  // namespace VornaHbbTV
