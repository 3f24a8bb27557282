// TCP simultaneous open: the port base and the attempt plan as tables, and the
// whole procedure against scripted peers on loopback (listeners that answer
// the agreement, or do not) with a scripted signalling connection.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/net/tcppunch.hpp"
#include "tcppunch/tcppunch_tasks.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::net {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Read = TcpPunchSignalling::Read;

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }
Candidate tcp_candidate(std::string addr, std::uint16_t port, std::string kind = "tcp-host") {
    return Candidate{std::move(kind), std::move(addr), port, 0x7EEA60FF};
}

// QV_TCP_PORT_BASE as --listen takes a port; a value it cannot use is named
// with the base used instead.
TEST(TcpPortBase, ReadAsAPortOrNamed) {
    const std::string instead = "，TCP 打洞改从默认的 48220 端口开始";
    const struct {
        std::optional<std::string> value;
        std::uint16_t base;
        std::optional<std::string> note;
    } rows[] = {
        {std::nullopt, 48220, std::nullopt},
        {"", 48220, std::nullopt},
        {" \t", 48220, std::nullopt},
        {"50000", 50000, std::nullopt},
        {"+50000", 50000, std::nullopt},
        {" 50000\t", 50000, std::nullopt},
        {"1", 1, std::nullopt},
        {"65535", 65535, std::nullopt},
        {"0", 48220, "环境变量 QV_TCP_PORT_BASE 的值「0」不是 1 到 65535 之间的端口" + instead},
        {"-1", 48220, "环境变量 QV_TCP_PORT_BASE 的值「-1」不是 1 到 65535 之间的端口" + instead},
        {"70000", 48220, "环境变量 QV_TCP_PORT_BASE 的值「70000」不是 1 到 65535 之间的端口" + instead},
        {"0x10", 48220, "环境变量 QV_TCP_PORT_BASE 的值「0x10」不是 1 到 65535 之间的端口" + instead},
        {std::string(20000, '9'), 48220,
         "环境变量 QV_TCP_PORT_BASE 的值「" + std::string(80, '9') + "…（已截断）」不是 1 到 65535 之间的端口" + instead},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value.value_or("(unset)").substr(0, 20));
        const testing::ScopedEnv scoped("QV_TCP_PORT_BASE", row.value);
        const auto setting = tcp_port_base_setting(qv::env_var);
        EXPECT_EQ(setting.value, row.base);
        EXPECT_EQ(setting.note, row.note);
    }
}

TEST(TcpPortBase, ProbeSkipsBusyPortsAndKeepsAtMostFour) {
    asio::io_context io;
    // Two neighbouring ports held by listeners (which address reuse cannot share).
    tcp::acceptor first(io);
    tcp::acceptor second(io);
    std::uint16_t base = 0;
    for (int tries = 0; tries < 50 && base == 0; ++tries) {
        tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
        const auto port = probe.local_endpoint().port();
        probe.close();
        if (port > 65000) continue;
        asio::error_code ec;
        first = tcp::acceptor(io);
        second = tcp::acceptor(io);
        first.open(tcp::v4());
        first.bind({tcp::v4(), port}, ec);
        if (!ec) first.listen();
        if (!ec) second.open(tcp::v4());
        if (!ec) second.bind({tcp::v4(), static_cast<std::uint16_t>(port + 1)}, ec);
        if (!ec) second.listen();
        if (!ec) base = port;
    }
    ASSERT_NE(base, 0);
    const auto ports = probe_tcp_ports(base);
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_GE(ports.front(), base + 2);
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
    EXPECT_LE(ports.back(), base + 11);

    EXPECT_EQ(probe_tcp_ports(65535), std::vector<std::uint16_t>{65535});
    EXPECT_EQ(last_probed_tcp_port(48220), 48231);
    EXPECT_EQ(last_probed_tcp_port(65530), 65534);
    EXPECT_EQ(last_probed_tcp_port(65535), 65535);
    for (const auto port : probe_tcp_ports(65532)) EXPECT_LE(port, 65534);
}

