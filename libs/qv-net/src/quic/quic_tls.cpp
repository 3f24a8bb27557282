// TLS 1.3 for QUIC through GnuTLS: the server presents the host identity and
// insists on our ALPN; the client accepts the server certificate only through
// PeerCertCheck, while GnuTLS still verifies the handshake signature.
#include "quic_tls.hpp"

#include <algorithm>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace qv::net {

namespace {

// QUIC negotiates TLS 1.3 only (RFC 9001), so 1.2 is not offered here. The
// signature list follows PeerCertCheck::supported_schemes, in its order;
// AES-128-GCM protects the initial packets and must stay in the suites.
constexpr const char* quic_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-EdDSA-Ed25519:"
    "+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512:"
    "+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:%DISABLE_TLS13_COMPAT_MODE";

gnutls_datum_t alpn_datum() {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(quic_alpn.data())),
                          static_cast<unsigned>(quic_alpn.size())};
}

Error tls_error(std::string context, int code) { return Error(std::move(context), gnutls_strerror(code)); }

Result<detail::Priority> make_priority(const char* failure_text) {
    gnutls_priority_t priority = nullptr;
    if (gnutls_priority_init(&priority, quic_priority, nullptr) < 0) return fail(failure_text);
    return detail::Priority(priority);
}

// The server accepts a client only when it offered our identifier; a client
// that offers none or another gets the no_application_protocol alert.
int check_client_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    return detail::alpn_matches(session) ? 0 : GNUTLS_E_NO_APPLICATION_PROTOCOL;
}

int verify_server_certificate(gnutls_session_t session) {
    auto* link = static_cast<detail::TlsLink*>(gnutls_session_get_ptr(session));
    if (link == nullptr || link->check == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (chain == nullptr || count == 0) {
        link->failure = "被控端没有出示证书";
        return GNUTLS_E_NO_CERTIFICATE_FOUND;
    }
    auto checked = link->check->check_server_cert(std::span<const std::uint8_t>(chain[0].data, chain[0].size));
    if (!checked) {
        link->failure = checked.error().display();
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

}  // namespace

namespace detail {

bool alpn_matches(gnutls_session_t session) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
    return selected.size == quic_alpn.size() && std::memcmp(selected.data, quic_alpn.data(), selected.size) == 0;
}

Result<Session> new_server_session(const ServerConfigData& config, TlsLink& link) {
    gnutls_session_t raw = nullptr;
    if (int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET); rv < 0) {
        return std::unexpected(tls_error("创建 TLS 会话失败", rv));
    }
    Session session(raw);
    if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) return fail("QUIC 服务端配置转换失败");
    if (int rv = gnutls_priority_set(raw, config.priority.get()); rv < 0) {
        return std::unexpected(tls_error("设置 TLS 参数失败", rv));
    }
    if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, config.credentials.get()); rv < 0) {
        return std::unexpected(tls_error("设置 TLS 证书失败", rv));
    }
    gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, check_client_alpn);
    auto alpn = alpn_datum();
    gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_session_set_ptr(raw, &link);
    return session;
}

Result<Session> new_client_session(const ClientConfigData& config, TlsLink& link, std::string_view server_name) {
    gnutls_session_t raw = nullptr;
    if (int rv = gnutls_init(&raw, GNUTLS_CLIENT); rv < 0) {
        return std::unexpected(tls_error("创建 TLS 会话失败", rv));
    }
    Session session(raw);
    if (ngtcp2_crypto_gnutls_configure_client_session(raw) != 0) return fail("QUIC 客户端配置转换失败");
    if (int rv = gnutls_priority_set(raw, config.priority.get()); rv < 0) {
        return std::unexpected(tls_error("设置 TLS 参数失败", rv));
    }
    if (int rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, config.credentials.get()); rv < 0) {
        return std::unexpected(tls_error("设置 TLS 证书失败", rv));
    }
    std::vector<gnutls_datum_t> offered;
    for (const auto& protocol : config.alpn) {
        offered.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                           static_cast<unsigned>(protocol.size())});
    }
    if (!offered.empty()) {
        gnutls_alpn_set_protocols(raw, offered.data(), static_cast<unsigned>(offered.size()), GNUTLS_ALPN_MANDATORY);
    }
    if (!server_name.empty()) gnutls_server_name_set(raw, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    link.check = &config.check;
    gnutls_session_set_ptr(raw, &link);
    return session;
}

}  // namespace detail

namespace detail {

Result<ServerConfig> build_server_config(const Identity& identity, const TransportSettings& settings,
                                         bool check_key_matches_cert) {
    auto data = std::make_shared<ServerConfigData>();
    data->settings = settings;

    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) {
        return std::unexpected(tls_error("无法构造 TLS 服务端配置", rv));
    }
    data->credentials.reset(cred);
    if (!check_key_matches_cert) gnutls_certificate_set_flags(cred, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    gnutls_datum_t cert{const_cast<unsigned char*>(identity.cert.data()), static_cast<unsigned>(identity.cert.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(identity.key.data()), static_cast<unsigned>(identity.key.size())};
    // A certificate whose public key does not belong to the key is refused here.
    if (int rv =
            gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
        rv < 0) {
        return std::unexpected(tls_error("无法构造 TLS 服务端配置", rv));
    }
    auto priority = make_priority("QUIC 服务端配置转换失败");
    if (!priority) return std::unexpected(priority.error());
    data->priority = std::move(*priority);
    return ServerConfig(std::move(data));
}

Result<ClientConfig> build_client_config(std::shared_ptr<FingerprintCell> seen, std::optional<Fingerprint> expected,
                                         const TransportSettings& settings, std::vector<std::string> alpn) {
    auto data = std::make_shared<ClientConfigData>();
    data->settings = settings;
    data->check = PeerCertCheck{expected, std::move(seen)};
    data->alpn = std::move(alpn);

    gnutls_certificate_credentials_t cred = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0) {
        return std::unexpected(tls_error("无法构造 TLS 客户端配置", rv));
    }
    data->credentials.reset(cred);
    // No roots: the only acceptance is the fingerprint check.
    gnutls_certificate_set_verify_function(cred, verify_server_certificate);
    auto priority = make_priority("QUIC 客户端配置转换失败");
    if (!priority) return std::unexpected(priority.error());
    data->priority = std::move(*priority);
    return ClientConfig(std::move(data));
}

}  // namespace detail

Result<ServerConfig> quic_server_config() {
    return detail::build_server_config(server_identity(), transport_settings());
}

Result<ClientConfig> quic_client_config(std::shared_ptr<FingerprintCell> seen, std::optional<Fingerprint> expected) {
    return detail::build_client_config(std::move(seen), expected, transport_settings(), {std::string(quic_alpn)});
}

}  // namespace qv::net
