#pragma once
// The few cryptographic primitives access control needs, over nettle and
// GnuTLS's random generator.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qv::auth {

using Digest = std::array<std::uint8_t, 32>;

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// Fills `out` with PBKDF2-HMAC-SHA256 of `password`; `iterations` must not be 0.
void pbkdf2_sha256(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
                   std::span<std::uint8_t> out);

// Comparison whose duration depends only on the lengths; different lengths never match.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Key-grade random bytes. A generator that cannot deliver ends the process:
// there is no safe value to return instead.
void secure_random(std::span<std::uint8_t> out);

// A uniform value in [0, bound), drawn without modulo bias; `bound` > 0.
std::uint32_t secure_uniform(std::uint32_t bound);

}  // namespace qv::auth
