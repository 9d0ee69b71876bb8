// request_list_hooks.h - the manager's request-list lock for other users of
// the object-carousel layer, as exported C functions: they ignore their
// argument and do nothing while the library is stopped.
#ifndef DSMCC_API_REQUEST_LIST_HOOKS_H
#define DSMCC_API_REQUEST_LIST_HOOKS_H

extern "C" {
__attribute__((visibility("default"))) void DSMCCOC_LockRequestList(void* handle);
__attribute__((visibility("default"))) void DSMCCOC_UnlockRequestList(void* handle);
}

#endif  // DSMCC_API_REQUEST_LIST_HOOKS_H
