#include "qv/auth/crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>

namespace qv::auth {

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), key.data());
    hmac_sha256_update(&ctx, message.size(), message.data());
    Digest digest{};
    hmac_sha256_digest(&ctx, digest.size(), digest.data());
    return digest;
}

void pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
                   std::span<std::uint8_t> out) {
    // nettle asserts on zero; refuse it here with a clear reason instead.
    if (iterations == 0) {
        std::fputs("pbkdf2_sha256: iteration count 0\n", stderr);
        std::abort();
    }
    ::pbkdf2_hmac_sha256(password.size(), reinterpret_cast<const std::uint8_t*>(password.data()), iterations,
                         salt.size(), salt.data(), out.size(), out.data());
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

void secure_random(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (const int rc = gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size()); rc < 0) {
        std::fprintf(stderr, "secure random generator failed: %s\n", gnutls_strerror(rc));
        std::abort();
    }
}

std::uint32_t secure_uniform(std::uint32_t bound) {
    // Draws at or above the largest multiple of `bound` would favour small
    // values, so they are drawn again.
    const std::uint64_t range = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
    const std::uint64_t limit = range - range % bound;
    for (;;) {
        std::uint8_t raw[4];
        secure_random(raw);
        const std::uint32_t value = std::uint32_t{raw[0]} | std::uint32_t{raw[1]} << 8 | std::uint32_t{raw[2]} << 16 |
                                    std::uint32_t{raw[3]} << 24;
        if (value < limit) return static_cast<std::uint32_t>(value % bound);
    }
}

}  // namespace qv::auth
