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

// `identity.json` in the programs' application-data folder (app_data_folder()).
fs::path identity_path();

struct LoadedIdentity {
    Identity identity;
    bool created = false;  // generated and saved by this call
};

// Reads the identity at `path`; only when there is no file there at all is a
// new one generated and saved. A file that cannot be read is never replaced.
Result<LoadedIdentity> load_or_create_identity(const fs::path& path);

// Strict reading of `identity.json`; the key is unsealed with the user's data
// protection, or taken as a plain PKCS#8 key written without it.
Result<Identity> parse_identity(const fs::path& path);

// Writes `identity.json` with the key sealed for the current user, replacing
// the file in one step (readable by the user alone).
Result<void> save_identity(const Identity& identity, const fs::path& path);

}  // namespace qv::net
