#pragma once
// GnuTLS pieces behind the QUIC configurations: credentials, priorities and
// the per-connection TLS session that ngtcp2's crypto helper drives.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "qv/core/error.hpp"
#include "qv/net/quic_config.hpp"

namespace qv::net::detail {

struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_st* cred) const { gnutls_certificate_free_credentials(cred); }
};
using Credentials = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;

struct PriorityDeleter {
    void operator()(gnutls_priority_st* priority) const { gnutls_priority_deinit(priority); }
};
using Priority = std::unique_ptr<gnutls_priority_st, PriorityDeleter>;

struct ServerConfigData {
    TransportSettings settings;
    Credentials credentials;
    Priority priority;
};

struct ClientConfigData {
    TransportSettings settings;
    PeerCertCheck check;
    std::vector<std::string> alpn;
    Credentials credentials;
    Priority priority;
};

// The session's user pointer. ngtcp2's crypto helper reads it as the
// conn_ref, so that must stay the first member.
struct TlsLink {
    ngtcp2_crypto_conn_ref conn_ref{};
    const PeerCertCheck* check = nullptr;
    std::string failure;  // why this side refused the handshake, when it did
};

struct SessionDeleter {
    void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
};
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

Result<Session> new_server_session(const ServerConfigData& config, TlsLink& link);
Result<Session> new_client_session(const ClientConfigData& config, TlsLink& link, std::string_view server_name);

// The builders behind quic_server_config and quic_client_config, open to
// other identities, settings and ALPN lists so that tests can make peers the
// system itself never makes.
Result<ServerConfig> build_server_config(const Identity& identity, const TransportSettings& settings,
                                         bool check_key_matches_cert = true);
Result<ClientConfig> build_client_config(std::shared_ptr<FingerprintCell> seen, std::optional<Fingerprint> expected,
                                         const TransportSettings& settings, std::vector<std::string> alpn);

// True when the session negotiated exactly our ALPN identifier.
bool alpn_matches(gnutls_session_t session);

}  // namespace qv::net::detail
