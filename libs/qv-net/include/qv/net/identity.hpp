#pragma once
// The host's persistent identity: a self-signed ECDSA P-256 certificate and
// its key. Viewers recognise a host by the SHA-256 fingerprint of the
// certificate, so the identity must survive restarts unchanged.
#include <array>
#include <cstdint>
#include <string>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"

namespace qv::net {

struct Identity {
    Bytes cert;  // X.509, DER
    Bytes key;   // PKCS#8, DER, unprotected

    bool operator==(const Identity&) const = default;
};

// SHA-256 of the certificate's DER bytes exactly as stored.
using Fingerprint = std::array<std::uint8_t, 32>;

// A new key pair and its self-signed certificate (SAN DNS "quillvane").
Result<Identity> generate_identity();

Fingerprint identity_fingerprint(const Identity& identity);

// 64 lower-case hex digits in four groups of 16 joined by "-" (67 characters).
std::string fingerprint_text(const Fingerprint& fingerprint);

}  // namespace qv::net
