// The rendezvous, read as its phases: bind the punch socket, register the
// code with the signalling server, meet the peer, gather and exchange
// candidates, punch UDP, and fall back to the relay and then to TCP
// simultaneous open. Each phase is a function below; `rendezvous` at the end
// runs them in order and owns what they share.
#include "qv/signal/rendezvous.hpp"

#include <fmt/format.h>

#include <stop_token>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "peer_candidates.hpp"
#include "qv/core/blocking.hpp"
#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/candidate.hpp"
#include "qv/net/gather.hpp"
#include "qv/net/local_addresses.hpp"
#include "qv/net/progress.hpp"
#include "qv/net/punch.hpp"
#include "qv/proto/code.hpp"
#include "signal_reads.hpp"

namespace qv::signal {

namespace {

using Clock = std::chrono::steady_clock;
using detail::PeerCandidates;
using detail::punch_targets;
using detail::TimedRead;
using asio::ip::udp;

constexpr std::string_view log_target = "qv_signal::rendezvous";

RendezvousError plain(Error error) { return RendezvousError{std::move(error), false}; }
std::unexpected<RendezvousError> failure(std::string message) {
    return std::unexpected(plain(Error(std::move(message))));
}
std::unexpected<RendezvousError> failure(std::string message, const Error& cause) {
    return std::unexpected(plain(Error(std::move(message), cause)));
}
std::unexpected<RendezvousError> failure(const SignalError& error) { return std::unexpected(plain(to_error(error))); }

std::uint32_t capped_ms(Clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, 4294967295));
}

// Peer kinds are shown only when they are ones this system knows: the text
// came from the peer and is never printed as it arrived.
std::string_view shown_kind(std::string_view kind) {
    for (const std::string_view known : {"host", "srflx", "prflx", "predicted", "relay", "tcp-host", "tcp-srflx"}) {
        if (kind == known) return known;
    }
    return "?";
}

// Why a blocking task ended without its result.
Error task_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("未知异常");
    }
}

// Runs blocking work on the rendezvous's own worker thread and resumes here
// when it returned; work that throws comes back as the error. Cancelling the
// awaiting coroutine (the caller abandons the rendezvous) requests `stop`:
// the punch polls it between probes and closes its socket within moments.
// Gathering does not look at it; it ends on its own, after the query of the
// own addresses and STUN's 800 ms. Either way the caller resumes only after
// the work has returned.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F&>>> run_blocking(asio::thread_pool& pool, std::stop_source stop, F work) {
    try {
        auto running = qv::run_blocking(pool.get_executor(), std::move(work), std::move(stop));
        co_return co_await std::move(running);
    } catch (...) {
        co_return std::unexpected(task_failure(std::current_exception()));
    }
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

using Outcome = Result<RendezvousOutcome, RendezvousError>;
template <class T>
using Step = Result<T, RendezvousError>;

struct BoundPunchSocket {
    udp::socket socket;
    std::uint16_t local_port = 0;
};

