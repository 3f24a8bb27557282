/*
 * Turns a connect target into a live QUIC connection by trying one road after another. reach_host
 * starts with the address if one was given, and by_code then takes the code to the local network,
 * the signalling server or both. Signalling can end in a punched UDP path, a punched TCP path or a
 * relay, and the last two are bridged to QUIC. The roads meet in quic_connect_host, which sets a
 * pinned fingerprint before the handshake; success yields a ReachedHost that owns its endpoint.
 * Settings and output are held by reference across suspensions, so they must outlive the awaited
 * call.
 */
#include "session/reach.hpp"

#include <variant>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "qv/net/tcpbridge.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/client.hpp"

namespace qv::viewer {
namespace {

using Clock = std::chrono::steady_clock;

// Truncates toward zero, so 1.9 ms is shown as 1.
long long whole_ms(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Carries over only the address and port, with no socket involved, so that TCP peers can share
// endpoint_text and the far_end field.
asio::ip::udp::endpoint as_udp(const asio::ip::tcp::endpoint& endpoint) {
    return asio::ip::udp::endpoint(endpoint.address(), endpoint.port());
}

std::string tcp_endpoint_text(const asio::ip::tcp::endpoint& endpoint) { return endpoint_text(as_udp(endpoint)); }

// Each road's QUIC attempt, with the texts for its time-out. `far_end` names
// the relay or the peer when `address` is the bridge's.
asio::awaitable<Result<ReachedHost>> connect_over(net::QuicEndpoint endpoint, asio::ip::udp::endpoint address,
                                                  const ReachSettings& settings, std::string label,
                                                  std::string_view timeout_text, HostRoute route,
                                                  std::optional<asio::ip::udp::endpoint> far_end = std::nullopt) {
    // The endpoint is a by-value parameter and so lives in this coroutine's frame, where
    // quic_connect_host can refer to it across the await. The time limit counts from here, leaving
    // out the time that punching or setting up the relay took.
    auto connecting = quic_connect_host(endpoint, address, settings.pin, Clock::now() + settings.tunnel_limit);
    auto connected = co_await std::move(connecting);
    if (!connected) {
        // Only a time-out gets the road's own wording; other errors bring their text from
        // quic_connect_host.
        if (connected.error().kind == net::ConnectError::Kind::TimedOut) co_return fail(std::string(timeout_text));
        co_return std::unexpected(connected.error().error);
    }
    // The endpoint is handed on together with its connection, so the two stay under one owner.
    co_return ReachedHost{std::move(endpoint), std::move(*connected), std::move(label), std::move(route), far_end};
}

asio::awaitable<Result<ReachedHost>> through_signalling(const std::string& code, const ReachSettings& settings,
                                                        const ViewerOutput& out, HostRoute route) {
    // A build that names no signalling server has none to fall back on.
    if (settings.server.empty()) {
        co_return fail(fmt::format("没有信令服务器可用：这个版本没有内置信令服务器。{}", without_signalling_hint));
    }
    out.print(fmt::format("改走信令服务器 {} …", settings.server));
    signal::RendezvousArgs args;
    args.server = settings.server;
    args.pins = settings.pins;
    args.code = code;
    args.role = signal::Role::viewer;
    args.punch_port = 0;
    args.wait_for_peer = settings.wait_for_peer;
    args.tcp_only = settings.tcp;
    // The option is a refusal and the argument a permission, hence the negation.
    args.allow_relay = !settings.no_relay;
    args.timings = settings.rendezvous_timings;
    args.stun_servers = settings.stun_servers;
    auto meeting = signal::rendezvous(std::move(args));
    auto met = co_await std::move(meeting);
    if (!met) co_return std::unexpected(met.error().error);

    if (auto* udp = std::get_if<signal::UdpOutcome>(&*met)) {
        out.print(fmt::format("P2P 直连已建立：{}（{}）", endpoint_text(udp->peer), udp->path));
        const auto peer = udp->peer;
        // QUIC has to go on with the very socket that did the punching: the opening in the NAT
        // belongs to its local port, and a fresh socket would have another. The `false` asks for
        // the client end, as in bind_client_endpoint.
        auto endpoint = net::make_endpoint(std::move(udp->socket), false);
        if (!endpoint) co_return fail("接管打洞 socket 失败", endpoint.error());
        auto connecting = connect_over(std::move(*endpoint), peer, settings, "打洞",
                                       "打洞成功了但 QUIC 6 秒内没握上手（对端没在监听？）", std::move(route));
        co_return co_await std::move(connecting);
    }
    if (auto* tcp = std::get_if<net::TcpPunchResult>(&*met)) {
        out.print(fmt::format("TCP 直连已建立：{}（{}，打洞 {}ms，L6）", tcp_endpoint_text(tcp->peer), tcp->path,
                              whole_ms(tcp->elapsed)));
        const std::string label = fmt::format("TCP 打洞（L6，{}）", tcp->path);
        auto bridging = net::quic_over_tcp(std::move(tcp->stream), false);
        auto bridged = co_await std::move(bridging);
        if (!bridged) co_return fail("在 TCP 通道上建立 QUIC 端点失败", bridged.error());
        // QUIC dials the bridge's address here, so the peer's own address goes along as far_end
        // for reached_address to report. The route names only the code, as it does for the other
        // signalling outcomes.
        auto connecting = connect_over(std::move(bridged->quic), bridged->bridge_address, settings, label,
                                       "TCP 通道已打通但 QUIC 6 秒内没握上手", std::move(route), as_udp(tcp->peer));
        co_return co_await std::move(connecting);
    }
    // The two other outcomes have returned, so the relay is what remains; std::get would throw
    // here if the variant gained a further kind.
    auto& relay = std::get<signal::RelayOutcome>(*met);
    const auto relay_address = as_udp(relay.addr);
    out.print(fmt::format("服务器中转已建立：{}（建连 {}ms）", endpoint_text(relay_address), whole_ms(relay.rtt)));
    auto bridging = net::quic_over_tcp(std::move(relay.stream), false);
    auto bridged = co_await std::move(bridging);
    if (!bridged) co_return fail("在中继通道上建立 QUIC 端点失败", bridged.error());
    auto connecting = connect_over(std::move(bridged->quic), bridged->bridge_address, settings, "服务器中转",
                                   "中继通道已建立但 QUIC 6 秒内没握上手", std::move(route), relay_address);
    co_return co_await std::move(connecting);
}

// The search on the local network, off the runtime's workers when it can be.
asio::awaitable<Result<std::optional<asio::ip::udp::endpoint>>> search_lan(const std::string& code,
                                                                           const ReachSettings& settings) {
    // Starts as a successful result with an empty optional, which means that nothing was found and
    // is kept apart from a search that failed.
    Result<std::optional<asio::ip::udp::endpoint>> found = std::nullopt;
    // Captures by reference into this coroutine's frame, which stays alive while the await below
    // is pending. The work must therefore be finished by the time `blocking` resumes it.
    auto search = [&] {
        found = settings.lan_search
                    ? settings.lan_search(code)
                    : lan_discover(code, settings.lan_wait, settings.lan_probe.value_or(default_lan_probe()));
    };
    if (settings.blocking) {
        auto searching = settings.blocking(search);
        co_await std::move(searching);
    } else {
        // Without `blocking` the search runs right here and holds the thread until it returns.
        search();
    }
    co_return found;
}

// Why the local network did not give the host.
struct LanMiss {
    // The kind decides which fields count: NotFound has neither, SearchFailed only the cause,
    // TimedOut only the address, Failed and Busy both.
    enum class Kind { NotFound, SearchFailed, TimedOut, Failed, Busy };
    Kind kind = Kind::NotFound;
    std::string address;  // the host found, when one was
    Error cause;          // the search's or the connection's error, when it failed
};

using LanFinding = std::variant<ReachedHost, LanMiss>;

// The host found on the local network and connected, or why not. With
// signalling to follow, each miss is printed as the step to the next road;
// without, only a host not found is (the run's ending error tells the rest).
asio::awaitable<Result<LanFinding>> through_lan(const std::string& code, const ReachSettings& settings,
                                                const ViewerOutput& out, const HostRoute& route,
                                                bool signalling_follows) {
    out.print(fmt::format("正在局域网内寻找持有 {} 的被控端 …", proto::code_to_string(code)));
    auto searching = search_lan(code, settings);
    auto found = co_await std::move(searching);
    if (!found) {
        if (signalling_follows) out.print(fmt::format("局域网发现出错（{}），直接走信令", found.error().display()));
        // A miss is returned as a value, so that by_code can go on to signalling; an error result
        // would end the run.
        co_return LanMiss{LanMiss::Kind::SearchFailed, {}, found.error()};
    }
    if (!*found) {
        out.print("同网段没找到");
        co_return LanMiss{LanMiss::Kind::NotFound};
    }
    // The first dereference opens the result and the second the optional; both were tested above.
    const asio::ip::udp::endpoint address = **found;
    const std::string address_text = endpoint_text(address);
    auto binding = bind_client_endpoint(0, asio::ip::udp::v4());
    auto bound = co_await std::move(binding);
    // A local socket that cannot be bound is an error and no miss, so by_code ends the run on it
    // even when signalling could follow.
    if (!bound) co_return fail("绑定本地 UDP 失败", bound.error());
    // The limit starts after the search, so a slow search does not shorten the time left to
    // connect.
    auto connecting = quic_connect_host(*bound, address, settings.pin, Clock::now() + settings.lan_connect_limit);
    auto connected = co_await std::move(connecting);
    if (connected) {
        // The address found counts as dialled, as a direct one does.
        co_return ReachedHost{std::move(*bound), std::move(*connected), fmt::format("局域网 {}", address_text),
                              HostRoute{route.code, address_text}};
    }
    if (connected.error().kind == net::ConnectError::Kind::TimedOut) {
        if (signalling_follows) out.print(fmt::format("局域网发现到 {}，但 2.5 秒没连上，改走信令", address_text));
        co_return LanMiss{LanMiss::Kind::TimedOut, address_text};
    }
    if (signalling_follows) {
        out.print(fmt::format("局域网发现到 {}，但 QUIC 连不上（{}），改走信令", address_text,
                              connected.error().error.display()));
    }
    // Both kinds go on to signalling when it follows. The difference matters to lan_only_failure,
    // which has a text of its own for a busy host.
    const auto kind = net::refused_as_busy(connected.error()) ? LanMiss::Kind::Busy : LanMiss::Kind::Failed;
    co_return LanMiss{kind, address_text, connected.error().error};
}

// What ends a run that has no signalling after the local network: the miss
// itself, each with its own text.
Error lan_only_failure(const LanMiss& miss, const ReachSettings& settings) {
    // Each kind returns its own error except Failed, which breaks out to the return below the
    // switch.
    switch (miss.kind) {
    case LanMiss::Kind::NotFound:
        return Error(std::string(settings.no_server ? no_server_miss_text : lan_only_miss_text));
    case LanMiss::Kind::SearchFailed: return miss.cause.context(std::string(lan_search_failed_text));
    case LanMiss::Kind::TimedOut:
        // The {:g} format drops trailing zeros: a limit of 2500 ms reads as 2.5 and one of 3000 ms
        // as 3.
        return Error(
            fmt::format("局域网发现到 {}，但 {:g} 秒没连上。确认被控端在跑、它的 UDP 端口没被防火墙挡；"
                        "不行就用 --connect <ip:端口> 直连。",
                        miss.address, std::chrono::duration<double>(settings.lan_connect_limit).count()));
    case LanMiss::Kind::Busy: return Error(std::string(host_busy_text));
    case LanMiss::Kind::Failed: break;
    }
    return miss.cause.context(fmt::format("局域网发现到 {}，但 QUIC 连不上", miss.address));
}

// Steps after the direct attempt: the code on the local network when asked,
// then the signalling server.
asio::awaitable<Result<ReachedHost>> by_code(const std::optional<std::string>& typed, const ReachSettings& settings,
                                             const ViewerOutput& out, HostRoute route) {
    if (!typed) co_return fail("需要连接码或 --connect <ip:port>");
    auto code = checked_code(*typed);
    if (!code) co_return std::unexpected(code.error());
    // The route keeps the code as typed, since pinning brings both sides to their normal form when
    // it compares them. The local search gets the checked form in *code, while signalling is given
    // the typed one.
    route.code = *typed;

    // Without a signalling server (none built in, none named) the local
    // network is the only place a code can be found.
    const bool no_signalling = settings.server.empty();
    if (settings.tcp) {
        out.print(fmt::format("--tcp：跳过局域网发现，直接信令 {} + TCP 打洞（L6）…", settings.server));
        // With --tcp the local network is skipped, so when the server is ruled out as well nothing
        // is left to try.
        if (settings.no_server) co_return fail(std::string(signal::tcp_without_server_text));
    } else if (settings.lan || settings.no_server || no_signalling) {
        // This branch is entered when the local search was asked for or is the only road. With a
        // server named and no_server unset, a miss leads on to signalling; if either condition
        // fails, the miss is final.
        const bool signalling_follows = !settings.no_server && !no_signalling;
        auto finding = through_lan(*code, settings, out, route, signalling_follows);
        auto found = co_await std::move(finding);
        if (!found) co_return std::unexpected(found.error());
        if (auto* reached = std::get_if<ReachedHost>(&*found)) co_return std::move(*reached);
        // What is not a ReachedHost is a LanMiss, so this std::get cannot throw. With no further
        // road the miss becomes the run's error.
        if (!signalling_follows) co_return std::unexpected(lan_only_failure(std::get<LanMiss>(*found), settings));
    } else {
        out.print("直接公网打洞（跳过局域网探测）…");
    }
    // `route` is still whole here, because through_lan took it by const reference.
    auto meeting = through_signalling(*typed, settings, out, std::move(route));
    co_return co_await std::move(meeting);
}

}  // namespace

ReachSettings reach_settings(const ViewerOptions& options, std::vector<std::string> pins) {
    // Covers what the command line decides; `pin` and the time limits, for instance, keep their
    // defaults until a caller sets them. `pins` and `pin` are different things: the first goes to
    // the rendezvous, the second is set on the endpoint in quic_connect_host.
    ReachSettings settings;
    settings.server = options.server;
    settings.pins = std::move(pins);
    settings.no_server = options.no_server;
    settings.lan = options.lan;
    settings.tcp = options.tcp;
    settings.no_relay = options.no_relay;
    return settings;
}

asio::ip::udp::endpoint reached_address(const ReachedHost& host) {
    // Over a bridge the connection's remote address is only the bridge's, so far_end wins when it
    // is set.
    return host.far_end.value_or(host.connection.remote_address());
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
    // An IPv6 address contains colons itself, so the brackets mark where the port begins. The text
    // also becomes HostRoute::address, which pinning compares with stored entries character by
    // character: a change of format would make recorded addresses stop matching.
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

asio::awaitable<Result<net::QuicEndpoint>> bind_client_endpoint(std::uint16_t port, asio::ip::udp family) {
    // The family must fit the address that will be dialled, which is why reach_host picks it from
    // the target. Port 0 leaves the choice of port to the system.
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    asio::error_code error;
    socket.open(family, error);
    // A failed open skips the bind, so `error` still holds the first cause at the check below.
    if (!error) socket.bind(asio::ip::udp::endpoint(family, port), error);
    if (error) co_return fail(fmt::format("绑定 UDP {} 失败", port), os_error_text(error));
    co_return net::make_endpoint(std::move(socket), false);
}

Result<void> set_expected_fingerprint(net::QuicEndpoint& endpoint, const net::Fingerprint& fingerprint) {
    if (endpoint.is_server) return fail("服务端端点不需要校验对端指纹");
    // The expected value and the client configuration are both replaced, so that they name the
    // same fingerprint. If building the configuration fails, `expected` is already set while the
    // old configuration is still in place, so a caller must not connect after an error.
    endpoint.expected->set(fingerprint);
    auto config = net::quic_client_config(endpoint.seen, fingerprint);
    if (!config) return std::unexpected(config.error());
    // Counts for connections opened afterwards, so the pin has to be set before connect is called.
    endpoint.endpoint.set_default_client_config(std::move(*config));
    return {};
}

std::optional<net::Fingerprint> seen_fingerprint(const net::QuicEndpoint& endpoint) {
    // Nothing comes back either when the endpoint has no slot for a fingerprint or when the slot
    // is still empty.
    return endpoint.seen ? endpoint.seen->load() : std::nullopt;
}

asio::awaitable<Result<net::Connection, net::ConnectError>> quic_connect_host(
    net::QuicEndpoint& endpoint, asio::ip::udp::endpoint address, const std::optional<net::Fingerprint>& pin,
    std::chrono::steady_clock::time_point deadline) {
    using Failed = std::unexpected<net::ConnectError>;
    if (pin) {
        // A pin that cannot be put in place ends the attempt, because going on would mean
        // connecting without the check that was asked for.
        if (auto pinned = set_expected_fingerprint(endpoint, *pin); !pinned) {
            co_return Failed(net::ConnectError{net::ConnectError::Kind::Failed, pinned.error()});
        }
    }
    auto connecting = endpoint.endpoint.connect(address, std::string(net::quic_server_name), deadline);
    auto connected = co_await std::move(connecting);
    // Tested before the general failure, which would put the handshake context in front of the
    // busy text. The close reason is copied over into the new error, to which through_lan applies
    // refused_as_busy again.
    if (!connected && net::refused_as_busy(connected.error())) {
        co_return Failed(net::ConnectError{net::ConnectError::Kind::Failed, Error(std::string(host_busy_text)),
                                           connected.error().close_reason});
    }
    // A time-out goes back untouched, because callers look at its kind and supply their own text.
    if (!connected && connected.error().kind == net::ConnectError::Kind::Failed) {
        co_return Failed(
            net::ConnectError{net::ConnectError::Kind::Failed, connected.error().error.context("QUIC 握手失败")});
    }
    co_return connected;
}

asio::awaitable<Result<ReachedHost>> reach_host(const ConnectTarget& target, const ReachSettings& settings,
                                                const ViewerOutput& out) {
    std::optional<std::string> code;
    if (const auto* direct = std::get_if<DirectTarget>(&target)) {
        // A code given beside the address is the fallback; without one, a failed direct attempt
        // ends the run.
        code = direct->code;
        const std::string address = endpoint_text(direct->address);
        out.print(fmt::format("直连 {} …", address));
        const auto family = direct->address.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
        auto binding = bind_client_endpoint(0, family);
        auto bound = co_await std::move(binding);
        if (!bound) co_return fail("绑定本地 UDP 失败", bound.error());
        auto connecting =
            quic_connect_host(*bound, direct->address, settings.pin, Clock::now() + settings.direct_limit);
        auto connected = co_await std::move(connecting);
        if (connected) {
            // The route carries both, so pinning checks the host against earlier sightings of the
            // code and of the address.
            HostRoute route{code.value_or(std::string()), address};
            co_return ReachedHost{std::move(*bound), std::move(*connected), fmt::format("直连 {}", address),
                                  std::move(route)};
        }
        const bool timed_out = connected.error().kind == net::ConnectError::Kind::TimedOut;
        if (!code) {
            if (timed_out) {
                co_return fail(fmt::format("直连 {} 超时（5 秒）。确认被控端在跑、端口没被防火墙挡。", address));
            }
            co_return fail(fmt::format("直连 {} 失败", address), connected.error().error);
        }
        if (timed_out) {
            out.print("直连超时，改用连接码 …");
        } else {
            out.print(fmt::format("直连失败（{}），改用连接码 …", connected.error().error.display()));
        }
    } else {
        code = std::get<CodeTarget>(target).code;
    }
    // Starts with an empty route: the address tried above did not lead to a connection, so it must
    // not be recorded for the host that the code finds.
    auto finding = by_code(code, settings, out, HostRoute{});
    co_return co_await std::move(finding);
}

}  // namespace qv::viewer
