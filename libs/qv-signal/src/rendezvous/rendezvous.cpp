// The rendezvous: code, punch socket, signalling, the wait for the peer, the
// candidate exchange, then the UDP punch, the relay and TCP simultaneous open.
#include "qv/signal/rendezvous.hpp"

#include <fmt/format.h>

#include <stop_token>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/candidate.hpp"
#include "qv/net/gather.hpp"
#include "qv/net/local_addresses.hpp"
#include "qv/net/progress.hpp"
#include "qv/net/punch.hpp"
#include "qv/proto/code.hpp"
#include "peer_candidates.hpp"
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
// awaiting coroutine (the caller abandons the rendezvous) requests `stop`,
// which the work polls: its sockets are then closed within moments instead of
// when the work runs out of time.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F>>> run_blocking(asio::thread_pool& pool, std::stop_source stop, F work) {
    using R = Result<std::invoke_result_t<F>>;
    auto initiate = [&pool, stop, work = std::move(work)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) mutable { stop.request_stop(); });
        auto resume_on = asio::get_associated_executor(handler);
        asio::post(pool, [handler = std::move(handler), work = std::move(work), resume_on, slot]() mutable {
            R result = std::unexpected(Error());
            try {
                result = work();
            } catch (...) {
                result = std::unexpected(task_failure(std::current_exception()));
            }
            asio::post(resume_on, [handler = std::move(handler), result = std::move(result), slot]() mutable {
                if (slot.is_connected()) slot.clear();
                std::move(handler)(std::move(result));
            });
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(initiate),
                                                                                   asio::use_awaitable);
}

