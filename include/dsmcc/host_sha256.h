// host_sha256.h - the host's SHA-256 hasher, as the library uses it to
// fingerprint stream events. Implemented by the host (ours: host/, over a
// well-kept crypto library); an integrator may put their own implementation
// in its place, built against this header unchanged.
//
// What libdsmcc.so relies on: it constructs a SHA256 on its own stack, so it
// compiles in sizeof(SHA256), which is one pointer (`impl_`) whatever the
// implementation keeps; the constructor makes the implementation-defined
// `Impl` and the destructor releases it. It calls input() and
// getResultString() and nothing else, on one thread, with its mutex held.
// No member throws or calls back into the library (see host_pmt.h).
// getResultString() returns a std::string: the implementation must be built
// with the same C++ standard library and ABI as libdsmcc.so (for Debian's
// GCC: libstdc++ with the C++11 ABI, _GLIBCXX_USE_CXX11_ABI=1).
#ifndef DSMCC_HOST_SHA256_H
#define DSMCC_HOST_SHA256_H

#include <string>

class SHA256 {
  public:
    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    // Feeds one byte.
    void input(char byte);
    // Feeds the characters of a C string (not its terminating zero); null feeds nothing.
    SHA256& operator<<(const char* text);
    // The digest of everything fed so far, as 64 lowercase hex digits.
    std::string getResultString();

  private:
    struct Impl;
    Impl* impl_;
};

#endif  // DSMCC_HOST_SHA256_H
