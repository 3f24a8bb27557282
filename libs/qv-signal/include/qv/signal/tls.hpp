#pragma once
// TLS to the signalling server through GnuTLS over an asio TCP socket. The
// server's certificate is accepted only by its SHA-256 pin: no chain, name or
// validity check, while the handshake signature is always verified, so the
// server must hold the pinned certificate's key.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "qv/core/byte_stream.hpp"
#include "qv/core/error.hpp"

namespace qv::signal {

// The server name sent as SNI whatever address is dialled.
std::string_view signal_server_name();

// 64 lower-case hex digits of the SHA-256 of a DER certificate.
std::string certificate_digest_hex(std::span<const std::uint8_t> der);

struct PinnedVerifier {
    std::vector<std::string> pins;  // 64 hex digits each, either case

    // Accepts the end-entity certificate whose digest equals a pin; otherwise
    // the error names the digest received and the pins accepted.
    Result<void> check_server_cert(std::span<const std::uint8_t> der) const;
    std::string debug_text() const;
};

// A server's certificate and private key, as the server side of the
// handshake presents them. Shared by the connections they served: a server
// that loads new ones serves new connections with them while the older
// connections keep theirs.
class ServerCredentials {
public:
    // PEM files; the key must belong to the certificate.
    static Result<std::shared_ptr<const ServerCredentials>> load(const std::filesystem::path& certificate,
                                                                 const std::filesystem::path& key);
    ~ServerCredentials();
    ServerCredentials(const ServerCredentials&) = delete;
    ServerCredentials& operator=(const ServerCredentials&) = delete;

    // The certificate's pin: 64 lower-case hex digits of the SHA-256 of its DER form.
    const std::string& pin() const { return pin_; }
    void* native() const { return native_; }  // gnutls_certificate_credentials_t
    // The versions and suites, parsed once for every connection served:
    // parsed per connection they would cost each idle client 8 KB.
    void* native_priority() const { return priority_; }  // gnutls_priority_t

private:
    ServerCredentials(void* native, std::string pin) : native_(native), pin_(std::move(pin)) {}
    void* native_;
    void* priority_ = nullptr;
    std::string pin_;
};

class TlsStream final : public ByteStream {
public:
    // Runs the client handshake (TLS 1.3 or 1.2) on a connected socket. The
    // error text is the TLS layer's description, or the verifier's refusal.
    static asio::awaitable<Result<std::shared_ptr<TlsStream>>> handshake(asio::ip::tcp::socket socket,
                                                                         PinnedVerifier verifier);
    // Runs the server handshake (the same versions and suites) on an accepted
    // socket, presenting `credentials`, which the stream holds for its life.
    static asio::awaitable<Result<std::shared_ptr<TlsStream>>> accept(
        asio::ip::tcp::socket socket, std::shared_ptr<const ServerCredentials> credentials);
    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // A read cancelled while it waits for the network loses nothing: the bytes
    // of a partly received record stay here for the next read. The end of the
    // stream, with or without the peer's close_notify, reads as 0.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
    // Returns once every record has been handed to the socket.
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override;
    // Sends close_notify and ends the sending direction of the socket.
    asio::awaitable<Result<void>> finish() override;

    // Completes once a read would find something: bytes already here or a
    // signal from the network (data, its end or an error). Waiting this way
    // holds no read buffer, which keeps an idle connection small.
    asio::awaitable<void> wait_readable();
    asio::ip::tcp::socket& socket();

    struct State;

private:
    explicit TlsStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qv::signal