// The punch socket is bound before the server is contacted and kept for the
// whole rendezvous: gathering and the punch work on duplicates of it, so the
// port the peer learns is the port the punch and QUIC use. A busy port gets
// more tries: it may be held for a moment longer, for instance by the socket
// of a session that just ended.
asio::awaitable<Step<BoundPunchSocket>> bind_punch_socket_with_retries(const RendezvousArgs& args) {
    const auto& timings = args.timings;
    auto executor = co_await asio::this_coro::executor;
    std::optional<udp::socket> punch_socket;
    Error bind_error;
    for (int attempt = 1; attempt <= timings.bind_attempts; ++attempt) {
        auto bound = net::bind_punch_socket(executor, args.punch_port);
        if (bound) {
            punch_socket.emplace(std::move(*bound));
            break;
        }
        bind_error = bound.error();
        if (attempt < timings.bind_attempts) {
            asio::steady_timer pause(executor, timings.bind_retry);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    if (!punch_socket) co_return failure(fmt::format("绑定打洞端口 {} 失败", args.punch_port), bind_error);
    asio::error_code ec;
    const auto local = punch_socket->local_endpoint(ec);
    if (ec) co_return failure(ec.message());
    co_return BoundPunchSocket{std::move(*punch_socket), local.port()};
}

// Opens the signalling connection, whose hello registers the code and our role.
asio::awaitable<Step<SignalClient>> register_code(const RendezvousArgs& args, const std::string& code) {
    auto connecting = connect_signal(args.server, code, args.role, args.pins);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return failure(connected.error());
    net::print_progress_line(fmt::format("信令已连接：{}（连接码 {}），等待对端上线 …", args.server, code));
    co_return std::move(*connected);
}

// Waits for the server to pair us with the peer. Whatever came before (a
// peer list, candidates, relay tokens) is dropped, and so is the pairing
// message's own peer list: the exchange starts fresh once both are there.
// The deadline is tested between reads, so the error comes up to one read
// period late; the host waits without one.
asio::awaitable<Step<void>> meet_peer(SignalClient& client, const RendezvousArgs& args) {
    const auto peer_deadline = args.wait_for_peer ? std::optional(Clock::now() + *args.wait_for_peer) : std::nullopt;
    for (bool waiting = true; waiting;) {
        if (peer_deadline && Clock::now() >= *peer_deadline) {
            co_return failure(
                fmt::format("等不到对端上线（{} 秒）。确认对方也填了同一个连接码。",
                            std::chrono::duration_cast<std::chrono::seconds>(*args.wait_for_peer).count()));
        }
        auto read = co_await detail::read_within(client, args.timings.peer_read);
        switch (read.kind) {
        case TimedRead::Kind::TimedOut: break;
        case TimedRead::Kind::End: co_return failure("信令连接被服务器关闭");
        case TimedRead::Kind::Failed: co_return failure(read.error);
        case TimedRead::Kind::Message:
            if (std::holds_alternative<Session>(read.message)) waiting = false;
            if (const auto* bye = std::get_if<Bye>(&read.message)) {
                co_return failure("服务器断开：" + printable_text(bye->reason));
            }
            break;
        }
    }
    net::print_progress_line("对端已上线，开始交换候选 …");
    co_return Step<void>();
}

// QV_FORCE_RELAY: the first usable relay token within the wait, and the relay
// through it. Nothing else is tried, so a relay that fails is the result.
// Running out of time says why a token may never come, whether the last read
// ran into the deadline or no time was left for one.
asio::awaitable<Outcome> relay_only(SignalClient& client, const RendezvousArgs& args) {
    constexpr std::string_view no_token = "等待中继凭证超时（服务端可能未升级，或对端版本低于 2.7.0）";
    const auto deadline = Clock::now() + args.timings.forced_relay_wait;
    for (;;) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining <= std::chrono::milliseconds::zero()) co_return failure(std::string(no_token));
        auto read = co_await detail::read_within(client, remaining);
        if (read.kind == TimedRead::Kind::TimedOut) co_return failure(std::string(no_token));
        if (read.kind == TimedRead::Kind::End) co_return failure("信令连接被服务器关闭");
        if (read.kind == TimedRead::Kind::Failed) co_return failure(read.error);
        if (const auto* bye = std::get_if<Bye>(&read.message)) {
            co_return failure("对端断开：" + printable_text(bye->reason));
        }
        const auto* relay = std::get_if<Relay>(&read.message);
        if (relay == nullptr || !usable_relay_token(relay->token)) continue;
        net::print_progress_line("QV_FORCE_RELAY：跳过打洞，直接走服务器中转 …");
        auto relaying = relay_connect(args.server, relay->token, args.role, args.timings.relay_connect);
        auto relayed = co_await std::move(relaying);
        if (!relayed) co_return std::unexpected(plain(relayed.error()));
        co_return RendezvousOutcome(std::move(*relayed));
    }
}

