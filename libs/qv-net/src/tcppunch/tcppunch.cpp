// The TCP simultaneous-open procedure: announce, wait for the peer's
// candidates, connect, collect, agree, choose, report.
#include <algorithm>
#include <limits>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/gather.hpp"
#include "qv/net/progress.hpp"
#include "tcp/tcp_stream.hpp"
#include "tcppunch_tasks.hpp"

namespace qv::net {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using detail::AgreedTcp;
using detail::close_quietly;
using detail::first_to_speak;
using detail::tcp_endpoint_text;

constexpr std::string_view failed_no_candidates =
    "TCP 打洞（L6）失败：12 秒内没收到对端的 TCP 候选。对方可能是旧版本（不支持 L6），或没有加 --tcp 也没有走到兜底阶段。";
// Names the ports probed from this side's base, which QV_TCP_PORT_BASE moves.
std::string failed_no_connection(std::uint16_t base) {
    return fmt::format(
        "TCP 打洞（L6）也失败（12 秒内没有建立连接）。常见原因：1) 某一端的 NAT 不保留 TCP 端口（对端拿不到我们的外网端口）；"
        "2) 两端防火墙拦了 TCP {}-{}（需要放行入站与出站）；3) 两端不在同一网络却都只通告了内网候选（STUN 无响应）。",
        base, last_probed_tcp_port(base));
}
constexpr std::string_view failed_no_agreement =
    "TCP 打洞（L6）失败：连接建立了，但对端没有在同一条连接上应答（两端同时打开到了不同的候选对）。重试一次通常能好；持续出现请反馈日志。";

std::unexpected<TcpPunchError> punch_failed(std::string_view text) {
    return std::unexpected(TcpPunchError{Error(std::string(text)), true});
}
std::unexpected<TcpPunchError> signalling_failed(Error error) {
    return std::unexpected(TcpPunchError{std::move(error), false});
}

std::uint64_t whole_ms(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(elapsed).count());
}

struct Procedure {
    TcpPunchSignalling& signalling;
    TcpPunchArgs args;
    asio::any_io_executor executor;

    // Step 2: until a TCP candidate of the peer is known or the wait ends.
    asio::awaitable<Result<void, TcpPunchError>> wait_for_candidates(std::vector<Candidate>& peer_list) {
        const auto deadline = Clock::now() + args.timings.candidate_wait;
        for (;;) {
            if (Clock::now() >= deadline) co_return Result<void, TcpPunchError>{};
            if (!peer_list.empty()) co_return Result<void, TcpPunchError>{};
            auto read = co_await signalling.read(args.timings.candidate_read);
            using Kind = TcpPunchSignalling::Read::Kind;
            switch (read.kind) {
            case Kind::Candidates: keep_peer_tcp_candidates(peer_list, read.candidates); break;
            case Kind::Bye: co_return signalling_failed(Error("对端断开：" + printable_text(read.reason)));
            case Kind::Closed: co_return signalling_failed(Error("信令连接被服务器关闭"));
            case Kind::Failed: co_return signalling_failed(std::move(read.error));
            case Kind::TimedOut:
            case Kind::Other: break;
            }
        }
    }

    // Steps 4 and 5: every connection that comes up within the windows.
    asio::awaitable<std::vector<EstablishedTcp>> connect_and_collect(const std::vector<TcpAttempt>& plan) {
        std::vector<EstablishedTcp> collected;
        const auto start = Clock::now();
        if (plan.empty()) co_return collected;
        auto inbox = std::make_shared<detail::ConnectionInbox>(executor);
        detail::TaskGroup attempts(executor);
        const auto attempt_deadline = start + args.timings.connect_window;
        for (const auto& attempt : plan) {
            attempts.spawn(
                detail::tcp_connect_attempt(attempt.peer, attempt.local_port, attempt_deadline, inbox->sender()));
        }
        auto first = co_await inbox->receive(Clock::now() + args.timings.connect_window);
        if (first) {
            collected.push_back(std::move(*first));
            const auto window_end = Clock::now() + args.timings.collect_window;
            for (;;) {
                auto more = co_await inbox->receive(window_end);
                if (!more) break;
                collected.push_back(std::move(*more));
            }
        }
        attempts.abort_all();
        inbox->close_reading();
        const auto elapsed = Clock::now() - start;
        for (auto& connection : collected) connection.elapsed = elapsed;
        co_return collected;
    }

