#pragma once
// The password proof: an HMAC-SHA256, keyed with the password's verifier,
// over the host's identity fingerprint and the challenge nonce. It never
// reveals the password and convinces only the host whose certificate the
// viewer saw.
#include <array>
#include <cstdint>
#include <span>

#include "qv/auth/crypto.hpp"

namespace qv::auth {

using Fingerprint = std::array<std::uint8_t, 32>;  // SHA-256 of the host's identity certificate
using Nonce = std::array<std::uint8_t, 32>;
using ProofMessage = std::array<std::uint8_t, 70>;

// The fixed label that opens every proof input, the same in both programs.
inline constexpr std::array<std::uint8_t, 4> proof_label = {'Q', 'V', 'P', '1'};

// Label, protocol version (big-endian u16), fingerprint, nonce.
ProofMessage proof_message(const Fingerprint& fingerprint, const Nonce& nonce);

// What the viewer sends, keyed with the verifier it derived from the password.
Digest compute_proof(std::span<const std::uint8_t, 32> key, const Nonce& nonce, const Fingerprint& fingerprint);

// Compares in constant time; a received proof of another length never matches.
bool verify_proof(std::span<const std::uint8_t, 32> verifier, const Nonce& nonce, const Fingerprint& fingerprint,
                  std::span<const std::uint8_t> received);

}  // namespace qv::auth
