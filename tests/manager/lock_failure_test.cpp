// A mutex that cannot be made or taken, through the C interface: this
// binary puts its own pthread_mutex_init and pthread_mutex_lock in front of
// the C library's, failing on demand. A library whose mutexes cannot be made
// stays stopped (no dvb_init, every call 1); an operation whose lock fails
// answers 1 and does none of its work (no DVB call, no event).
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"

namespace {

std::atomic<bool> failInit{false};
std::atomic<bool> failLock{false};

}  // namespace

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
    using Init = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
    static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    if (failInit.load()) return EAGAIN;
    return real(mutex, attributes);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (failLock.load()) return EINVAL;
    return real(mutex);
}

namespace {

using namespace dsmcc_test;

bool threadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

TEST(MutexFailure, ALibraryWithoutItsMutexesStaysStopped) {
    if (threadSanitizer()) GTEST_SKIP() << "the thread sanitizer owns the mutex functions";
    resetHost();
    failInit = true;
    dsmcc_start();
    failInit = false;
    EXPECT_EQ(dsmcc_get_file("dvb://1.1.1.b/index.html", reinterpret_cast<void*>(1)), 1);
    EXPECT_EQ(dsmcc_clear_cache(), 1);
    EXPECT_TRUE(dvbCalls().empty());  // not even dvb_init
    dsmcc_stop();                     // nothing to stop
    EXPECT_TRUE(dvbCalls().empty());
    // Once the mutexes can be made, the library starts.
    dsmcc_start();
    EXPECT_EQ(countDvbCalls(DvbCall::Init), 1u);
    dsmcc_stop();
    resetHost();
}

TEST(MutexFailure, AnOperationWhoseLockFailsDoesNothing) {
    if (threadSanitizer()) GTEST_SKIP() << "the thread sanitizer owns the mutex functions";
    resetHost();
    dsmcc_start();
    resetHost();
    const Bytes pmt = pmtSection(1, {{0x0100, 0x0B, 1u, 0x0B}});
    int same = 42;
    failLock = true;
    const int open = dsmcc_get_file("dvb://1.1.1.b/index.html", reinterpret_cast<void*>(1));
    const int subscribe = dsmcc_xml_stream_event_subscribe("go", 1, 1, 0x0B, nullptr,
                                                           reinterpret_cast<void*>(2), nullptr);
    const int compared = dsmcc_same_carousel("dvb://1.1.1.b/", "dvb://1.1.2.b/", &same);
    const int cleared = dsmcc_clear_cache();
    Bytes copy = pmt;
    dvb_pmt_changed(1, copy.data(), static_cast<int>(copy.size()));
    failLock = false;
    EXPECT_EQ(open, 1);
    EXPECT_EQ(subscribe, 1);
    EXPECT_EQ(compared, 1);
    EXPECT_EQ(same, 42);
    EXPECT_EQ(cleared, 1);
    EXPECT_TRUE(dvbCalls().empty());
    EXPECT_TRUE(events().empty());
    // The delivery made under the failed lock was not taken: an open now
    // asks for the table.
    EXPECT_EQ(dsmcc_get_file("dvb://1.1.1.b/index.html", reinterpret_cast<void*>(1)), 2);
    EXPECT_EQ(countDvbCalls(DvbCall::StartPmtRequest, 1), 1u);
    dsmcc_stop();
    resetHost();
}

}  // namespace
