#pragma once
// Finding the host and opening one QUIC connection to it: the direct address
// first, then the connection code on the local network and through the
// signalling rendezvous, with QUIC over whatever transport the rendezvous
// found. The host's certificate is recorded (and checked against a pin) by
// the endpoint's verifier.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/options.hpp"
#include "core/output.hpp"
#include "qv/core/error.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/signal/rendezvous.hpp"
#include "session/lan_discover.hpp"
#include "session/pinning.hpp"

namespace qv::viewer {

using namespace std::chrono_literals;

struct ReachSettings {
    std::optional<net::Fingerprint> pin;
    std::string server;             // signalling endpoint
    std::vector<std::string> pins;  // its certificate digests
    bool no_server = false;
    bool lan = false;
    bool tcp = false;
    bool no_relay = false;
    std::chrono::milliseconds direct_limit = 5s;
    std::chrono::milliseconds tunnel_limit = 6s;  // QUIC over the rendezvous' transport
    std::chrono::milliseconds lan_wait = 1200ms;  // for a host to answer the LAN search
    std::chrono::milliseconds lan_connect_limit = 2500ms;
    // Where the LAN search goes; nothing: the responder's ports on every broadcast address.
    std::optional<LanProbe> lan_probe;
    // The LAN search itself; nothing: lan_discover with lan_wait and lan_probe.
    // Tests stand in for a network whose sockets fail with it.
    std::function<Result<std::optional<asio::ip::udp::endpoint>>(const std::string& code)> lan_search;
    // Runs a blocking call off the runtime's workers (the LAN search blocks);
    // nothing: on the calling worker.
    std::function<asio::awaitable<void>(std::function<void()> call)> blocking;
    std::chrono::milliseconds wait_for_peer = 15s;
    // The STUN servers the rendezvous asks; nothing: the built-in ones.
    std::optional<std::vector<asio::ip::udp::endpoint>> stun_servers;
    signal::RendezvousTimings rendezvous_timings;
};

// The reach settings of these options, with `pins` for the signalling
// server's certificate (the build's); the host's pin is left to each session,
// which parses it first.
ReachSettings reach_settings(const ViewerOptions& options, std::vector<std::string> pins);

// A host that turned this viewer away without judging it: another controller
// proved the password first, or its waiting set was full.
inline constexpr std::string_view host_busy_text = "被控端正忙，请稍后再试";
// A host whose turn on the local network ended before this viewer began to
// authenticate (its user was still at the prompts): it waits on its
// signalling server again, where the code reaches it.
inline constexpr std::string_view host_back_to_server_text = "被控端已结束局域网等待、回到信令服务器，请重新连接";
// A host that stopped waiting for this viewer to begin authenticating (code
// 2 before anything was sent): its user kept the first-connection box or the
// password prompt open longer than the host waits. No password was judged.
inline constexpr std::string_view host_waited_too_long_text =
    "被控端等待认证超时，已断开连接（确认框或密码框停留太久），请重新连接";
// Any other end of the connection while a box or the prompt was open.
inline constexpr std::string_view lost_at_prompt_text = "等待确认或输入密码时连接已断开";

// What the viewer's user can do when no signalling server can be used.
inline constexpr std::string_view without_signalling_hint =
    "请用 --connect <ip:端口> 直连，或用 --lan / --no-server 在局域网内按连接码找被控端；"
    "要经信令服务器按连接码连接，需要内置并固定了信令服务器证书的版本（构建设置 QV_SIGNAL_SERVER 和 QV_SIGNAL_PINS）。";

// A code not found on the local network by a build without signalling.
inline constexpr std::string_view lan_only_miss_text =
    "同网段没找到持有该连接码的被控端（这个版本没有信令服务器，连接码只在局域网内查找）。"
    "检查两台机器是否在同一网段、连接码是否和被控端显示的一致；不在同一网段时用 --connect <ip:端口> 直连。";

// A code not found on the local network with --no-server.
inline constexpr std::string_view no_server_miss_text =
    "同网段没找到该连接码，且已禁用信令（--no-server）。检查两台机器是否在同一网段、被控端显示的码是否一致。";

// Where no signalling follows the local network, a search that could not run
// (with the system's error as its cause).
inline constexpr std::string_view lan_search_failed_text = "局域网发现出错，没能在同网段查找该连接码";

struct ReachedHost {
    net::QuicEndpoint endpoint;  // owns the connection's socket (and bridge)
    net::Connection connection;
    std::string label;  // the road taken, for "已连接：{}（{}）"
    HostRoute route;
    // Over a TCP stream (the relay, TCP hole punching) QUIC talks to the
    // bridge on loopback: this names the relay or the peer instead.
    std::optional<asio::ip::udp::endpoint> far_end;
};

// Where the host was reached, as "已连接：{}" names it.
asio::ip::udp::endpoint reached_address(const ReachedHost& host);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

// A client endpoint on a fresh UDP socket of `family`'s kind (the system's
// "0.0.0.0" or "::") and `port`.
asio::awaitable<Result<net::QuicEndpoint>> bind_client_endpoint(std::uint16_t port, asio::ip::udp family);

// Makes the endpoint's handshakes refuse any other host certificate.
Result<void> set_expected_fingerprint(net::QuicEndpoint& endpoint, const net::Fingerprint& fingerprint);

// The fingerprint the endpoint's last handshake saw.
std::optional<net::Fingerprint> seen_fingerprint(const net::QuicEndpoint& endpoint);

// A connection to `address` with the pin (when given) until `deadline`.
asio::awaitable<Result<net::Connection, net::ConnectError>> quic_connect_host(
    net::QuicEndpoint& endpoint, asio::ip::udp::endpoint address, const std::optional<net::Fingerprint>& pin,
    std::chrono::steady_clock::time_point deadline);

asio::awaitable<Result<ReachedHost>> reach_host(const ConnectTarget& target, const ReachSettings& settings,
                                                const ViewerOutput& out);

}  // namespace qv::viewer
