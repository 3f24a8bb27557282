#include <gtest/gtest.h>

#include "qv/auth/proof.hpp"
#include "qv/core/bytes.hpp"

namespace {

using namespace qv::auth;

Fingerprint sample_fingerprint() {
    Fingerprint f{};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(0x10 + i);
    return f;
}
Nonce sample_nonce() {
    Nonce n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(0xc0 + i);
    return n;
}
std::array<std::uint8_t, 32> sample_verifier() {
    std::array<std::uint8_t, 32> v{};
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 7);
    return v;
}

TEST(Proof, InputIsLabelVersionFingerprintNonce) {
    const ProofMessage message = proof_message(sample_fingerprint(), sample_nonce());
    ASSERT_EQ(message.size(), 70u);
    EXPECT_TRUE(std::equal(proof_label.begin(), proof_label.end(), message.begin()));
    for (std::uint8_t c : proof_label) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
    EXPECT_EQ(message[4], 0x00);
    EXPECT_EQ(message[5], 0x04);
    EXPECT_TRUE(std::equal(message.begin() + 6, message.begin() + 38, sample_fingerprint().begin()));
    EXPECT_TRUE(std::equal(message.begin() + 38, message.end(), sample_nonce().begin()));
}

TEST(Proof, IsTheHmacOfTheInputKeyedWithTheVerifier) {
    const auto verifier = sample_verifier();
    const Digest proof = compute_proof(verifier, sample_nonce(), sample_fingerprint());
    EXPECT_EQ(proof, hmac_sha256(verifier, proof_message(sample_fingerprint(), sample_nonce())));
    EXPECT_TRUE(verify_proof(verifier, sample_nonce(), sample_fingerprint(), proof));
}

TEST(Proof, AnySingleBitChangeOrOtherLengthFails) {
    const auto verifier = sample_verifier();
    const Nonce nonce = sample_nonce();
    const Fingerprint fingerprint = sample_fingerprint();
    const Digest proof = compute_proof(verifier, nonce, fingerprint);
    for (std::size_t bit = 0; bit < 256; ++bit) {
        const auto flip = [bit](auto bytes) {
            bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            return bytes;
        };
        EXPECT_FALSE(verify_proof(verifier, nonce, fingerprint, flip(proof))) << "mac bit " << bit;
        EXPECT_FALSE(verify_proof(verifier, flip(nonce), fingerprint, proof)) << "nonce bit " << bit;
        EXPECT_FALSE(verify_proof(verifier, nonce, flip(fingerprint), proof)) << "fingerprint bit " << bit;
        EXPECT_FALSE(verify_proof(flip(verifier), nonce, fingerprint, proof)) << "verifier bit " << bit;
    }
    qv::Bytes shorter(proof.begin(), proof.end() - 1);
    qv::Bytes longer(proof.begin(), proof.end());
    longer.push_back(0);
    EXPECT_FALSE(verify_proof(verifier, nonce, fingerprint, shorter));
    EXPECT_FALSE(verify_proof(verifier, nonce, fingerprint, longer));
    EXPECT_FALSE(verify_proof(verifier, nonce, fingerprint, {}));
}

}  // namespace
