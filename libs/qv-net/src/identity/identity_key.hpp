#pragma once
// The pieces of the identity's P-256 key as the certificate and the stored
// PKCS#8 document use them.
#include <array>
#include <cstdint>
#include <span>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"

namespace qv::net {

struct EcKeyParts {
    std::array<std::uint8_t, 32> scalar;  // private scalar k
    std::array<std::uint8_t, 32> x;       // public point
    std::array<std::uint8_t, 32> y;
};

// Left-pads each big-endian value to 32 bytes; longer values are refused.
Result<EcKeyParts> ec_key_parts(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> x,
                                std::span<const std::uint8_t> y);

// SEQUENCE { id-ecPublicKey, prime256v1 }: the key algorithm of both the
// certificate and the PKCS#8 document.
Bytes ec_p256_algorithm_identifier();

// 0x04 || x || y (65 bytes).
Bytes uncompressed_point(const EcKeyParts& parts);

// The first 20 bytes of SHA-256(point) with the top bit cleared, so that the
// serial is positive.
Bytes certificate_serial(std::span<const std::uint8_t> point);

// The 138-byte PKCS#8 (version 0) document: id-ecPublicKey with prime256v1
// around an ECPrivateKey (version 1) holding the scalar and, in [1], the
// public point; the curve parameters [0] are left out.
Bytes pkcs8_private_key(const EcKeyParts& parts);

// True when `der` is an unencrypted PKCS#8 private key that the TLS library reads.
bool is_plain_pkcs8(std::span<const std::uint8_t> der);

}  // namespace qv::net
