// scoped_lock.cpp - the guard over one of the manager's mutexes, with
// release() and acquire() for a wait in the middle of an operation.
#include "manager/scoped_lock.h"

namespace VornaHbbTV {

ScopedLock::ScopedLock(pthread_mutex_t* mutex) : mutex(mutex), locked(false) {
    locked = pthread_mutex_lock(mutex) == 0;
}

ScopedLock::~ScopedLock() {
    if (locked) pthread_mutex_unlock(mutex);
}

void ScopedLock::release() {
    if (locked && pthread_mutex_unlock(mutex) == 0) locked = false;
}

void ScopedLock::acquire() { locked = pthread_mutex_lock(mutex) == 0; }

}  // namespace VornaHbbTV
