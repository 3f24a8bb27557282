#pragma once
// What both ends of a Quillvane QUIC connection agree on: the application
// protocol, the transport settings, the host identity the server presents and
// the client's fingerprint check. Trust rests on the pinned fingerprint of the
// host's self-signed certificate, never on a certificate authority.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/error.hpp"
#include "qv/net/identity.hpp"

namespace qv::net {

// ALPN identifier: clients offer exactly this, servers accept exactly this.
inline constexpr std::string_view quic_alpn = "quillvane/2";
// The server name every viewer sends; it travels as SNI and is not checked.
inline constexpr std::string_view quic_server_name = "quillvane";

// One set of transport settings, built the same way for both roles.
struct TransportSettings {
    std::chrono::milliseconds idle_timeout{25000};
    std::chrono::milliseconds keep_alive{2000};
    std::size_t datagram_receive_buffer = 1048576;
    std::size_t datagram_send_buffer = 1048576;
    std::uint64_t max_concurrent_bidi_streams = 100;
    std::uint64_t max_concurrent_uni_streams = 100;
    std::uint64_t stream_receive_window = 1250000;
    // Connection-wide: what a peer has sent and nobody has read yet never
    // passes it, however many streams it opens; credit goes back as the
    // application reads (or drops) the bytes. Several streams' windows, so
    // that a few streams whose readers wait do not hold up the others.
    std::uint64_t receive_window = std::uint64_t{8} << 20;
    // What an incoming connection may send before the application marks it
    // proven: the authentication takes a few hundred bytes, and a full set of
    // waiting strangers must not hold more than a few MB unread between
    // them. The proof widens the window to the one above.
    std::uint64_t unproven_receive_window = 16 * 1024;
    std::uint64_t send_window = 10000000;
    std::chrono::milliseconds initial_rtt{333};
    std::size_t initial_mtu = 1200;
    std::size_t max_mtu = 1452;
};

TransportSettings transport_settings();

// A lock around an optional certificate fingerprint, shared by an endpoint and
// every certificate check built for it.
class FingerprintCell {
public:
    void store(const Fingerprint& fingerprint);
    void set(std::optional<Fingerprint> fingerprint);
    std::optional<Fingerprint> load() const;

private:
    mutable std::mutex mutex_;
    std::optional<Fingerprint> value_;
};

// Fills the process-wide server identity cell; the first fill wins and a later
// install is ignored.
void install_server_identity(Identity identity);
// The identity in the cell. When nothing was installed, a temporary identity
// is generated once (never saved) and stays for the life of the process.
Identity server_identity();

// The client's only check on the server certificate: record its fingerprint
// in `seen`, and refuse it when a pinned fingerprint differs. The handshake
// signature is still verified by the TLS library with the certificate's key.
struct PeerCertCheck {
    std::optional<Fingerprint> expected;
    std::shared_ptr<FingerprintCell> seen;

    Result<void> check_server_cert(std::span<const std::uint8_t> end_entity_der) const;
    // TLS SignatureScheme code points, in the order they are advertised.
    static std::span<const std::uint16_t> supported_schemes();
    std::string debug_text() const;
};

namespace detail {
struct ServerConfigData;
struct ClientConfigData;
}  // namespace detail

// Immutable once built; shared by the endpoint and its connections.
class ServerConfig {
public:
    explicit ServerConfig(std::shared_ptr<const detail::ServerConfigData> data) : data_(std::move(data)) {}
    const detail::ServerConfigData& data() const { return *data_; }
    const std::shared_ptr<const detail::ServerConfigData>& shared() const { return data_; }

private:
    std::shared_ptr<const detail::ServerConfigData> data_;
};

class ClientConfig {
public:
    explicit ClientConfig(std::shared_ptr<const detail::ClientConfigData> data) : data_(std::move(data)) {}
    const detail::ClientConfigData& data() const { return *data_; }
    const std::shared_ptr<const detail::ClientConfigData>& shared() const { return data_; }

private:
    std::shared_ptr<const detail::ClientConfigData> data_;
};

Result<ServerConfig> quic_server_config();
Result<ClientConfig> quic_client_config(std::shared_ptr<FingerprintCell> seen, std::optional<Fingerprint> expected);

}  // namespace qv::net
