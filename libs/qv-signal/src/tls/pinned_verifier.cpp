#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include "qv/signal/tls.hpp"

namespace qv::signal {

std::string_view signal_server_name() { return "quillvane-signal"; }

std::string certificate_digest_hex(std::span<const std::uint8_t> der) {
    std::uint8_t digest[32] = {};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest);
    std::string text;
    text.reserve(64);
    for (const auto byte : digest) text += fmt::format("{:02x}", byte);
    return text;
}

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& pins) {
    std::string text;
    for (const auto& pin : pins) text += (text.empty() ? "" : ", ") + pin;
    return text;
}

}  // namespace

Result<void> PinnedVerifier::check_server_cert(std::span<const std::uint8_t> der) const {
    const std::string digest = certificate_digest_hex(der);
    for (const auto& pin : pins) {
        if (equal_ignoring_ascii_case(pin, digest)) return {};
    }
    return fail(fmt::format(
        "服务端证书指纹不符：收到 {}，只接受 [{}]。可能是中间人攻击，也可能是服务端换了证书而客户端没跟着升级。",
        digest, joined(pins)));
}

std::string PinnedVerifier::debug_text() const { return fmt::format("PinnedVerifier {{ pins: [{}] }}", joined(pins)); }

}  // namespace qv::signal
