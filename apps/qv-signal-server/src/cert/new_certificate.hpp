#pragma once
// The server's certificate: an ECDSA P-256 key and a self-signed certificate
// for the name the clients send ("quillvane-signal"), written as server.pem
// and server.key. Clients trust it by its pin alone (no chain, no validity
// check), so its long life costs nothing; rotation is by pins.
#include <chrono>
#include <filesystem>
#include <string>

#include "qv/core/error.hpp"

namespace qv::signal_server {

inline constexpr std::string_view certificate_file_name = "server.pem";
inline constexpr std::string_view key_file_name = "server.key";
inline constexpr int certificate_validity_days = 3650;

struct MadeCertificate {
    std::filesystem::path certificate;
    std::filesystem::path key;
    std::string pin;  // SHA-256 of the DER form, 64 lower-case hex digits
    std::chrono::system_clock::time_point expires;
};

// Writes both files into `folder` (made if missing); the key file is
// readable by its owner only from its first moment. An existing key is kept,
// and the call refused, unless `force`.
Result<MadeCertificate> make_certificate(const std::filesystem::path& folder, bool force);

}  // namespace qv::signal_server
