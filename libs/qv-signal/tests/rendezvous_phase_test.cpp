// The rendezvous's phases against the scripted test server: the forced relay
// wait, the drain after a failed punch, TCP simultaneous open after --tcp and
// as the last fallback, the bind retries of the punch port, peer candidates
// of which none can be a target, and blocking tasks that fail.
#include <gtest/gtest.h>

#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "qv/testing/environment.hpp"
#include "qv/testing/run_task.hpp"
#include "rendezvous_fixture.hpp"

namespace qv::signal::test {
namespace {

using json::Json;

struct ForcedRelayCase {
    const char* name;
    Json script;  // what the server does for either role; it never hands out a token of its own
    std::chrono::milliseconds wait;
    std::string error;
};

void PrintTo(const ForcedRelayCase& c, std::ostream* out) { *out << c.name; }

class ForcedRelayWait : public RendezvousTest, public ::testing::WithParamInterface<ForcedRelayCase> {};

TEST_P(ForcedRelayWait, EndsWithoutEverPunching) {
    testing::ScopedEnv forced("QV_FORCE_RELAY", "");  // set, even empty
    const auto& c = GetParam();
    Json role = c.script;
    role["relay"] = false;
    const auto port = server_->listen({{"roles", {{"any", role}}}});
    auto host = args(port, code_, Role::host);
    auto viewer = args(port, code_, Role::viewer);
    host.timings.forced_relay_wait = viewer.timings.forced_relay_wait = c.wait;
    auto [h, v] = testing::run_pair(summarise(host), summarise(viewer));
    EXPECT_EQ(h.error, c.error);
    EXPECT_EQ(v.error, c.error);
    EXPECT_TRUE(h.paired && v.paired) << "failed after the server had paired them";
    // Neither side went on to announce candidates.
    const auto records = server_->records(code_);
    for (const auto& [side, lines] : records["received"].items()) {
        for (const auto& line : lines) EXPECT_EQ(line.get<std::string>().find("candidates"), std::string::npos) << side;
    }
}

// Out of time, whether a read ran into the deadline or none could start: the
// text says why a token may never come.
const std::string no_token = "等待中继凭证超时（服务端可能未升级，或对端版本低于 2.7.0）";

INSTANTIATE_TEST_SUITE_P(
    Rows, ForcedRelayWait,
    ::testing::Values(
        ForcedRelayCase{"NoToken", Json::object(), 800ms, no_token},
        ForcedRelayCase{"NoTimeLeftBeforeTheFirstRead", Json::object(), 0ms, no_token},
        // A token sent before the peer was there is lost with the session.
        ForcedRelayCase{"TokenBeforeTheSession",
                        {{"before_pair", Json::array({{{"send_msg", {{"t", "relay"}, {"token", "early-token"}}}}})}},
                        800ms,
                        no_token},
        ForcedRelayCase{"UnusableToken",
                        {{"after_pair", Json::array({{{"send_msg", {{"t", "relay"}, {"token", "two words"}}}}})}},
                        800ms,
                        no_token},
        ForcedRelayCase{"Bye", {{"after_pair", Json::array({{{"bye", "对方取消"}}})}}, 2000ms, "对端断开：对方取消"},
        ForcedRelayCase{
            "ServerCloses", {{"after_pair", Json::array({{{"close", true}}})}}, 2000ms, "信令连接被服务器关闭"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RendezvousTest, AByeDuringTheDrainDoesNotEndTheRendezvous) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    // No token during the candidate wait; while the host punches in vain the
    // server says bye and then hands out a token, both read by the drain.
    const Json late = Json::array(
        {{{"delay_ms", 400}}, {{"bye", "稍后再来"}}, {{"send_msg", {{"t", "relay"}, {"token", "drain-token"}}}}});
    const auto port = server_->listen({{"roles", {{"host", {{"relay", false}, {"after_pair", late}}}}}});
    auto host = args(port, code_, Role::host);
    host.timings.punch = 1000ms;
    auto [h, v] =
        testing::run_pair(summarise(host), announce_only(SignalTestServer::address(port), server_->pin("good"), code_,
                                                         {{"host", "127.0.0.1", 9, 2129289471}}, 4000ms));
    EXPECT_TRUE(h.error.empty()) << h.error;
    EXPECT_EQ(h.path, "relay");
}

// A viewer driven by hand for TCP simultaneous open: it announces UDP
// candidates nobody answers on and a TCP candidate on which it listens, and
// answers the agreement on the connection the host opens. (Two sides that both
// only connect cannot meet on loopback: each one's opening segment finds the
// other's port closed and is refused. The NAT lab proves simultaneous open.)
asio::awaitable<bool> tcp_viewer(std::string address, std::string pin, std::string code) {
    using asio::ip::tcp;
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto signing_in = sign_in_as_viewer(std::move(address), std::move(pin), std::move(code));
    auto client = co_await std::move(signing_in);
    if (!client) co_return false;
    const Signal message = Candidates{{{"host", "127.0.0.1", 9, 2129289471},
                                       {"tcp-host", "127.0.0.1", acceptor.local_endpoint().port(), 2129289471}}};
    auto sent = co_await write_signal(*client, message);
    if (!sent) co_return false;

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(executor, 10s);
    tcp::socket stream(executor);
    asio::error_code ec;
    auto accepting = acceptor.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec)) ||
                     limit.async_wait(asio::use_awaitable);
    auto accepted = co_await std::move(accepting);
    if (accepted.index() != 0 || ec) co_return false;
    std::array<char, 8> got{};
    co_await asio::async_read(stream, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || std::string_view(got.data(), got.size()) != "QVTCPAG1") co_return false;
    co_await asio::async_write(stream, asio::buffer(std::string_view("QVTCPAG1")),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Stay until the host has made its choice and reported it.
    limit.expires_after(1500ms);
    co_await limit.async_wait(asio::use_awaitable);
    co_return !ec;
}

// A base whose ports the system just had free, away from other tests' ranges.
std::uint16_t free_port_base() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    const auto port = probe.local_endpoint().port();
    return static_cast<std::uint16_t>(port > 65000 ? 40000 : port);
}

struct TcpCase {
    const char* name;
    Json host_script;
    bool tcp_only;
    bool allow_relay;
    bool forced_relay = false;  // QV_FORCE_RELAY set
};

void PrintTo(const TcpCase& c, std::ostream* out) { *out << c.name; }

class TcpSimultaneousOpen : public RendezvousTest, public ::testing::WithParamInterface<TcpCase> {};

TEST_P(TcpSimultaneousOpen, TheHostEndsOnTheAgreedTcpConnection) {
    const auto& c = GetParam();
    testing::ScopedEnv forced("QV_FORCE_RELAY", c.forced_relay ? std::optional<std::string>("1") : std::nullopt);
    const auto port = server_->listen({{"roles", {{"host", c.host_script}}}});
    auto host = args(port, code_, Role::host);
    host.tcp_only = c.tcp_only;
    host.allow_relay = c.allow_relay;
    host.tcp_port_base = free_port_base();
    host.timings.punch = 1000ms;
    host.timings.tcp.candidate_wait = 3000ms;
    host.timings.tcp.connect_window = 3000ms;
    auto [h, agreed] =
        testing::run_pair(summarise(host), tcp_viewer(SignalTestServer::address(port), server_->pin("good"), code_));
    ASSERT_TRUE(h.error.empty()) << h.error;
    EXPECT_EQ(h.path, "tcp");
    EXPECT_TRUE(agreed);
    Json records;
    for (int i = 0; i < 50 && (records.empty() || records["established"].empty()); ++i) {
        records = server_->records(code_);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(records["established"].size(), 1u) << json::compact(records);
    EXPECT_EQ(records["established"][0]["path"], "tcp");
}

INSTANTIATE_TEST_SUITE_P(Rows, TcpSimultaneousOpen,
                         ::testing::Values(
                             // --tcp: neither a punch nor the relay the server offers is tried
                             // (either would end on the relay here, the punch being hopeless).
                             TcpCase{"TcpOnly", Json::object(), true, true},
                             // --tcp wins over QV_FORCE_RELAY: TCP only, no relay.
                             TcpCase{"TcpOnlyDespiteForcedRelay", Json::object(), true, true, true},
                             // The punch fails; the relay offered but not allowed.
                             TcpCase{"PunchFailsRelayNotAllowed", Json::object(), false, false},
                             // The punch fails; the relay allowed but never offered: the drain finds no token.
                             TcpCase{"PunchFailsNoRelayOffered", {{"relay", false}}, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RendezvousTest, ABusyPunchPortIsTriedAgain) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    struct Row {
        const char* name;
        std::optional<std::chrono::milliseconds> freed_after;  // nothing: held throughout
    };
    for (const Row& row : {Row{"held", std::nullopt}, Row{"freed", 250ms}}) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        const auto held_port = holder.local_endpoint().port();
        auto a = args(server_->signal_port(), proto::new_connection_code(), Role::viewer);
        a.punch_port = held_port;
        a.timings.bind_attempts = 5;
        a.timings.bind_retry = 100ms;
        a.wait_for_peer = 1000ms;
        auto release = [](asio::ip::udp::socket& socket,
                          std::optional<std::chrono::milliseconds> after) -> asio::awaitable<bool> {
            if (!after) co_return false;
            asio::steady_timer timer(co_await asio::this_coro::executor, *after);
            co_await timer.async_wait(asio::use_awaitable);
            socket.close();
            co_return true;
        };
        auto [ended, released] = testing::run_pair(summarise(a), release(holder, row.freed_after));
        if (released) {
            // Bound on a later attempt, it went on to wait for a peer.
            EXPECT_EQ(ended.error, "等不到对端上线（1 秒）。确认对方也填了同一个连接码。");
        } else {
            // Five attempts 100 ms apart, then the port and the system's reason.
            EXPECT_TRUE(ended.error.starts_with(fmt::format("绑定打洞端口 {} 失败: ", held_port))) << ended.error;
            EXPECT_GE(ended.took, 400ms);
        }
    }
}

TEST_F(RendezvousTest, NoPeerCandidateThatCanBeATarget) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    // Host names, bracketed or zoned addresses and partial texts do not parse;
    // broadcast, multicast and unspecified addresses parse but would make this
    // side a reflector for whoever announced them.
    const std::vector<Candidate> list = {
        {"host", "example.org", 5000, 1}, {"host", "[::1]", 5000, 1},     {"host", "fe80::1%1", 5000, 1},
        {"host", "192.168.1", 5000, 1},   {"host", " 10.0.0.1", 5000, 1}, {"host", "255.255.255.255", 5000, 1},
        {"host", "224.0.0.1", 5000, 1},   {"host", "0.0.0.0", 5000, 1},   {"srflx", "ff02::1", 5000, 1},
        // The broadcast address of the loopback network, which every machine has.
        {"host", "127.255.255.255", 5000, 1},
    };
    auto host = args(server_->signal_port(), code_, Role::host);
    auto [h, v] = testing::run_pair(summarise(host), announce_only(SignalTestServer::address(server_->signal_port()),
                                                                   server_->pin("good"), code_, list, 2000ms));
    EXPECT_EQ(h.error, "对端候选全部解析失败（数据可疑）");
}

TEST_F(RendezvousTest, ABlockingTaskThatFailsEndsTheRendezvousWithItsCause) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    struct Row {
        const char* name;
        bool gathering_fails;
        std::string error;
    };
    for (const Row& row : {Row{"gathering", true, "候选收集任务失败: 没有内存了"},
                           Row{"punch", false, "打洞任务失败: 没有内存了"}}) {
        auto host = args(server_->signal_port(), proto::new_connection_code(), Role::host);
        if (row.gathering_fails) {
            host.gather_udp = [](net::NativeSocket, std::uint16_t, std::span<const asio::ip::udp::endpoint>)
                -> net::UdpCandidates { throw std::runtime_error("没有内存了"); };
        } else {
            host.udp_punch = [](net::NativeSocket, const net::PunchToken&, std::span<const asio::ip::udp::endpoint>,
                                std::chrono::milliseconds,
                                const net::PunchOptions&) -> std::optional<net::PunchResult> {
                throw std::runtime_error("没有内存了");
            };
        }
        const std::vector<Candidate> list = {{"host", "127.0.0.1", 5000, 1}};
        auto [h, v] = testing::run_pair(
            summarise(host), announce_only(SignalTestServer::address(server_->signal_port()), server_->pin("good"),
                                           host.code, list, 2000ms));
        EXPECT_EQ(h.error, row.error) << row.name;
    }
}

}  // namespace
}  // namespace qv::signal::test