// Our UDP candidates. STUN blocks, so it runs as a blocking task on a
// duplicate of the punch socket, which is closed as soon as the task ends:
// the mapping STUN sees is the punch socket's own.
asio::awaitable<Step<net::UdpCandidates>> gather_our_candidates(asio::thread_pool& blocking, std::stop_source stop,
                                                                udp::socket& punch_socket, std::uint16_t local_port,
                                                                const RendezvousArgs& args) {
    auto gather_duplicate = net::duplicate_socket(punch_socket);
    if (!gather_duplicate) co_return failure("复制打洞 socket 失败", gather_duplicate.error());
    auto gathering = run_blocking(blocking, std::move(stop),
                                  [duplicate = std::move(*gather_duplicate), local_port, stun = args.stun_servers,
                                   gather = args.gather_udp]() mutable {
                                      const auto servers = stun ? *stun : net::default_stun_servers();
                                      auto gathered =
                                          gather ? gather(duplicate.get(), local_port, servers)
                                                 : net::gather_udp_candidates(duplicate.get(), local_port, servers);
                                      duplicate = net::SocketDuplicate();  // closed as soon as the task ends
                                      return gathered;
                                  });
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return failure("候选收集任务失败", gathered.error());
    co_return std::move(*gathered);
}

asio::awaitable<Step<void>> announce_candidates(SignalClient& client, const net::UdpCandidates& ours) {
    for (const auto& candidate : ours.candidates) {
        net::print_progress_line(fmt::format("  本端候选 {} {}:{}", candidate.kind, candidate.addr, candidate.port));
    }
    const Signal our_list = Candidates{ours.candidates};
    auto announced = co_await write_signal(client, our_list);
    if (!announced) co_return failure(announced.error());
    co_return Step<void>();
}

// The peer's candidates, until it names a UDP one or the wait runs out; TCP
// candidates and a relay token are kept on the way for the fallbacks. TCP
// candidates alone do not end the wait: without a UDP one there is nothing
// to punch.
asio::awaitable<Step<void>> collect_peer_candidates(SignalClient& client, const RendezvousTimings& timings,
                                                    detail::CandidateWait& wait) {
    const auto deadline = Clock::now() + timings.candidate_wait;
    while (Clock::now() < deadline) {
        auto read = co_await detail::read_within(client, timings.candidate_read);
        if (read.kind == TimedRead::Kind::TimedOut) continue;
        if (read.kind == TimedRead::Kind::End) co_return failure("信令连接被服务器关闭");
        if (read.kind == TimedRead::Kind::Failed) co_return failure(read.error);
        if (const auto bye = wait.take(read.message)) co_return failure("对端断开：" + printable_text(*bye));
        if (wait.done()) break;
    }
    if (wait.peer.udp.empty()) co_return failure("6 秒内没收到对端候选。对方的信令可能连的不是同一个服务器。");
    co_return Step<void>();
}

// Where the punch aims. The peer's texts are shown only as parsed addresses:
// they came from the peer and are never printed as they arrived.
Step<std::vector<udp::endpoint>> aim_punch(const PeerCandidates& peer) {
    auto targets = punch_targets(peer.udp, net::local_directed_broadcasts());
    for (const auto& candidate : peer.udp) {
        const auto ip = net::parse_candidate_address(candidate.addr);
        if (!ip) continue;
        net::print_progress_line(
            fmt::format("  对端候选 {} {}:{}", shown_kind(candidate.kind), ip->to_string(), candidate.port));
    }
    if (targets.empty()) return failure("对端候选全部解析失败（数据可疑）");
    return targets;
}

// The UDP punch, a blocking task on a second duplicate of the punch socket.
// Nothing (no path within the time) sends the caller to the fallbacks; a task
// that failed ends the rendezvous.
asio::awaitable<Step<std::optional<net::PunchResult>>> punch_udp(asio::thread_pool& blocking, std::stop_source stop,
                                                                 udp::socket& punch_socket, const std::string& code,
                                                                 std::vector<udp::endpoint> targets,
                                                                 const RendezvousArgs& args) {
    const auto token = punch_token(code);
    auto punch_duplicate = net::duplicate_socket(punch_socket);
    if (!punch_duplicate) co_return failure("复制打洞 socket 失败", punch_duplicate.error());
    net::print_progress_line(fmt::format("开始打洞（{} 个目标，最多 {} 秒）…", targets.size(),
                                         std::chrono::duration_cast<std::chrono::seconds>(args.timings.punch).count()));
    net::PunchOptions options;
    options.stop = stop.get_token();
    auto punching = run_blocking(blocking, std::move(stop),
                                 [duplicate = std::move(*punch_duplicate), token, targets = std::move(targets),
                                  limit = args.timings.punch, options, punch = args.udp_punch]() mutable {
                                     auto result =
                                         punch ? punch(duplicate.get(), token, targets, limit, options)
                                               : net::udp_punch(duplicate.get(), token, targets, limit, options);
                                     duplicate = net::SocketDuplicate();
                                     return result;
                                 });
    auto punch_ended = co_await std::move(punching);
    if (!punch_ended) co_return failure("打洞任务失败", punch_ended.error());
    co_return std::move(*punch_ended);
}