TEST(TcpCandidates, PeerListIsSortedIntoPublicPrivateAndPorts) {
    const std::vector<Candidate> list{tcp_candidate("203.0.113.9", 48221, "tcp-srflx"),
                                      tcp_candidate("192.168.5.7", 48220),
                                      tcp_candidate("203.0.113.9", 48220, "tcp-srflx"),
                                      tcp_candidate("10.1.2.3", 48220),
                                      tcp_candidate("172.31.0.1", 48222),
                                      tcp_candidate("172.32.0.1", 48223),
                                      tcp_candidate("169.254.1.1", 48220),
                                      tcp_candidate("127.0.0.1", 48220),
                                      tcp_candidate("2001:db8::1", 40000),
                                      tcp_candidate("example.org", 40001),
                                      tcp_candidate("198.51.100.1", 40002, "host"),
                                      tcp_candidate("198.51.100.2", 40003, "tc")};
    const auto peer = parse_peer_tcp_candidates(list);
    EXPECT_EQ(peer.public_addresses, (std::vector{v4("203.0.113.9"), v4("172.32.0.1")}));
    EXPECT_EQ(peer.private_addresses,
              (std::vector{v4("192.168.5.7"), v4("10.1.2.3"), v4("172.31.0.1"), v4("169.254.1.1"), v4("127.0.0.1")}));
    EXPECT_EQ(peer.ports, (std::vector<std::uint16_t>{48220, 48221, 48222, 48223}));
    EXPECT_EQ(join_addresses(peer.public_addresses), "203.0.113.9,172.32.0.1");
    EXPECT_EQ(join_addresses({}), "无");
    EXPECT_EQ(join_ports(peer.ports), "48220,48221,48222,48223");
    EXPECT_EQ(join_ports({}), "");
}

TEST(TcpCandidates, ThePeersListIsKeptCappedAndFiltered) {
    // What a peer may stream for the whole wait: repeats (also under another
    // kind), addresses no connection can go to, and far more than are tried.
    std::vector<Candidate> incoming{tcp_candidate("10.0.0.1", 48220),
                                    tcp_candidate("10.0.0.1", 48220, "tcp-srflx"),
                                    tcp_candidate("10.0.0.1", 48221),
                                    tcp_candidate("255.255.255.255", 48220),
                                    tcp_candidate("224.0.0.1", 48220),
                                    tcp_candidate("0.0.0.0", 48220),
                                    tcp_candidate("::", 48220),
                                    tcp_candidate("10.0.0.2", 0),
                                    tcp_candidate("example.org", 48220),
                                    tcp_candidate("10.0.0.3", 48220, "host"),
                                    tcp_candidate("2001:db8::1", 48220)};
    for (int i = 0; i < 100000; ++i) {
        incoming.push_back(tcp_candidate(fmt::format("198.51.{}.{}", i / 256 % 256, i % 256), 40000));
    }
    std::vector<Candidate> kept;
    keep_peer_tcp_candidates(kept, std::span(incoming).first(11));
    EXPECT_EQ(kept, (std::vector{tcp_candidate("10.0.0.1", 48220), tcp_candidate("10.0.0.1", 48221),
                                 tcp_candidate("2001:db8::1", 48220)}));
    // Later lists add to the same cap.
    for (std::size_t at = 11; at < incoming.size(); at += 1000) {
        keep_peer_tcp_candidates(kept, std::span(incoming).subspan(at, std::min<std::size_t>(1000, incoming.size() - at)));
    }
    ASSERT_EQ(kept.size(), max_peer_tcp_candidates);
    EXPECT_EQ(kept.back(), tcp_candidate("198.51.0.12", 40000));
}

struct PlanCase {
    const char* name;
    std::vector<std::uint16_t> ours;
    std::vector<Candidate> peer;
    std::vector<TcpAttempt> expected;
};

TcpAttempt attempt(std::uint16_t local, const char* ip, std::uint16_t port) { return {local, {v4(ip), port}}; }

class TcpAttemptPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(TcpAttemptPlan, AimsHalfAtPublicHalfAtPrivate) {
    const auto& c = GetParam();
    EXPECT_EQ(plan_tcp_attempts(c.ours, parse_peer_tcp_candidates(c.peer)), c.expected);
}

const std::vector<Candidate> mixed_peer{tcp_candidate("203.0.113.9", 48220, "tcp-srflx"),
                                        tcp_candidate("203.0.113.9", 48221, "tcp-srflx"),
                                        tcp_candidate("203.0.113.9", 48222, "tcp-srflx"),
                                        tcp_candidate("203.0.113.9", 48223, "tcp-srflx"),
                                        tcp_candidate("192.168.5.7", 48220),
                                        tcp_candidate("192.168.5.7", 48221),
                                        tcp_candidate("192.168.5.7", 48222),
                                        tcp_candidate("192.168.5.7", 48223)};

INSTANTIATE_TEST_SUITE_P(
    Table, TcpAttemptPlan,
    ::testing::Values(PlanCase{"four_ports",
                               {48220, 48221, 48222, 48223},
                               mixed_peer,
                               {attempt(48220, "203.0.113.9", 48220), attempt(48221, "203.0.113.9", 48221),
                                attempt(48222, "192.168.5.7", 48222), attempt(48223, "192.168.5.7", 48223)}},
                      PlanCase{"three_ports",
                               {50000, 50001, 50002},
                               mixed_peer,
                               {attempt(50000, "203.0.113.9", 48220), attempt(50001, "203.0.113.9", 48221),
                                attempt(50002, "192.168.5.7", 48222)}},
                      PlanCase{"one_port", {50000}, mixed_peer, {attempt(50000, "203.0.113.9", 48220)}},
                      PlanCase{"only_private",
                               {1, 2, 3},
                               {tcp_candidate("10.0.0.2", 7), tcp_candidate("10.0.0.3", 8)},
                               {attempt(1, "10.0.0.2", 7), attempt(2, "10.0.0.3", 8), attempt(3, "10.0.0.2", 7)}},
                      PlanCase{"only_public",
                               {1, 2, 3, 4},
                               {tcp_candidate("198.51.100.4", 9, "tcp-srflx")},
                               {attempt(1, "198.51.100.4", 9), attempt(2, "198.51.100.4", 9),
                                attempt(3, "198.51.100.4", 9), attempt(4, "198.51.100.4", 9)}},
                      PlanCase{"only_ipv6", {1, 2}, {tcp_candidate("2001:db8::1", 9)}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpPathKey, BothEndsOfAConnectionAgreeAndTheSmallerTextComesFirst) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(v4("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    const auto from_client = path_key(client, acceptor.local_endpoint());
    EXPECT_EQ(from_client, path_key(server, client.local_endpoint()));
    const auto bar = from_client.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_LT(from_client.substr(0, bar), from_client.substr(bar + 1));
    // An unreadable local address stands in as the peer's.
    tcp::socket closed(io);
    EXPECT_EQ(path_key(closed, {v4("10.0.0.1"), 9}), "10.0.0.1:9|10.0.0.1:9");
}

// The signalling side of the procedure: scripted reads, recorded sends.
struct ScriptedSignalling : TcpPunchSignalling {
    std::deque<Read> script;
    std::vector<std::vector<Candidate>> sent;
    std::vector<std::pair<std::string, std::uint32_t>> established;

    asio::awaitable<Result<void>> send_candidates(const std::vector<Candidate>& list) override {
        sent.push_back(list);
        co_return Result<void>{};
    }
    asio::awaitable<Read> read(std::chrono::milliseconds wait) override {
        if (!script.empty()) {
            Read next = std::move(script.front());
            script.pop_front();
            co_return next;
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
        co_return Read{};
    }
    asio::awaitable<Result<void>> send_established(std::string_view path, std::uint32_t rtt_ms) override {
        established.emplace_back(std::string(path), rtt_ms);
        co_return Result<void>{};
    }
};

// A peer that accepts on loopback ports and answers the agreement its own way.
struct ScriptedPeer {
    enum class Answer { Agree, OtherBytes, Close, Silent };
    asio::io_context& io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<tcp::socket> accepted;

    ScriptedPeer(asio::io_context& io, int count, Answer answer) : io(io) {
        for (int i = 0; i < count; ++i) {
            acceptors.push_back(std::make_unique<tcp::acceptor>(io, tcp::endpoint(v4("127.0.0.1"), 0)));
            asio::co_spawn(io, serve(*acceptors.back(), answer), asio::detached);
        }
    }
    std::vector<Candidate> candidates() const {
        std::vector<Candidate> list;
        for (const auto& a : acceptors) list.push_back(tcp_candidate("127.0.0.1", a->local_endpoint().port()));
        return list;
    }
    asio::awaitable<void> serve(tcp::acceptor& acceptor, Answer answer) {
        asio::error_code ec;
        tcp::socket stream(io);
        co_await acceptor.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        std::array<char, 8> got{};
        co_await asio::async_read(stream, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
        if (answer == Answer::Agree) {
            co_await asio::async_write(stream, asio::buffer(std::string_view("QVTCPAG1")),
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else if (answer == Answer::OtherBytes) {
            co_await asio::async_write(stream, asio::buffer(std::string_view("QVTCPAG2")),
                                       asio::redirect_error(asio::use_awaitable, ec));
        } else if (answer == Answer::Close) {
            stream.close();
        }
        accepted.push_back(std::move(stream));
    }
};

// A base whose twelve ports are free now.
std::uint16_t free_port_base() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
    const auto port = probe.local_endpoint().port();
    return static_cast<std::uint16_t>(port > 65000 ? 40000 : port);
}

TcpPunchTimings quick_timings() {
    TcpPunchTimings t;
    t.candidate_wait = 600ms;
    t.candidate_read = 100ms;
    t.connect_window = 1500ms;
    t.collect_window = 400ms;
    t.agree_window = 800ms;
    t.first_bytes_wait = 2000ms;
    return t;
}

TcpPunchArgs args_for(std::vector<Candidate> peer, TcpPunchSide side = TcpPunchSide::Viewer) {
    TcpPunchArgs args;
    args.peer_candidates = std::move(peer);
    args.side = side;
    args.port_base = free_port_base();
    args.timings = quick_timings();
    args.gather = [](const auto&, std::span<const std::uint16_t> ports) {
        std::vector<Candidate> ours;
        for (const auto port : ports) ours.push_back(tcp_candidate("127.0.0.1", port));
        return ours;
    };
    return args;
}

using Outcome = Result<TcpPunchResult, TcpPunchError>;

Outcome run_punch(asio::io_context& io, ScriptedSignalling& signalling, TcpPunchArgs args) {
    std::optional<Outcome> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await tcp_punch(signalling, std::move(args)); },
        asio::detached);
    io.run_for(30s);
    return std::move(*outcome);
}

TEST(TcpPunch, KeepsTheAgreedConnectionAndReportsIt) {
    asio::io_context io;
    ScriptedPeer peer(io, 1, ScriptedPeer::Answer::Agree);
    ScriptedSignalling signalling;
    auto outcome = run_punch(io, signalling, args_for(peer.candidates()));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->path, "tcp");
    EXPECT_EQ(outcome->peer, peer.acceptors[0]->local_endpoint());
    EXPECT_TRUE(outcome->stream.is_open());
    ASSERT_EQ(signalling.sent.size(), 1u);
    EXPECT_FALSE(signalling.sent[0].empty());
    ASSERT_EQ(signalling.established.size(), 1u);
    EXPECT_EQ(signalling.established[0].first, "tcp");
}

TEST(TcpPunch, CandidatesArrivingDuringTheWaitAreUsed) {
    asio::io_context io;
    ScriptedPeer peer(io, 1, ScriptedPeer::Answer::Agree);
    ScriptedSignalling signalling;
    signalling.script.push_back(Read{Read::Kind::Other});
    signalling.script.push_back(Read{Read::Kind::Candidates, {Candidate{"host", "127.0.0.1", 1, 1}}});
    signalling.script.push_back(Read{Read::Kind::Candidates, peer.candidates()});
    auto outcome = run_punch(io, signalling, args_for({}));
    ASSERT_TRUE(outcome) << outcome.error().display();
}

TEST(TcpPunch, OfSeveralAgreedConnectionsTheViewerKeepsTheSmallestKeyAndClosesTheRest) {
    asio::io_context io;
    ScriptedPeer peer(io, 3, ScriptedPeer::Answer::Agree);
    ScriptedSignalling signalling;
    auto outcome = run_punch(io, signalling, args_for(peer.candidates()));
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_EQ(peer.accepted.size(), 3u);
    std::vector<std::string> keys;
    for (auto& s : peer.accepted) keys.push_back(path_key(s, s.remote_endpoint()));
    const auto smallest = std::min_element(keys.begin(), keys.end()) - keys.begin();
    EXPECT_EQ(outcome->peer, peer.accepted[static_cast<std::size_t>(smallest)].local_endpoint());
    // The others were closed: their far ends read the end of the stream.
    for (std::size_t i = 0; i < peer.accepted.size(); ++i) {
        std::array<char, 1> byte{};
        asio::error_code ec;
        peer.accepted[i].non_blocking(true);
        peer.accepted[i].read_some(asio::buffer(byte), ec);
        if (static_cast<long>(i) == smallest) {
            EXPECT_EQ(ec, asio::error::would_block);
        } else {
            EXPECT_EQ(ec, asio::error::eof);
        }
    }
}

TEST(TcpPunch, TheHostKeepsTheConnectionOnWhichTheViewerSpeaksFirst) {
    asio::io_context io;
    ScriptedPeer peer(io, 3, ScriptedPeer::Answer::Agree);
    ScriptedSignalling signalling;
    std::optional<Outcome> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            outcome = co_await tcp_punch(signalling, args_for(peer.candidates(), TcpPunchSide::Host));
        },
        asio::detached);
    // The viewer (played here) closes two connections and speaks on the one
    // whose key is largest from its own side: the host must follow it.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(io);
            while (peer.accepted.size() < 3) {
                timer.expires_after(20ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
            timer.expires_after(300ms);
            co_await timer.async_wait(asio::use_awaitable);
            std::size_t chosen = 0;
            std::string largest;
            for (std::size_t i = 0; i < 3; ++i) {
                auto key = path_key(peer.accepted[i], peer.accepted[i].remote_endpoint());
                if (key > largest) largest = key, chosen = i;
            }
            for (std::size_t i = 0; i < 3; ++i) {
                if (i != chosen) peer.accepted[i].close();
            }
            co_await asio::async_write(peer.accepted[chosen], asio::buffer(std::string_view("first")),
                                       asio::use_awaitable);
        },
        asio::detached);
    io.run_for(30s);
    ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().display() : "no outcome");
    std::string largest;
    tcp::endpoint expected;
    for (auto& s : peer.accepted) {
        if (!s.is_open()) continue;
        expected = s.local_endpoint();
    }
    EXPECT_EQ((*outcome)->peer, expected);
    std::array<char, 5> got{};
    asio::read((*outcome)->stream, asio::buffer(got));
    EXPECT_EQ(std::string_view(got.data(), 5), "first");
}

