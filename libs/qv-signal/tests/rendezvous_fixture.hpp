#pragma once
// What the rendezvous tests share: the test signalling server, shortened
// waits, a rendezvous run to its end and summed up, and a scripted peer that
// only announces candidates.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/proto/code.hpp"
#include "qv/signal/client.hpp"
#include "qv/signal/rendezvous.hpp"
#include "qv/testing/rendezvous_timings.hpp"
#include "qv/testing/signal_server.hpp"

namespace qv::signal::test {

using Clock = std::chrono::steady_clock;
using testing::SignalTestServer;

class RendezvousTest : public testing::SignalServerTest {
protected:
    RendezvousArgs args(std::uint16_t port, std::string code, Role role) {
        RendezvousArgs a;
        a.server = SignalTestServer::address(port);
        a.pins = {server_->pin("good")};
        a.code = std::move(code);
        a.role = role;
        a.stun_servers = std::vector<asio::ip::udp::endpoint>{};
        a.timings = testing::short_rendezvous_timings();
        return a;
    }
    const std::string code_ = proto::new_connection_code();
};

// One rendezvous run to its end; only what the tests look at is kept.
struct Ended {
    std::string error;      // display text, empty on success
    bool paired = false;    // an error after the server had paired the two sides
    std::size_t kind = 99;  // the outcome's index: 0 Udp, 1 Tcp, 2 Relay
    std::string path;
    Clock::duration took{};
};

inline asio::awaitable<Ended> summarise(RendezvousArgs args) {
    const auto start = Clock::now();
    auto running = rendezvous(std::move(args));
    auto result = co_await std::move(running);
    Ended ended;
    ended.took = Clock::now() - start;
    if (!result) {
        ended.error = result.error().display();
        ended.paired = result.error().paired;
        co_return ended;
    }
    ended.kind = result->index();
    if (auto* udp = std::get_if<UdpOutcome>(&*result)) ended.path = udp->path;
    if (std::holds_alternative<net::TcpPunchResult>(*result)) ended.path = "tcp";
    if (std::holds_alternative<RelayOutcome>(*result)) ended.path = "relay";
    co_return ended;
}

// Signs in as the viewer and waits for the pairing: candidates sent before
// it would reach the host only inside its first `session`, which it ignores.
inline asio::awaitable<std::optional<SignalClient>> sign_in_as_viewer(std::string address, std::string pin,
                                                                      std::string code) {
    const std::vector<std::string> pins = {pin};
    auto connecting = connect_signal(address, code, Role::viewer, pins);
    auto client = co_await std::move(connecting);
    if (!client) co_return std::nullopt;
    for (;;) {
        auto reading = read_signal(*client);
        auto next = co_await std::move(reading);
        if (!next || !*next) co_return std::nullopt;
        if (std::holds_alternative<Session>(**next)) break;
    }
    co_return std::move(*client);
}

// A viewer driven by hand: it signs in, announces `list` and stays connected
// for `stay` while the other side gets on with it.
inline asio::awaitable<bool> announce_only(std::string address, std::string pin, std::string code,
                                           std::vector<Candidate> list, std::chrono::milliseconds stay) {
    auto signing_in = sign_in_as_viewer(std::move(address), std::move(pin), std::move(code));
    auto client = co_await std::move(signing_in);
    if (!client) co_return false;
    const Signal message = Candidates{std::move(list)};
    auto sent = co_await write_signal(*client, message);
    if (!sent) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, stay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
}

}  // namespace qv::signal::test