// A punched path: the punch socket itself goes to the caller for QUIC. The
// peer learns the path from `established`; a failed send changes nothing.
asio::awaitable<RendezvousOutcome> take_punched_path(SignalClient& client, udp::socket punch_socket,
                                                     const net::PunchResult& punched) {
    const std::string path = punched.inbound ? "p2p-in" : "p2p-out";
    const auto rtt = capped_ms(punched.elapsed);
    const auto peer_text = endpoint_text(punched.peer);
    log::info(log_target, "UDP 打洞成功 peer={} rtt_ms={} path={}", peer_text, rtt, path);
    net::print_progress_line(fmt::format("已打通：{}（{}ms，{}）", peer_text, rtt, path));
    const Signal established = Established{path, rtt};
    co_await write_signal(client, established);  // a failed send changes nothing
    co_return RendezvousOutcome(UdpOutcome{std::move(punch_socket), punched.peer, path});
}

// After a failed punch: the relay, when it is allowed and a token is at hand.
// A token that came during the candidate wait is used as it is; otherwise a
// short drain of the connection may still bring one (and drops anything
// else, a bye included: the TCP attempt follows either way). A relay that
// fails is printed, and the caller goes on with TCP.
asio::awaitable<std::optional<RelayOutcome>> relay_after_failed_punch(SignalClient& client, const RendezvousArgs& args,
                                                                      std::optional<std::string>& relay_token) {
    const auto& timings = args.timings;
    if (!args.allow_relay) co_return std::nullopt;
    if (!relay_token) {
        for (int i = 0; i < timings.drain_reads; ++i) {
            auto read = co_await detail::read_within(client, timings.drain_read);
            if (read.kind != TimedRead::Kind::Message) break;
            if (const auto* relay = std::get_if<Relay>(&read.message)) {
                if (usable_relay_token(relay->token)) relay_token = relay->token;
            }
        }
    }
    if (!relay_token) co_return std::nullopt;
    net::print_progress_line("UDP 打洞没有通，尝试服务器中转 …");
    auto relaying = relay_connect(args.server, *relay_token, args.role, timings.relay_connect);
    auto relayed = co_await std::move(relaying);
    if (relayed) {
        const Signal established = Established{"relay", capped_ms(relayed->rtt)};
        co_await write_signal(client, established);
        co_return std::move(*relayed);
    }
    net::print_progress_line(fmt::format("中继建连失败：{}，继续试 TCP 同时打开（L6）…", relayed.error().display()));
    co_return std::nullopt;
}

// The last way through: TCP simultaneous open, which borrows the signalling
// connection for its own exchange. Its result, success or failure, is the
// rendezvous's.
asio::awaitable<Outcome> open_tcp_simultaneously(SignalClient& client, const RendezvousArgs& args,
                                                 std::vector<net::Candidate> peer_tcp,
                                                 std::optional<asio::ip::address_v4> public_ipv4) {
    detail::ClientSignalling signalling(client);
    net::TcpPunchArgs tcp_args;
    tcp_args.peer_candidates = std::move(peer_tcp);
    tcp_args.public_address = public_ipv4;
    tcp_args.side = args.role == Role::host ? net::TcpPunchSide::Host : net::TcpPunchSide::Viewer;
    tcp_args.gather = [](const std::optional<asio::ip::address_v4>& public_ipv4, std::span<const std::uint16_t> ports) {
        return net::gather_tcp_candidates(public_ipv4, ports);
    };
    tcp_args.port_base = args.tcp_port_base;
    tcp_args.timings = args.timings.tcp;
    auto tcp_punching = net::tcp_punch(signalling, std::move(tcp_args));
    auto tcp = co_await std::move(tcp_punching);
    if (!tcp) co_return std::unexpected(std::move(tcp.error()));
    co_return RendezvousOutcome(std::move(*tcp));
}