struct FailureCase {
    const char* name;
    int listeners;
    ScriptedPeer::Answer answer;
    std::string text_start;
};

class TcpPunchFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TcpPunchFailures, EndWithTheirPunchText) {
    const auto& c = GetParam();
    asio::io_context io;
    ScriptedPeer peer(io, c.listeners, c.answer);
    std::vector<Candidate> candidates = peer.candidates();
    if (c.listeners == 0) candidates.push_back(tcp_candidate("127.0.0.1", 9));  // nobody listens
    ScriptedSignalling signalling;
    auto args = args_for(candidates);
    const std::uint16_t base = *args.port_base;
    auto outcome = run_punch(io, signalling, std::move(args));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().punch_failed);
    EXPECT_TRUE(outcome.error().display().starts_with(c.text_start)) << outcome.error().display();
    EXPECT_TRUE(signalling.established.empty());
    if (c.listeners == 0) {
        // The firewall hint names the twelve ports probed from this side's base.
        EXPECT_NE(outcome.error().display().find(fmt::format("防火墙拦了 TCP {}-{}（", base, base + 11)),
                  std::string::npos)
            << outcome.error().display();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TcpPunchFailures,
                         ::testing::Values(FailureCase{"refused", 0, ScriptedPeer::Answer::Agree,
                                                       "TCP 打洞（L6）也失败（12 秒内没有建立连接）"},
                                           FailureCase{"other_bytes", 1, ScriptedPeer::Answer::OtherBytes,
                                                       "TCP 打洞（L6）失败：连接建立了，但对端没有在同一条连接上应答"},
                                           FailureCase{"closed", 1, ScriptedPeer::Answer::Close,
                                                       "TCP 打洞（L6）失败：连接建立了，但对端没有在同一条连接上应答"},
                                           FailureCase{"silent", 2, ScriptedPeer::Answer::Silent,
                                                       "TCP 打洞（L6）失败：连接建立了，但对端没有在同一条连接上应答"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpPunch, NoUsableCandidateOfThePeerGivesTheFirstText) {
    const std::string text1 = "TCP 打洞（L6）失败：12 秒内没收到对端的 TCP 候选。";
    for (const auto& peer : {std::vector<Candidate>{}, std::vector{tcp_candidate("2001:db8::1", 48220)}}) {
        asio::io_context io;
        ScriptedSignalling signalling;
        const auto start = std::chrono::steady_clock::now();
        auto outcome = run_punch(io, signalling, args_for(peer));
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().punch_failed);
        EXPECT_TRUE(outcome.error().display().starts_with(text1)) << outcome.error().display();
        // IPv6 candidates end the wait at once (they are TCP candidates), an empty list waits it out.
        EXPECT_EQ(std::chrono::steady_clock::now() - start >= 600ms, peer.empty());
    }
}

TEST(TcpPunch, SignallingEndsAreNotPunchFailures) {
    const std::vector<std::pair<Read, std::string>> table{
        {Read{Read::Kind::Bye, {}, "peer left"}, "对端断开：peer left"},
        {Read{Read::Kind::Closed}, "信令连接被服务器关闭"},
        {Read{Read::Kind::Failed, {}, {}, Error("读信令失败")}, "读信令失败"}};
    for (const auto& [read, text] : table) {
        asio::io_context io;
        ScriptedSignalling signalling;
        signalling.script.push_back(read);
        auto outcome = run_punch(io, signalling, args_for({}));
        ASSERT_FALSE(outcome);
        EXPECT_FALSE(outcome.error().punch_failed);
        EXPECT_EQ(outcome.error().display(), text);
    }
}

// The peer's parting words, whatever tricks they hold, come out escaped.
TEST(TcpPunch, AHostileByeReasonIsShownEscaped) {
    for (const auto& hostile : qv::testing::hostile_texts()) {
        SCOPED_TRACE(hostile.trick);
        asio::io_context io;
        ScriptedSignalling signalling;
        signalling.script.push_back(Read{Read::Kind::Bye, {}, hostile.text});
        auto outcome = run_punch(io, signalling, args_for({}));
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().display().starts_with("对端断开：")) << outcome.error().display();
        EXPECT_FALSE(qv::testing::steers_a_console(outcome.error().display())) << outcome.error().display();
    }
}

