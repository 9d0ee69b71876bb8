// vorna_dsmcc.cpp - default operations of the abstract manager and object.
#include "api/base/vorna_dsmcc.h"

#include <cstdlib>
#include <cstring>

VornaDSMCCObject::VornaDSMCCObject(const char* url, void* identifier)
    : identifier(identifier), url(url ? strdup(url) : nullptr) {}

VornaDSMCCObject::~VornaDSMCCObject() { free(url); }

VornaDSMCC::VornaDSMCC() = default;

// The map does not own its objects: they are left to whoever registered them.
VornaDSMCC::~VornaDSMCC() = default;

int VornaDSMCC::open(const char* /*url*/, void* handle) {
    objectMap[handle] = nullptr;
    return 0;
}

int VornaDSMCC::close(void* handle) {
    auto entry = objectMap.find(handle);
    if (entry == objectMap.end()) return 1;
    delete entry->second;
    objectMap.erase(entry);
    return 0;
}

int VornaDSMCC::read(void* handle, void** data, int* length) {
    auto entry = objectMap.find(handle);
    if (entry == objectMap.end() || entry->second == nullptr) return 1;
    return entry->second->read(data, length);
}

int VornaDSMCC::getMimeType(void* handle, char** mimeType) {
    auto entry = objectMap.find(handle);
    if (entry == objectMap.end() || entry->second == nullptr) return 1;
    return entry->second->getMimeType(mimeType);
}

int VornaDSMCC::clearCache() { return 0; }

int VornaDSMCC::subscribeStreamEvent(const char*, const char*, void*, void*, void*) { return 0; }

int VornaDSMCC::subscribeXMLStreamEvent(const char*, unsigned short, unsigned short, unsigned char,
                                        void*, void*, void*) {
    return 0;
}

int VornaDSMCC::unsubscribeStreamEvent(const char*, void*) { return 0; }

int VornaDSMCC::unsubscribeAllStreamEvents(void*) { return 0; }

int VornaDSMCC::getObjectKind(void*, unsigned long*) { return 1; }

int VornaDSMCC::setCachedReads(bool) { return 1; }

int VornaDSMCC::setReleaseReadFiles(bool) { return 1; }

int VornaDSMCC::getObjectId(void*, unsigned long*, unsigned long*, unsigned char*, unsigned int*) {
    return 1;
}

int VornaDSMCC::setMemoryBudget(unsigned long, unsigned long) { return 1; }

int VornaDSMCC::getMemoryUse(unsigned long*, unsigned long*) { return 1; }

int VornaDSMCC::tick() { return 1; }

int VornaDSMCC::setPmtTimeout(unsigned long) { return 1; }
