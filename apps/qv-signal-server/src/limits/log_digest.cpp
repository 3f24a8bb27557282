/*
 * Hashes the whole secret with SHA-256 in one pass and returns just the start of the result as
 * hex.
 */
#include "limits/log_digest.hpp"

#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <span>

#include "qv/auth/hex.hpp"

namespace qv::signal_server {

std::string log_digest(std::string_view secret) {
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, secret.size(), reinterpret_cast<const std::uint8_t*>(secret.data()));
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    // Two digits per byte make eight; the other 28 bytes are dropped.
    return qv::auth::hex_encode(std::span(digest).first(4));
}

}  // namespace qv::signal_server