TEST(TcpPunch, AConnectionToItselfIsNeverKept) {
    // Our own first port announced back to us: connecting to it from itself
    // succeeds on loopback and would pass the agreement by reading its own bytes.
    asio::io_context io;
    ScriptedSignalling signalling;
    auto args = args_for({});
    args.peer_candidates = {tcp_candidate("127.0.0.1", probe_tcp_ports(*args.port_base).front())};
    auto outcome = run_punch(io, signalling, std::move(args));
    ASSERT_FALSE(outcome) << "kept " << outcome->peer;
    EXPECT_TRUE(outcome.error().punch_failed);
}

TEST(TcpPunch, AbandoningTheCollectionLeavesNothingBehindThatTouchesItsTimer) {
    // The host abandons a set-up (a new code, exit, a deadline) while the
    // attempts still try an address that never answers: the collection's wait
    // ends with the cancellation, and the attempts, aborted after it, close
    // their channel without reaching for the wait's timer.
    asio::io_context io;
    ScriptedSignalling signalling;
    asio::cancellation_signal abandon;
    std::optional<std::exception_ptr> ended;
    auto args = args_for({tcp_candidate("192.0.2.1", 9, "tcp-srflx")});
    auto punch = [&]() -> asio::awaitable<void> { (void)co_await tcp_punch(signalling, std::move(args)); };
    asio::co_spawn(io, punch,
                   asio::bind_cancellation_slot(abandon.slot(), [&](std::exception_ptr failure) { ended = failure; }));
    asio::steady_timer later(io, 200ms);
    later.async_wait([&](asio::error_code) { abandon.emit(asio::cancellation_type::terminal); });
    io.run_for(10s);
    ASSERT_TRUE(ended) << "the procedure did not end";
    EXPECT_TRUE(*ended) << "the abandoned procedure ended as if it had run out";
    EXPECT_TRUE(io.stopped()) << "attempt tasks still ran after the procedure ended";
}

