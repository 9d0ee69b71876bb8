// sha256.cpp - the reference host's SHA-256 hasher over nettle.
#include <nettle/sha2.h>

#include <cstring>

#include "dsmcc/host_sha256.h"

struct SHA256::Impl {
    sha256_ctx ctx;
};

SHA256::SHA256() : impl_(new Impl) { sha256_init(&impl_->ctx); }

SHA256::~SHA256() { delete impl_; }

void SHA256::input(char byte) {
    uint8_t b = static_cast<uint8_t>(byte);
    sha256_update(&impl_->ctx, 1, &b);
}

SHA256& SHA256::operator<<(const char* text) {
    if (text) sha256_update(&impl_->ctx, std::strlen(text), reinterpret_cast<const uint8_t*>(text));
    return *this;
}

std::string SHA256::getResultString() {
    // sha256_digest resets the context it finishes; finish a copy so that the
    // hasher keeps everything fed so far.
    sha256_ctx copy = impl_->ctx;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&copy, sizeof digest, digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof digest);
    for (uint8_t b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}