std::string endpoint_text(const udp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

asio::awaitable<Result<RendezvousOutcome, RendezvousError>> rendezvous(RendezvousArgs args) {
    const auto& timings = args.timings;
    auto executor = co_await asio::this_coro::executor;

    // 1. Forced relay.
    const bool forced_relay = force_relay_requested();
    if (forced_relay && !args.allow_relay) co_return failure("QV_FORCE_RELAY 与 --no-relay 冲突");

    // 2. Code.
    auto normalized = proto::normalize_code(args.code);
    if (!normalized) co_return failure(fmt::format("连接码不合法：{}", normalized.error().display()));
    const std::string code = *normalized;

    // 3. Punch socket, bound before the server is contacted.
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

    // 4. Local port.
    asio::error_code ec;
    const auto local = punch_socket->local_endpoint(ec);
    if (ec) co_return failure(ec.message());
    const std::uint16_t local_port = local.port();

    // 5. Signalling.
    auto connecting = connect_signal(args.server, code, args.role, args.pins);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return failure(connected.error());
    SignalClient& client = *connected;
    net::print_progress_line(fmt::format("信令已连接：{}（连接码 {}），等待对端上线 …", args.server, code));

    // 7. Wait for the peer.
    const auto peer_deadline = args.wait_for_peer ? std::optional(Clock::now() + *args.wait_for_peer) : std::nullopt;
    for (bool waiting = true; waiting;) {
        if (peer_deadline && Clock::now() >= *peer_deadline) {
            co_return failure(
                fmt::format("等不到对端上线（{} 秒）。确认对方也填了同一个连接码。",
                            std::chrono::duration_cast<std::chrono::seconds>(*args.wait_for_peer).count()));
        }
        auto read = co_await detail::read_within(client, timings.peer_read);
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
    // 8. The peer is there; its first peer list and any earlier token are dropped.
    net::print_progress_line("对端已上线，开始交换候选 …");

    // 9. Forced relay: wait for a token and use it, nothing else.
    if (forced_relay) {
        const auto deadline = Clock::now() + timings.forced_relay_wait;
        for (;;) {
            const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (remaining <= std::chrono::milliseconds::zero()) {
                co_return failure("等待中继凭证超时（服务端可能未升级，或对端版本低于 2.7.0）");
            }
            auto read = co_await detail::read_within(client, remaining);
            if (read.kind == TimedRead::Kind::TimedOut) co_return failure("等待中继凭证超时");
            if (read.kind == TimedRead::Kind::End) co_return failure("信令连接被服务器关闭");
            if (read.kind == TimedRead::Kind::Failed) co_return failure(read.error);
            if (const auto* bye = std::get_if<Bye>(&read.message)) {
                co_return failure("对端断开：" + printable_text(bye->reason));
            }
            const auto* relay = std::get_if<Relay>(&read.message);
            if (relay == nullptr || !usable_relay_token(relay->token)) continue;
            net::print_progress_line("QV_FORCE_RELAY：跳过打洞，直接走服务器中转 …");
            auto relaying = relay_connect(args.server, relay->token, args.role, timings.relay_connect);
            auto relayed = co_await std::move(relaying);
            if (!relayed) co_return std::unexpected(plain(relayed.error()));
            co_return RendezvousOutcome(std::move(*relayed));
        }
    }

    // 10. Gathering, on a duplicate of the punch socket in a blocking task.
    asio::thread_pool blocking(1);
    std::stop_source stop_punch;
    struct StopOnExit {
        std::stop_source& stop;
        ~StopOnExit() { stop.request_stop(); }
    } stop_on_exit{stop_punch};

    auto gather_duplicate = net::duplicate_socket(*punch_socket);
    if (!gather_duplicate) co_return failure("复制打洞 socket 失败", gather_duplicate.error());
    auto gathering = run_blocking(blocking, stop_punch,
                                  [duplicate = std::move(*gather_duplicate), local_port, stun = args.stun_servers,
                                   gather = args.gather_udp]() mutable {
                                      const auto servers = stun ? *stun : net::default_stun_servers();
                                      auto gathered = gather ? gather(duplicate.get(), local_port, servers)
                                                             : net::gather_udp_candidates(duplicate.get(), local_port,
                                                                                          servers);
                                      duplicate = net::SocketDuplicate();  // closed as soon as the task ends
                                      return gathered;
                                  });
    auto gathered = co_await std::move(gathering);
    if (!gathered) co_return failure("候选收集任务失败", gathered.error());
    const net::UdpCandidates ours = std::move(*gathered);

    // 11-12. Announce our candidates.
    for (const auto& candidate : ours.candidates) {
        net::print_progress_line(fmt::format("  本端候选 {} {}:{}", candidate.kind, candidate.addr, candidate.port));
    }
    const Signal our_list = Candidates{ours.candidates};
    auto announced = co_await write_signal(client, our_list);
    if (!announced) co_return failure(announced.error());

    detail::CandidateWait wait;
    wait.allow_relay = args.allow_relay;
    PeerCandidates& peer = wait.peer;
    std::optional<std::string>& relay_token = wait.relay_token;
    if (args.tcp_only) {
        // 13.
        net::print_progress_line("已启用 --tcp：跳过 UDP 打洞，直接进入 TCP 同时打开（L6）");
    } else {
        // 14. Candidate wait.
        const auto deadline = Clock::now() + timings.candidate_wait;
        while (Clock::now() < deadline) {
            auto read = co_await detail::read_within(client, timings.candidate_read);
            if (read.kind == TimedRead::Kind::TimedOut) continue;
            if (read.kind == TimedRead::Kind::End) co_return failure("信令连接被服务器关闭");
            if (read.kind == TimedRead::Kind::Failed) co_return failure(read.error);
            if (const auto bye = wait.take(read.message)) co_return failure("对端断开：" + printable_text(*bye));
            if (wait.done()) break;
        }
        // 15.
        if (peer.udp.empty()) co_return failure("6 秒内没收到对端候选。对方的信令可能连的不是同一个服务器。");

        // 16-17. Targets: only parsed addresses are shown.
        const auto targets = punch_targets(peer.udp, net::local_directed_broadcasts());
        for (const auto& candidate : peer.udp) {
            const auto ip = net::parse_candidate_address(candidate.addr);
            if (!ip) continue;
            net::print_progress_line(
                fmt::format("  对端候选 {} {}:{}", shown_kind(candidate.kind), ip->to_string(), candidate.port));
        }
        if (targets.empty()) co_return failure("对端候选全部解析失败（数据可疑）");

        // 18-19. Punch.
        const auto token = punch_token(code);
        auto punch_duplicate = net::duplicate_socket(*punch_socket);
        if (!punch_duplicate) co_return failure("复制打洞 socket 失败", punch_duplicate.error());
        net::print_progress_line(fmt::format("开始打洞（{} 个目标，最多 {} 秒）…", targets.size(),
                                             std::chrono::duration_cast<std::chrono::seconds>(timings.punch).count()));
        net::PunchOptions options;
        options.stop = stop_punch.get_token();
        auto punching = run_blocking(blocking, stop_punch,
                                     [duplicate = std::move(*punch_duplicate), token, targets, limit = timings.punch,
                                      options, punch = args.udp_punch]() mutable {
                                         auto result = punch ? punch(duplicate.get(), token, targets, limit, options)
                                                             : net::udp_punch(duplicate.get(), token, targets, limit,
                                                                              options);
                                         duplicate = net::SocketDuplicate();
                                         return result;
                                     });
        auto punch_ended = co_await std::move(punching);
        if (!punch_ended) co_return failure("打洞任务失败", punch_ended.error());
        const auto punched = std::move(*punch_ended);

        if (punched) {
            // 20.
            const std::string path = punched->inbound ? "p2p-in" : "p2p-out";
            const auto rtt = capped_ms(punched->elapsed);
            const auto peer_text = endpoint_text(punched->peer);
            log::info(log_target, "UDP 打洞成功 peer={} rtt_ms={} path={}", peer_text, rtt, path);
            net::print_progress_line(fmt::format("已打通：{}（{}ms，{}）", peer_text, rtt, path));
            const Signal established = Established{path, rtt};
            co_await write_signal(client, established);  // a failed send changes nothing
            co_return RendezvousOutcome(UdpOutcome{std::move(*punch_socket), punched->peer, path});
        }

        // 21. Punch failed: the relay when allowed and a token is (or comes) at hand.
        log::warn(log_target, "UDP 打洞 8 秒没通，进入中继兜底");
        if (args.allow_relay) {
            if (!relay_token) {
                for (int i = 0; i < timings.drain_reads; ++i) {
                    auto read = co_await detail::read_within(client, timings.drain_read);
                    if (read.kind != TimedRead::Kind::Message) break;
                    if (const auto* relay = std::get_if<Relay>(&read.message)) {
                        if (usable_relay_token(relay->token)) relay_token = relay->token;
                    }
                }
            }
            if (relay_token) {
                net::print_progress_line("UDP 打洞没有通，尝试服务器中转 …");
                auto relaying = relay_connect(args.server, *relay_token, args.role, timings.relay_connect);
                auto relayed = co_await std::move(relaying);
                if (relayed) {
                    const Signal established = Established{"relay", capped_ms(relayed->rtt)};
                    co_await write_signal(client, established);
                    co_return RendezvousOutcome(std::move(*relayed));
                }
                net::print_progress_line(
                    fmt::format("中继建连失败：{}，继续试 TCP 同时打开（L6）…", relayed.error().display()));
            }
        }
    }

    // 22. TCP simultaneous open.
    if (!args.tcp_only) net::print_progress_line("UDP 打洞没有通，改试 TCP 同时打开（L6）…");
    punch_socket.reset();  // on the host this frees the QUIC port before TCP takes its own
    detail::ClientSignalling signalling(client);
    net::TcpPunchArgs tcp_args;
    tcp_args.peer_candidates = std::move(peer.tcp);
    tcp_args.public_address = ours.public_ipv4;
    tcp_args.side = args.role == Role::host ? net::TcpPunchSide::Host : net::TcpPunchSide::Viewer;
    tcp_args.gather = [](const std::optional<asio::ip::address_v4>& public_ipv4, std::span<const std::uint16_t> ports) {
        return net::gather_tcp_candidates(public_ipv4, ports);
    };
    tcp_args.port_base = args.tcp_port_base;
    tcp_args.timings = timings.tcp;
    auto tcp_punching = net::tcp_punch(signalling, std::move(tcp_args));
    auto tcp = co_await std::move(tcp_punching);
    if (!tcp) co_return std::unexpected(std::move(tcp.error()));
    co_return RendezvousOutcome(std::move(*tcp));
}

}  // namespace qv::signal
