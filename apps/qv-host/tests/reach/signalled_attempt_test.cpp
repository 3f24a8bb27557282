// An attempt met through signalling is for the peer the rendezvous named.
// The punched endpoint is bound on every interface, so a stranger can reach
// it too: the stranger's refusal must not end the attempt while the peer's
// own connection may still arrive. The host's real loop, endpoints and
// authentication; the rendezvous hands over a loopback socket naming the peer.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "real_loop.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// The first rendezvous meets `peer` on a socket of 127.0.0.1; any later one
// waits in signalling until it is abandoned. Endpoints are the real ones.
class MeetsOnce final : public TransportFactory {
public:
    MeetsOnce(asio::io_context& io, asio::ip::udp::endpoint peer) : io_(io), peer_(peer) {}

    asio::awaitable<Result<signal::RendezvousOutcome, signal::RendezvousError>> rendezvous(std::string) override {
        if (rendezvous_calls.fetch_add(1) == 0) {
            asio::ip::udp::socket socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
            host_port = socket.local_endpoint().port();
            co_return signal::UdpOutcome{std::move(socket), peer_, "p2p-in"};
        }
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_return std::unexpected(signal::RendezvousError{Error("abandoned"), false});
    }
    asio::awaitable<Result<ControllerEndpointPtr>> bind_local(std::uint16_t port) override {
        co_return co_await real_.bind_local(port);
    }
    Result<ControllerEndpointPtr> on_punched_socket(asio::ip::udp::socket socket) override {
        return real_.on_punched_socket(std::move(socket));
    }
    asio::awaitable<Result<ControllerEndpointPtr>> over_tcp(asio::ip::tcp::socket stream) override {
        co_return co_await real_.over_tcp(std::move(stream));
    }
    asio::awaitable<bool> port_taken(std::uint16_t port) override { return real_.port_taken(port); }

    std::atomic<int> rendezvous_calls{0};
    std::atomic<std::uint16_t> host_port{0};

private:
    asio::io_context& io_;
    asio::ip::udp::endpoint peer_;
    QuicTransportFactory real_{SignallingSettings{}};
};

const auth::PasswordSource wrong_password = []() -> asio::awaitable<Result<std::optional<std::string>>> {
    co_return std::optional<std::string>(std::string("not-the-password"));
};

class SignalledAttempt : public ::testing::Test, public testing::RealLoopRig {
protected:
    // The loop meets the peer (127.0.0.2) once; returns the punched endpoint's
    // address once the host waits there.
    asio::ip::udp::endpoint meet_the_peer() {
        {
            asio::ip::udp::socket probe(io, {asio::ip::make_address_v4("127.0.0.2"), 0});
            peer = probe.local_endpoint();
        }
        loop.no_server = false;
        transports = std::make_shared<MeetsOnce>(io, peer);
        looping = start_loop(transports);
        EXPECT_TRUE(wait_until([&] { return transports->host_port.load() != 0; }, 10s));
        EXPECT_TRUE(printed("等待控制端连接"));
        return {asio::ip::make_address_v4("127.0.0.1"), transports->host_port.load()};
    }

    asio::ip::udp::endpoint peer;  // known to the rendezvous before the peer connects
    std::shared_ptr<MeetsOnce> transports;
    std::future<Result<void>> looping;
};

TEST_F(SignalledAttempt, AStrangersRefusalLeavesThePunchedEndpointToThePeer) {
    const auto host = meet_the_peer();
    ASSERT_FALSE(HasFailure());
    auto stranger = asio::co_spawn(
        io, testing::visit_host({asio::ip::make_address_v4("127.0.0.3"), 0}, host, wrong_password), asio::use_future);
    ASSERT_EQ(stranger.wait_for(30s), std::future_status::ready);
    ASSERT_FALSE(stranger.get().proved);
    ASSERT_TRUE(printed("拒绝连接：访问密码错误"));
    // The peer's connection comes later (a slower path than the stranger's):
    // time enough for the loop to act on the refusal first.
    std::this_thread::sleep_for(1s);

    auto viewing = asio::co_spawn(io, testing::visit_host(peer, host, testing::right_password()), asio::use_future);
    ASSERT_EQ(viewing.wait_for(30s), std::future_status::ready);
    const auto proved = viewing.get().proved;
    EXPECT_TRUE(proved && *proved) << (proved ? "" : auth::display_auth_error(proved.error()));
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(visitors().size(), 1u);
    EXPECT_TRUE(visitors()[0].starts_with("127.0.0.2:")) << visitors()[0];
    EXPECT_EQ(transports->rendezvous_calls.load(), 1) << "the attempt ended before the peer came";
}

// The peer itself refused ends the attempt: back to signalling.
TEST_F(SignalledAttempt, ThePeersRefusalGoesBackToSignalling) {
    const auto host = meet_the_peer();
    ASSERT_FALSE(HasFailure());
    auto viewing = asio::co_spawn(io, testing::visit_host(peer, host, wrong_password), asio::use_future);
    ASSERT_EQ(viewing.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(viewing.get().proved);
    EXPECT_TRUE(wait_until([&] { return transports->rendezvous_calls.load() == 2; }, 5s));
    flags.request_exit();
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(visitors().empty());
}

}  // namespace
}  // namespace qv::host
