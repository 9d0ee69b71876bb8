// started_library.h - the fixture of every test that drives the library
// through its exported functions with the recording host (recording_host.h),
// and the small helpers those tests share.
//
// Header only: the tests link the library in different ways (the shared
// object, the layer archives), and the fixture calls no more of it than the
// test itself does.
#ifndef DSMCC_TESTS_STARTED_LIBRARY_H
#define DSMCC_TESTS_STARTED_LIBRARY_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dsmcc/dsmcc.h"
#include "tests/support/recording_host.h"

namespace dsmcc_test {

// Empty host records and a started library for each test; at the end the
// library is stopped and the records are emptied again. A derived fixture
// that overrides SetUp or TearDown calls these first (SetUp) or last
// (TearDown).
class StartedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        resetHost();
        dsmcc_start();
    }
    void TearDown() override {
        dsmcc_stop();
        resetHost();
    }
};

// The opaque browser handle numbered n.
inline void* handle(uintptr_t n) { return reinterpret_cast<void*>(n); }

// The bytes dsmcc_read hands out for the handle, or "" when it answers
// anything but 0 (its answer goes to *result when asked for).
inline std::string readAll(void* h, int* result = nullptr) {
    void* data = nullptr;
    int length = -1;
    const int r = dsmcc_read(h, &data, &length);
    if (result) *result = r;
    if (r != 0 || !data) return std::string();
    return std::string(static_cast<const char*>(data), static_cast<size_t>(length));
}

}  // namespace dsmcc_test

#endif  // DSMCC_TESTS_STARTED_LIBRARY_H
