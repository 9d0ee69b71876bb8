// host_sha256.h - the host's SHA-256 hasher, as the library uses it to
// fingerprint stream events. Implemented by the host (ours: host/, over a
// well-kept crypto library).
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
    void* state_;  // the crypto library's context
};

#endif  // DSMCC_HOST_SHA256_H
