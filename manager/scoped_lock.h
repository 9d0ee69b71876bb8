// scoped_lock.h - the guard the manager takes its mutexes with.
#ifndef DSMCC_MANAGER_SCOPED_LOCK_H
#define DSMCC_MANAGER_SCOPED_LOCK_H

#include <pthread.h>

namespace VornaHbbTV {

// Guard over one mutex. A failed lock leaves isLocked() false, and every
// operation that takes the guard checks it and fails (1) without doing its
// work. release()/acquire() serve a wait in the middle of an operation.
class ScopedLock {
  public:
    explicit ScopedLock(pthread_mutex_t* mutex);
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void release();
    void acquire();
    bool isLocked() const { return locked; }

  private:
    pthread_mutex_t* mutex;
    bool locked;
};

}  // namespace VornaHbbTV

#endif  // DSMCC_MANAGER_SCOPED_LOCK_H
