#pragma once
// The connection to the signalling server for one rendezvous: TCP within 5 s,
// keep-alive, the pinned TLS handshake within 5 s, the hello sent.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "qv/core/error.hpp"
#include "qv/signal/tls.hpp"
#include "qv/signal/wire.hpp"

namespace qv::signal {

struct SignalError {
    enum class Kind { Connect, Tls, Wire };

    Kind kind = Kind::Connect;
    std::string address;  // Connect: the address text passed in
    std::string text;     // Connect: the I/O error; Tls: the description
    WireError wire;       // Wire

    static SignalError connect(std::string address, std::string error) {
        return {Kind::Connect, std::move(address), std::move(error), {}};
    }
    static SignalError tls(std::string text) { return {Kind::Tls, {}, std::move(text), {}}; }
    static SignalError from_wire(WireError error) { return {Kind::Wire, {}, {}, std::move(error)}; }

    bool operator==(const SignalError&) const = default;
};

std::string display_signal_error(const SignalError& error);
inline Error to_error(const SignalError& error) { return Error(display_signal_error(error)); }

inline constexpr std::string_view connect_timeout_text = "连接超时";
inline constexpr std::string_view handshake_timeout_text = "握手超时（服务端可能仍是明文端口）";

// The open connection: its read side (with the line buffer) and write side
// share one TLS stream, which closes when the client is released.
class SignalClient {
public:
    SignalClient() = default;  // no connection; only a successful connect_signal makes one
    explicit SignalClient(std::shared_ptr<TlsStream> stream);
    SignalClient(SignalClient&&) noexcept = default;
    SignalClient& operator=(SignalClient&&) noexcept = default;

    SignalReader& reader() { return *reader_; }
    TlsStream& writer() { return *stream_; }

private:
    std::shared_ptr<TlsStream> stream_;
    std::unique_ptr<SignalReader> reader_;
};

asio::awaitable<Result<void, SignalError>> write_signal(SignalClient& client, const Signal& message);
asio::awaitable<Result<std::optional<Signal>, SignalError>> read_signal(SignalClient& client);

// `address` is "host:port" (an IPv6 literal in brackets); `pins` the accepted
// certificate digests. Sends the hello for `code` and `role`; awaits no answer.
asio::awaitable<Result<SignalClient, SignalError>> connect_signal(std::string address, std::string code, Role role,
                                                                  std::vector<std::string> pins);

// The server and pins of the build settings; nothing when the build names no
// server (then there is no built-in server to reach).
struct SignalServer {
    std::string address;
    std::vector<std::string> pins;
};
std::optional<SignalServer> built_in_signal_server();
// Its address, as both programs name their default signalling server; empty
// when the build names none.
std::string built_in_signal_address();

// Both programs refuse --tcp with --no-server in these words.
inline constexpr std::string_view tcp_without_server_text = "--tcp 依赖信令服务器交换候选，不能和 --no-server 一起用";

// Whether a server named at run time (--server, QV_SIGNAL) can be reached at
// all: its certificate is checked against `pins`, the build's, and a server
// whose certificate nobody pinned is never trusted. So with no pins a named
// server fails here, at start, with a text that says why and then `instead`
// (what the program's user can do), rather than in the TLS handshake later.
// An empty name names no server.
Result<void> check_named_server(std::string_view named, std::span<const std::string> pins,
                                std::string_view instead);

}  // namespace qv::signal
