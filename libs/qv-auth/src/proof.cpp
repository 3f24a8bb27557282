#include "qv/auth/proof.hpp"

#include <algorithm>

#include "qv/auth/msg.hpp"

namespace qv::auth {

ProofMessage proof_message(const Fingerprint& fingerprint, const Nonce& nonce) {
    ProofMessage message{};
    auto out = std::copy(proof_label.begin(), proof_label.end(), message.begin());
    *out++ = static_cast<std::uint8_t>(PROTOCOL_VERSION >> 8);
    *out++ = static_cast<std::uint8_t>(PROTOCOL_VERSION & 0xff);
    out = std::copy(fingerprint.begin(), fingerprint.end(), out);
    std::copy(nonce.begin(), nonce.end(), out);
    return message;
}

Digest compute_proof(std::span<const std::uint8_t, 32> key, const Nonce& nonce, const Fingerprint& fingerprint) {
    return hmac_sha256(key, proof_message(fingerprint, nonce));
}

bool verify_proof(std::span<const std::uint8_t, 32> verifier, const Nonce& nonce, const Fingerprint& fingerprint,
                  std::span<const std::uint8_t> received) {
    return equal_constant_time(compute_proof(verifier, nonce, fingerprint), received);
}

}  // namespace qv::auth