// Everything after the server paired the two sides: whatever fails from here
// on is the peer's or the path's, not the server's.
asio::awaitable<Outcome> connect_paired(SignalClient& client, const RendezvousArgs& args, const std::string& code,
                                        udp::socket punch_socket_taken, std::uint16_t local_port, bool forced_relay) {
    if (forced_relay) co_return co_await relay_only(client, args);
    std::optional<udp::socket> punch_socket(std::move(punch_socket_taken));

    // One worker thread for the two blocking tasks, one after the other, each
    // awaited before the rendezvous goes on: none runs once it has returned.
    // While one runs, only cancelling the rendezvous reaches it, through
    // `stop_punch` (see run_blocking above).
    asio::thread_pool blocking(1);
    std::stop_source stop_punch;

    auto gathered = co_await gather_our_candidates(blocking, stop_punch, *punch_socket, local_port, args);
    if (!gathered) co_return std::unexpected(std::move(gathered.error()));
    const net::UdpCandidates ours = std::move(*gathered);
    auto announced = co_await announce_candidates(client, ours);
    if (!announced) co_return std::unexpected(std::move(announced.error()));

    detail::CandidateWait wait;
    wait.allow_relay = args.allow_relay;
    if (args.tcp_only) {
        net::print_progress_line("已启用 --tcp：跳过 UDP 打洞，直接进入 TCP 同时打开（L6）");
    } else {
        auto collected = co_await collect_peer_candidates(client, args.timings, wait);
        if (!collected) co_return std::unexpected(std::move(collected.error()));
        auto targets = aim_punch(wait.peer);
        if (!targets) co_return std::unexpected(std::move(targets.error()));
        auto punched = co_await punch_udp(blocking, stop_punch, *punch_socket, code, std::move(*targets), args);
        if (!punched) co_return std::unexpected(std::move(punched.error()));
        if (*punched) co_return co_await take_punched_path(client, std::move(*punch_socket), **punched);

        log::warn(log_target, "UDP 打洞 8 秒没通，进入中继兜底");
        auto relayed = co_await relay_after_failed_punch(client, args, wait.relay_token);
        if (relayed) co_return RendezvousOutcome(std::move(*relayed));
    }

    if (!args.tcp_only) net::print_progress_line("UDP 打洞没有通，改试 TCP 同时打开（L6）…");
    punch_socket.reset();  // on the host this frees the QUIC port before TCP takes its own
    co_return co_await open_tcp_simultaneously(client, args, std::move(wait.peer.tcp), ours.public_ipv4);
}

}  // namespace

asio::awaitable<Result<RendezvousOutcome, RendezvousError>> rendezvous(RendezvousArgs args) {
    // --tcp means TCP hole punching and nothing else: it wins over the
    // variable, which is left aside with a word in the log.
    bool forced_relay = force_relay_requested();
    if (forced_relay && args.tcp_only) {
        log::warn(log_target, "QV_FORCE_RELAY 不起作用：--tcp 只走 TCP 打洞，不走中继");
        forced_relay = false;
    }
    // The two settings contradict each other: refused before anything is bound or opened.
    if (forced_relay && !args.allow_relay) co_return failure("QV_FORCE_RELAY 与 --no-relay 冲突");

    auto normalized = proto::normalize_code(args.code);
    if (!normalized) co_return failure(fmt::format("连接码不合法：{}", normalized.error().display()));
    const std::string code = *normalized;

    auto bound = co_await bind_punch_socket_with_retries(args);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    std::optional<udp::socket> punch_socket(std::move(bound->socket));
    const std::uint16_t local_port = bound->local_port;

    auto registered = co_await register_code(args, code);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    SignalClient& client = *registered;

    auto met = co_await meet_peer(client, args);
    if (!met) co_return std::unexpected(std::move(met.error()));
    auto connected = co_await connect_paired(client, args, code, std::move(*punch_socket), local_port, forced_relay);
    if (!connected) connected.error().paired = true;
    co_return connected;
}

}  // namespace qv::signal
