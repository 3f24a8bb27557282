// A host and a viewer meet through the server with the programs' own
// rendezvous, on each of its paths; the messages the server sends and when,
// by hand; and the rules of who holds a code.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "limits/log_digest.hpp"
#include "pairing/matchmaker.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/client.hpp"
#include "qv/signal/rendezvous.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/rendezvous_timings.hpp"
#include "qv/testing/run_task.hpp"
#include "server_fixture.hpp"

namespace qv::signal_server::test {
namespace {

using signal::Role;

signal::RendezvousArgs rendezvous_args(const ServerFixture& server, std::string code, Role role) {
    signal::RendezvousArgs a;
    a.server = server.address();
    a.pins = server.pins();
    a.code = std::move(code);
    a.role = role;
    a.stun_servers = std::vector<asio::ip::udp::endpoint>{};
    a.timings = testing::short_rendezvous_timings();
    a.wait_for_peer = 10s;
    return a;
}

std::uint16_t free_port_base() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    const auto port = probe.local_endpoint().port();
    return static_cast<std::uint16_t>(port > 65000 ? 40000 : port);
}

// A rendezvous to its end: its path, or its error; on the relay, the bytes
// the other side sent through it.
struct Met {
    std::string path;
    std::string error;
    std::string heard;
};

asio::awaitable<Met> meet(signal::RendezvousArgs a, std::string say) {
    auto running = signal::rendezvous(std::move(a));
    auto result = co_await std::move(running);
    if (!result) co_return Met{"", result.error().display(), ""};
    if (auto* udp = std::get_if<signal::UdpOutcome>(&*result)) co_return Met{udp->path, "", ""};
    if (std::holds_alternative<net::TcpPunchResult>(*result)) co_return Met{"tcp", "", ""};
    auto& relay = std::get<signal::RelayOutcome>(*result);
    asio::error_code ec;
    co_await asio::async_write(relay.stream, asio::buffer(say), asio::redirect_error(asio::use_awaitable, ec));
    relay.stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::string heard(64, '\0');
    const auto n =
        co_await asio::async_read(relay.stream, asio::buffer(heard), asio::redirect_error(asio::use_awaitable, ec));
    heard.resize(n);
    co_return Met{"relay", "", heard};
}

struct PathCase {
    const char* name;
    bool forced_relay;
    std::string_view expected_path;  // "p2p" for either punch label
};

class MeetingByCode : public ::testing::TestWithParam<PathCase> {};

TEST_P(MeetingByCode, HostAndViewerMeetOnThePathAsked) {
    const auto& c = GetParam();
    testing::ScopedEnv forced("QV_FORCE_RELAY", c.forced_relay ? std::optional<std::string>("1") : std::nullopt);
    ServerFixture server;
    const std::string code = proto::new_connection_code();
    auto host = rendezvous_args(server, code, Role::host);
    auto viewer = rendezvous_args(server, code, Role::viewer);
    auto [h, v] = testing::run_pair(meet(host, "from host"), meet(viewer, "from viewer"));
    ASSERT_TRUE(h.error.empty()) << h.error << "\n" << server.log_text();
    ASSERT_TRUE(v.error.empty()) << v.error << "\n" << server.log_text();
    EXPECT_TRUE(h.path.starts_with(c.expected_path)) << h.path;
    EXPECT_TRUE(v.path.starts_with(c.expected_path)) << v.path;
    if (c.forced_relay) {
        EXPECT_EQ(h.heard, "from viewer");
        EXPECT_EQ(v.heard, "from host");
    } else {
        // Those that found their path report it, and the server logs it.
        EXPECT_TRUE(server.wait_for_log("Established", 2000ms)) << server.log_text();
    }
    EXPECT_TRUE(server.wait_for_log("配对 code=" + log_digest(code), 2000ms)) << server.log_text();
    for (const auto& line : server.log_lines()) EXPECT_EQ(line.find(code), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Paths, MeetingByCode,
                         ::testing::Values(PathCase{"UdpPunch", false, "p2p"}, PathCase{"ForcedRelay", true, "relay"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A viewer driven by hand through TCP simultaneous open: this machine's own
// addresses make no TCP candidates (loopback is not announced), so it
// announces one on loopback, where it accepts the host's connection and
// answers the agreement.
asio::awaitable<bool> tcp_viewer(const ServerFixture& server, std::string code) {
    using asio::ip::tcp;
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto connecting = signal::connect_signal(server.address(), std::move(code), Role::viewer, server.pins());
    auto client = co_await std::move(connecting);
    if (!client) co_return false;
    for (;;) {
        auto next = co_await next_within(client->reader(), 5000ms);
        if (next.what == "session") break;
        if (next.what != "relay" && next.what != "ping") co_return false;
    }
    const signal::Signal udp = signal::Candidates{{{"host", "127.0.0.1", 9, 100}}};
    const signal::Signal tcp_list =
        signal::Candidates{{{"tcp-host", "127.0.0.1", acceptor.local_endpoint().port(), 100}}};
    if (!co_await signal::write_signal(*client, udp) || !co_await signal::write_signal(*client, tcp_list))
        co_return false;
    tcp::socket stream(executor);
    asio::error_code ec;
    co_await acceptor.async_accept(stream, asio::redirect_error(asio::use_awaitable, ec));
    std::string agreement(8, '\0');
    co_await asio::async_read(stream, asio::buffer(agreement), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || agreement != "QVTCPAG1") co_return false;
    co_await asio::async_write(stream, asio::buffer(agreement), asio::redirect_error(asio::use_awaitable, ec));
    // Stay until the host has reported its path.
    auto reported = co_await next_but_pings(client->reader(), 5000ms);
    co_return !ec && reported.what != "bye";
}

TEST(Pairing, TcpSimultaneousOpenExchangesItsCandidatesThroughTheServer) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    ServerFixture server;
    const std::string code = proto::new_connection_code();
    auto host = rendezvous_args(server, code, Role::host);
    host.tcp_only = true;
    host.tcp_port_base = free_port_base();
    host.timings.tcp.candidate_wait = 3000ms;
    host.timings.tcp.connect_window = 3000ms;
    auto [h, agreed] = testing::run_pair(meet(host, ""), tcp_viewer(server, code));
    EXPECT_EQ(h.error, "") << server.log_text();
    EXPECT_EQ(h.path, "tcp");
    EXPECT_TRUE(agreed);
    EXPECT_TRUE(server.wait_for_log("role=host path=tcp", 2000ms)) << server.log_text();
}

// The messages of one pairing by hand: what each side receives and in
// which order.
TEST(Pairing, SessionThenRelayTokenThenCandidatesEachWay) {
    ServerFixture server;
    const std::string code = proto::new_connection_code();
    const signal::Candidate host_own{"host", "192.0.2.1", 5000, 100};
    const signal::Candidate viewer_own{"srflx", "198.51.100.7", 6000, 90};
    auto task = [&]() -> asio::awaitable<void> {
        auto host_connecting = signal::connect_signal(server.address(), code, Role::host, server.pins());
        auto host = co_await std::move(host_connecting);
        EXPECT_TRUE(host.has_value());
        if (!host) co_return;
        // An idle registered host is pinged, and nothing else.
        auto idle = co_await next_within(host->reader(), 1500ms);
        EXPECT_EQ(idle.what, "ping");
        // Candidates sent before the pairing reach the viewer in its session.
        const signal::Signal early = signal::Candidates{std::vector{host_own}};
        EXPECT_TRUE(co_await signal::write_signal(*host, early));
        auto viewer_connecting = signal::connect_signal(server.address(), code, Role::viewer, server.pins());
        auto viewer = co_await std::move(viewer_connecting);
        EXPECT_TRUE(viewer.has_value());
        if (!viewer) co_return;

        std::array<std::string, 2> tokens;
        const std::array<signal::SignalClient*, 2> sides = {&*host, &*viewer};
        for (auto* side : sides) {
            auto first = co_await next_but_pings(side->reader(), 2000ms);
            EXPECT_EQ(first.what, "session");
            auto second = co_await next_but_pings(side->reader(), 2000ms);
            EXPECT_EQ(second.what, "relay");
            if (first.what != "session" || second.what != "relay") co_return;
            tokens[side == &*host ? 0 : 1] = std::get<signal::Relay>(*second.message).token;
            if (side == &*viewer) {
                EXPECT_EQ(std::get<signal::Session>(*first.message).peer, std::vector{host_own});
            } else {
                EXPECT_TRUE(std::get<signal::Session>(*first.message).peer.empty());
            }
        }
        EXPECT_EQ(tokens[0], tokens[1]) << "one token for both sides of the relay";
        EXPECT_TRUE(signal::usable_relay_token(tokens[0])) << tokens[0];

        const signal::Signal from_viewer = signal::Candidates{std::vector{viewer_own}};
        EXPECT_TRUE(co_await signal::write_signal(*viewer, from_viewer));
        auto at_host = co_await next_but_pings(host->reader(), 2000ms);
        EXPECT_EQ(at_host.what, "candidates");
        if (at_host.what != "candidates") co_return;
        EXPECT_EQ(std::get<signal::Candidates>(*at_host.message).list, std::vector{viewer_own});
        const signal::Signal from_host = signal::Candidates{std::vector{host_own, host_own}};
        EXPECT_TRUE(co_await signal::write_signal(*host, from_host));
        auto at_viewer = co_await next_but_pings(viewer->reader(), 2000ms);
        EXPECT_EQ(at_viewer.what, "candidates");
        if (at_viewer.what != "candidates") co_return;
        EXPECT_EQ(std::get<signal::Candidates>(*at_viewer.message).list.size(), 2u);
        const signal::Signal established = signal::Established{"relay", 12};
        EXPECT_TRUE(co_await signal::write_signal(*viewer, established));
    };
    testing::run_task(task());
    EXPECT_TRUE(server.wait_for_log("Established", 2000ms)) << server.log_text();
    EXPECT_TRUE(server.wait_for_log("path=relay rtt_ms=12", 100ms)) << server.log_text();
}

// Who holds a code: the host on line keeps it against any other address;
// the same address takes it over (the host whose old connection died
// unseen); a host that left frees it at once.
TEST(Pairing, ACodeBelongsToItsConnectedHost) {
    ServerFixture server;
    const std::string code = proto::new_connection_code();
    const auto hello = signal::signal_hello(code, Role::host, signal::app_version);
    auto task = [&]() -> asio::awaitable<void> {
        auto first = co_await raw_client(server.port(), server.pin(), "127.0.0.1");
        EXPECT_TRUE(first.has_value());
        if (!first) co_return;
        EXPECT_TRUE(co_await signal::write_signal(*first->stream, hello));
        EXPECT_EQ((co_await next_within(*first->reader, 600ms)).what, "ping");

        // Another address: refused, the holder undisturbed.
        auto thief = co_await raw_client(server.port(), server.pin(), "127.0.0.2");
        EXPECT_TRUE(co_await signal::write_signal(*thief->stream, hello));
        EXPECT_EQ(bye_reason(co_await next_within(*thief->reader, 2000ms)), bye::code_taken);
        EXPECT_EQ((co_await next_within(*thief->reader, 4000ms)).what, "end");

        // The same address: the newcomer takes the code, the old one is told.
        auto again = co_await raw_client(server.port(), server.pin(), "127.0.0.1");
        EXPECT_TRUE(co_await signal::write_signal(*again->stream, hello));
        EXPECT_EQ(bye_reason(co_await next_but_pings(*first->reader, 2000ms)), bye::replaced);
        EXPECT_EQ((co_await next_but_pings(*first->reader, 4000ms)).what, "end");
        first.reset();

        // A viewer now pairs with the newcomer.
        auto viewer_connecting = signal::connect_signal(server.address(), code, Role::viewer, server.pins());
        auto viewer = co_await std::move(viewer_connecting);
        EXPECT_EQ((co_await next_but_pings(*again->reader, 2000ms)).what, "session");
        // A second viewer while they pair is turned away.
        auto second_connecting = signal::connect_signal(server.address(), code, Role::viewer, server.pins());
        auto second = co_await std::move(second_connecting);
        EXPECT_EQ(bye_reason(co_await next_but_pings(second->reader(), 2000ms)), bye::pairing_busy);

        // The host leaves: its code is free at once, for a host from anywhere.
        again.reset();
        viewer = signal::SignalClient();
        auto elsewhere = co_await raw_client(server.port(), server.pin(), "127.0.0.3");
        for (int tries = 0; tries < 50; ++tries) {
            if (server.registered_hosts() == 0) break;
            asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(server.registered_hosts(), 0u) << "the code was not freed when its host left";
        EXPECT_TRUE(co_await signal::write_signal(*elsewhere->stream, hello));
        EXPECT_EQ((co_await next_within(*elsewhere->reader, 1500ms)).what, "ping");
    };
    testing::run_task(task());
    EXPECT_TRUE(server.wait_for_log("被控端上线", 100ms)) << server.log_text();
}

// A viewer for a code with no host waits for it: a host that comes within
// the wait is paired; a second viewer for that code meanwhile is refused; one
// whose host never comes is told so.
TEST(Pairing, AViewerWaitsForItsHostWithinALimit) {
    ServerFixture server;
    const std::string code = proto::new_connection_code();
    auto task = [&]() -> asio::awaitable<void> {
        auto viewer_connecting = signal::connect_signal(server.address(), code, Role::viewer, server.pins());
        auto viewer = co_await std::move(viewer_connecting);
        EXPECT_TRUE(server.wait_for_log("控制端等待", 2000ms));
        auto other_connecting = signal::connect_signal(server.address(), code, Role::viewer, server.pins());
        auto other = co_await std::move(other_connecting);
        EXPECT_EQ(bye_reason(co_await next_but_pings(other->reader(), 2000ms)), bye::viewer_waiting);
        auto host_connecting = signal::connect_signal(server.address(), code, Role::host, server.pins());
        auto host = co_await std::move(host_connecting);
        EXPECT_EQ((co_await next_but_pings(viewer->reader(), 1500ms)).what, "session");
        EXPECT_EQ((co_await next_but_pings(host->reader(), 1500ms)).what, "session");

        const std::string absent = proto::new_connection_code();
        auto lonely_connecting = signal::connect_signal(server.address(), absent, Role::viewer, server.pins());
        auto lonely = co_await std::move(lonely_connecting);
        EXPECT_EQ(bye_reason(co_await next_but_pings(lonely->reader(), 4000ms)), bye::host_absent);
    };
    testing::run_task(task());
}

}  // namespace
}  // namespace qv::signal_server::test