TEST(TcpPunch, AbandoningTheChoiceAsTheViewerSpeaksLeavesNoWatcherOnAFreedConnection) {
    // The host abandons the set-up just as the viewer's first bytes arrive on
    // one of two agreed connections. The choice runs on a strand, as the
    // procedure does; the strand is held while the abandonment queues up on
    // it, and then the watcher's completed wait behind it: that watcher
    // resumes after the choice and its caller's connections are gone.
    asio::io_context io;
    auto strand = asio::make_strand(io);
    tcp::acceptor acceptor(io, {v4("127.0.0.1"), 0});
    std::vector<detail::AgreedTcp> agreed;
    std::vector<tcp::socket> viewer_ends;
    for (int i = 0; i < 2; ++i) {
        tcp::socket viewer_end(io);
        viewer_end.connect(acceptor.local_endpoint());
        agreed.push_back({EstablishedTcp{acceptor.accept(), viewer_end.local_endpoint(), {}}, std::to_string(i)});
        viewer_ends.push_back(std::move(viewer_end));
    }
    auto choose = [](std::vector<detail::AgreedTcp> connections) -> asio::awaitable<void> {
        (void)co_await detail::first_to_speak(connections, 5s);
    };
    asio::cancellation_signal abandon;
    std::promise<std::exception_ptr> ended;
    asio::co_spawn(strand, choose(std::move(agreed)),
                   asio::bind_cancellation_slot(abandon.slot(),
                                                [&](std::exception_ptr failure) { ended.set_value(failure); }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run_for(10s); });
    std::this_thread::sleep_for(100ms);
    asio::post(strand, [&] {
        asio::post(strand, [&] {
            std::this_thread::sleep_for(50ms);  // the abandonment queues up behind this
            asio::write(viewer_ends[0], asio::buffer("x", 1));
            std::this_thread::sleep_for(50ms);  // and the watcher's completed wait behind it
        });
        abandon.emit(asio::cancellation_type::terminal);
    });
    auto outcome = ended.get_future();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the choice did not end";
    EXPECT_TRUE(outcome.get()) << "the abandoned choice ended as if it had run its course";
    std::this_thread::sleep_for(100ms);  // the watchers end
    io.stop();
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace qv::net
