#include "base/server_log.hpp"

#include <gnutls/crypto.h>

#include <chrono>
#include <cstdio>

#include <fmt/chrono.h>

namespace qv::signal_server {

LogSink stderr_log() {
    return [](std::string_view line) {
        const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        const std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {}\n", now, line);
        // One write per line, so that lines of a busy server never mix.
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

std::string secret_digest(std::string_view secret) {
    std::uint8_t digest[32] = {};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, secret.data(), secret.size(), digest);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace qv::signal_server
