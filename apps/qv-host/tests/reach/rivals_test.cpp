// Two viewers that prove the password at the same moment against the host's
// real controller loop: one visit, one winner, and only the winner is told
// it passed.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/auth/frame.hpp"
#include "qv/auth/hex.hpp"
#include "qv/auth/msg.hpp"
#include "qv/auth/proof.hpp"
#include "qv/net/close_codes.hpp"
#include "real_loop.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

struct RivalOutcome {
    bool challenged = false;
    std::optional<auth::AuthResult> verdict;  // what the host answered the proof with
    std::optional<net::CloseReason> closed;
};

// The viewer's side of the exchange with the proof made from the saved
// verifier (no key derivation, whose length differs from one viewer to the
// next), held until `ready` counts both rivals, so that the two proofs reach
// the host together.
asio::awaitable<RivalOutcome> prove_together(asio::ip::udp::endpoint source, asio::ip::udp::endpoint host,
                                             auth::Credential credential, std::shared_ptr<std::atomic<int>> ready) {
    RivalOutcome outcome;
    auto connecting = testing::connect_viewer(source, host);
    auto link = co_await std::move(connecting);
    if (!link) co_return outcome;
    auto opening = link->connection.open_bidi();
    auto stream = co_await std::move(opening);
    if (!stream) co_return outcome;
    auto tagging = stream->write_all(auth::auth_stream_tag);
    (void)co_await std::move(tagging);
    auto greeting = auth::send_msg(*stream, auth::ClientHello{auth::PROTOCOL_VERSION, "6.0.7"});
    (void)co_await std::move(greeting);
    auto asking = auth::recv_msg(*stream, 10s);
    const auto asked = co_await std::move(asking);
    const auto* challenge = asked ? std::get_if<auth::Challenge>(&*asked) : nullptr;
    const auto nonce = challenge ? auth::hex_to_32(challenge->nonce) : std::nullopt;
    if (!nonce) co_return outcome;
    outcome.challenged = true;
    const auth::Digest mac = auth::compute_proof(credential.verifier, *nonce, link->seen);

    ++*ready;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000 && ready->load() < 2; ++i) {
        pause.expires_after(1ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    auto answering = auth::send_msg(*stream, auth::Response{auth::hex_encode(mac)});
    (void)co_await std::move(answering);
    auto hearing = auth::recv_msg(*stream, 10s);
    const auto heard = co_await std::move(hearing);
    if (heard) {
        if (const auto* result = std::get_if<auth::AuthResult>(&*heard)) outcome.verdict = *result;
    }
    if (!outcome.verdict || !outcome.verdict->ok) outcome.closed = co_await link->host_close();
    co_return outcome;
}

class Rivals : public ::testing::Test, public testing::RealLoopRig {};

// Each round is one endpoint of the loop (a session that ends at once
// brings the next): the two proofs meet within a moment, and who is verified
// first varies, so a few rounds leave the loser no luck to hide behind.
TEST_F(Rivals, TheLoserOfTwoValidProofsHearsOnlyTheBusyClose) {
    constexpr int rounds = 5;
    auto looping = start_loop(nullptr, false);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        const std::uint16_t port = local_port(round);
        ASSERT_NE(port, 0);
        const asio::ip::udp::endpoint host(asio::ip::make_address_v4("127.0.0.1"), port);
        auto ready = std::make_shared<std::atomic<int>>(0);
        auto first = asio::co_spawn(
            io, prove_together({asio::ip::make_address_v4("127.0.0.2"), 0}, host, credential, ready), asio::use_future);
        auto second = asio::co_spawn(
            io, prove_together({asio::ip::make_address_v4("127.0.0.3"), 0}, host, credential, ready), asio::use_future);
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
        const RivalOutcome outcomes[] = {first.get(), second.get()};

        int passed = 0;
        for (const auto& outcome : outcomes) {
            ASSERT_TRUE(outcome.challenged);
            if (outcome.verdict && outcome.verdict->ok) {
                ++passed;
                continue;
            }
            EXPECT_FALSE(outcome.verdict) << "the loser was answered: " << outcome.verdict->reason;
            ASSERT_TRUE(outcome.closed.has_value()) << "the loser was never closed";
            EXPECT_EQ(*outcome.closed, (net::CloseReason{net::CloseReason::Kind::PeerApplication, net::close_code_busy,
                                                         std::string(net::close_reason_busy)}))
                << outcome.closed->display();
        }
        EXPECT_EQ(passed, 1);
        EXPECT_TRUE(wait_until([&] { return visitors().size() == static_cast<std::size_t>(round); }, 5s));
        EXPECT_EQ(count_lines("访问密码：校验通过"), static_cast<std::size_t>(round));
    }
    flags.request_exit();
    ASSERT_EQ(looping.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(count_lines("拒绝连接"), 0u) << "a right proof is not refused";
}

}  // namespace
}  // namespace qv::host