    // Step 7: the connections on which both ends sent and received the agreement.
    asio::awaitable<std::vector<AgreedTcp>> agree(std::vector<EstablishedTcp> collected) {
        const std::size_t total = collected.size();
        auto inbox = std::make_shared<detail::AgreementInbox>(executor);
        detail::TaskGroup agreements(executor);
        for (auto& connection : collected) agreements.spawn(detail::tcp_agree(std::move(connection), inbox->sender()));
        const auto deadline = Clock::now() + args.timings.agree_window;
        std::vector<AgreedTcp> agreed;
        while (agreed.size() < total) {
            auto next = co_await inbox->receive(deadline);
            if (!next) break;
            agreed.push_back(std::move(*next));
        }
        agreements.abort_all();
        inbox->close_reading();
        std::sort(agreed.begin(), agreed.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        co_return agreed;
    }

    asio::awaitable<Result<TcpPunchResult, TcpPunchError>> run() {
        // 1. Announce.
        const auto base = args.port_base.value_or(tcp_port_base_setting(env_var).value);
        const auto our_ports = probe_tcp_ports(base);
        auto our_candidates = args.gather ? args.gather(args.public_address, our_ports)
                                          : gather_tcp_candidates(args.public_address, our_ports);
        print_progress_line(
            fmt::format("TCP 打洞（L6）：本端端口 {}，公网地址 {}", join_ports(our_ports),
                        args.public_address ? args.public_address->to_string() : "未知（STUN 无响应）"));
        auto sent = co_await signalling.send_candidates(our_candidates);
        if (!sent) co_return signalling_failed(std::move(sent.error()));

        // 2. Wait for the peer's TCP candidates.
        std::vector<Candidate> peer_list;
        keep_peer_tcp_candidates(peer_list, args.peer_candidates);
        auto waited = co_await wait_for_candidates(peer_list);
        if (!waited) co_return std::unexpected(std::move(waited.error()));

        // 3. Read them.
        const auto peer = parse_peer_tcp_candidates(peer_list);
        if (peer.ports.empty()) co_return punch_failed(failed_no_candidates);
        print_progress_line(fmt::format("  对端 TCP：端口 {}，公网 {}，内网 {}", join_ports(peer.ports),
                                        join_addresses(peer.public_addresses), join_addresses(peer.private_addresses)));
        print_progress_line("开始 TCP 同时打开（最多 12 秒）…");

        // 4-6. Connect, collect, order.
        auto collected = co_await connect_and_collect(plan_tcp_attempts(our_ports, peer));
        if (collected.empty()) co_return punch_failed(failed_no_connection(base));
        if (collected.size() >= 2) {
            print_progress_line(fmt::format("同时成立了 {} 条 TCP 连接，挑两端都能确认的那条 …", collected.size()));
        }

        // 7-8. Agree and choose.
        auto agreed = co_await agree(std::move(collected));
        if (agreed.empty()) co_return punch_failed(failed_no_agreement);
        std::size_t chosen = 0;
        if (args.side == TcpPunchSide::Host && agreed.size() > 1) {
            auto spoke = co_await first_to_speak(agreed, args.timings.first_bytes_wait);
            if (spoke) chosen = *spoke;
        }
        for (std::size_t i = 0; i < agreed.size(); ++i) {
            if (i != chosen) close_quietly(agreed[i].connection.stream);
        }
        auto& kept = agreed[chosen].connection;

        // 9. Report.
        const auto ms = whole_ms(kept.elapsed);
        print_progress_line(fmt::format("TCP 已打通：{}（{}ms，L6 同时打开）", tcp_endpoint_text(kept.peer), ms));
        const auto rtt =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
        (void)co_await signalling.send_established("tcp", rtt);
        co_return TcpPunchResult{std::move(kept.stream), "tcp", kept.elapsed, kept.peer};
    }
};

}  // namespace

asio::awaitable<Result<TcpPunchResult, TcpPunchError>> tcp_punch(TcpPunchSignalling& signalling, TcpPunchArgs args) {
    // The tasks and the procedure share one strand: the channels need no locks.
    auto outer = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(outer);
    Procedure procedure{signalling, std::move(args), strand};
    std::optional<Result<TcpPunchResult, TcpPunchError>> result;
    auto run = [&procedure, &result]() -> asio::awaitable<void> { result = co_await procedure.run(); };
    auto spawned = asio::co_spawn(strand, run, asio::use_awaitable);
    co_await std::move(spawned);
    co_return std::move(*result);
}

}  // namespace qv::net
