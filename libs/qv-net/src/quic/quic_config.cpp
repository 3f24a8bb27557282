// Transport settings, fingerprint cells, the server identity cell and the
// client's certificate check.
#include "qv/net/quic_config.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "qv/core/log.hpp"

namespace qv::net {

TransportSettings transport_settings() { return TransportSettings{}; }

void FingerprintCell::store(const Fingerprint& fingerprint) {
    std::lock_guard lock(mutex_);
    value_ = fingerprint;
}

void FingerprintCell::set(std::optional<Fingerprint> fingerprint) {
    std::lock_guard lock(mutex_);
    value_ = fingerprint;
}

std::optional<Fingerprint> FingerprintCell::load() const {
    std::lock_guard lock(mutex_);
    return value_;
}

namespace {

std::mutex identity_mutex;
std::optional<Identity> identity_cell;

// Runs at most once per process, under identity_mutex, while the cell is empty.
void temp_server_identity() {
    log::warn("qv_net::quic", "未安装被控端身份，临时生成一份（指纹每次启动都会变）");
    auto generated = generate_identity();
    if (!generated) {
        // Without any identity no server can run; this is not recoverable.
        auto text = Error("生成临时身份失败", generated.error()).display();
        std::fprintf(stderr, "%s\n", text.c_str());
        std::abort();
    }
    identity_cell = std::move(*generated);
}

std::string optional_fingerprint_text(const std::optional<Fingerprint>& fingerprint) {
    return fingerprint ? fmt::format("Some({})", fingerprint_text(*fingerprint)) : std::string("None");
}

}  // namespace

void install_server_identity(Identity identity) {
    std::lock_guard lock(identity_mutex);
    if (!identity_cell) identity_cell = std::move(identity);
}

Identity server_identity() {
    std::lock_guard lock(identity_mutex);
    if (!identity_cell) temp_server_identity();
    return *identity_cell;
}

Result<void> PeerCertCheck::check_server_cert(std::span<const std::uint8_t> end_entity_der) const {
    Fingerprint actual{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, end_entity_der.data(), end_entity_der.size(), actual.data()) < 0) {
        return fail("计算证书指纹失败");
    }
    // Recorded before the comparison, so a refused certificate is still seen.
    if (seen) seen->store(actual);
    if (expected && *expected != actual) {
        return fail(fmt::format("被控端身份指纹不匹配（期望 {}，实际 {}）", fingerprint_text(*expected),
                                fingerprint_text(actual)));
    }
    return {};
}

std::span<const std::uint16_t> PeerCertCheck::supported_schemes() {
    static constexpr std::uint16_t schemes[] = {0x0403, 0x0503, 0x0807, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601};
    return schemes;
}

std::string PeerCertCheck::debug_text() const {
    return fmt::format("PeerCertCheck {{ expected: {}, seen: {} }}", optional_fingerprint_text(expected),
                       seen ? optional_fingerprint_text(seen->load()) : std::string("None"));
}

}  // namespace qv::net
