// streams.h - the real captures of DSMCC_STREAMS_DIR (static library
// `dsmcc_test_streams`, which needs nothing but the standard library, so the
// tests of every layer can link it).
//
// Files: <name>.sections holds the captured sections, each as a 2-byte PID,
// a 2-byte length and the section (table_id .. CRC_32); <name>.files.txt
// lists an independent decoder's view of a carousel, one object a line:
// path, size (or "<ste>"), SHA-256.
//
// REQUIRE_STREAM(fileName) (in a test body, after <gtest/gtest.h>) skips the
// test, saying so, when the streams folder itself is absent, and fails it
// when the folder is there but the file is not: a missing capture is a
// broken setup, never a reason to test nothing. With DSMCC_REQUIRE_STREAMS
// set in the environment (CI sets it) an absent folder fails the test too.
#ifndef DSMCC_TESTS_STREAMS_H
#define DSMCC_TESTS_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dsmcc_test {

// DSMCC_STREAMS_DIR as configured.
std::string streamsDir();
// DSMCC_REQUIRE_STREAMS is set (and not "0"): no streams folder is a failure.
bool streamsRequired();
// The folder exists.
bool streamsDirExists();
// Full path of a capture file, and whether it can be opened.
std::string streamFile(const std::string& fileName);
bool streamFileExists(const std::string& fileName);

struct CapturedSection {
    uint16_t pid = 0;
    std::vector<uint8_t> bytes;  // table_id .. CRC_32
};
// The sections of DSMCC_STREAMS_DIR/<name>.sections; empty when the file is
// absent or unreadable. A truncated last record is left out.
std::vector<CapturedSection> loadSections(const std::string& name);

struct ExpectedObject {
    std::string path;  // a directory ends with "/"
    bool directory = false;
    bool streamEvent = false;  // "<ste>"
    size_t size = 0;
    std::string sha256;  // lowercase hex
};
// DSMCC_STREAMS_DIR/<name>.files.txt; empty when absent.
std::vector<ExpectedObject> loadExpectedObjects(const std::string& name);

}  // namespace dsmcc_test

#define REQUIRE_STREAM(fileName)                                                           \
    do {                                                                                   \
        if (!::dsmcc_test::streamsDirExists()) {                                           \
            if (::dsmcc_test::streamsRequired())                                           \
                FAIL() << "no streams folder at " << ::dsmcc_test::streamsDir()            \
                       << " (DSMCC_REQUIRE_STREAMS is set)";                               \
            GTEST_SKIP() << "no streams folder at " << ::dsmcc_test::streamsDir();         \
        }                                                                                  \
        ASSERT_TRUE(::dsmcc_test::streamFileExists(fileName))                              \
            << "capture " << (fileName) << " missing from " << ::dsmcc_test::streamsDir(); \
    } while (0)

#endif  // DSMCC_TESTS_STREAMS_H
