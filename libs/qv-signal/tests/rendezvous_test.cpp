// The rendezvous against the test signalling server, with shortened waits:
// the phases' outcomes, a real punch between two rendezvous on loopback, and
// the relay through the server.
#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "qv/core/utf.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/run_task.hpp"
#include "rendezvous_fixture.hpp"

namespace qv::signal::test {
namespace {

using json::Json;

TEST(RendezvousHelpers, PunchTokenAndRelayTokenRules) {
    // FNV-1a 64 of the empty text is the offset basis; of "a" a published value.
    const std::array<std::uint8_t, 8> basis = {0xcb, 0xf2, 0x9c, 0xe4, 0x84, 0x22, 0x23, 0x25};
    // The eight bytes hold the 64-bit hash with the most significant byte first:
    // 0xcbf29ce484222325 begins with 0xcb.
    EXPECT_EQ(punch_token(""), basis);
    const std::array<std::uint8_t, 8> a = {0xaf, 0x63, 0xdc, 0x4c, 0x86, 0x01, 0xec, 0x8c};
    EXPECT_EQ(punch_token("a"), a);
    EXPECT_TRUE(usable_relay_token("6fdfcfaf2e3d1f54"));
    EXPECT_TRUE(usable_relay_token(std::string(256, 'x')));
    // The 257 characters are one more than the longest token accepted above. The other rows are an
    // empty token, a space, a newline, the DEL character and text outside ASCII.
    for (const std::string& bad : {std::string(""), std::string(257, 'x'), std::string("a b"), std::string("a\nb"),
                                   std::string("t\x7f"), std::string("令牌")}) {
        EXPECT_FALSE(usable_relay_token(bad)) << bad;
    }
}

TEST_F(RendezvousTest, FailuresBeforeTheServer) {
    {
        // The block confines the forced setting to this case; the rest of the test runs with the
        // variable unset.
        testing::ScopedEnv forced("QV_FORCE_RELAY", "1");
        auto a = args(server_->signal_port(), "ABCDEFGHJK", Role::host);
        a.allow_relay = false;
        a.wait_for_peer = 2000ms;  // a missed conflict must not wait for ever
        EXPECT_EQ(testing::run_task(summarise(a)).error, "QV_FORCE_RELAY 与 --no-relay 冲突");
    }
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    // Only the start of the text is compared, because the reason after it comes from the check of
    // the code itself.
    auto bad_code = testing::run_task(summarise(args(server_->signal_port(), "x", Role::host)));
    EXPECT_TRUE(bad_code.error.starts_with("连接码不合法：")) << bad_code.error;
}

TEST_F(RendezvousTest, WaitingForThePeer) {
    // Unset explicitly, so that a value in the environment the tests are started from cannot
    // switch this run to the forced relay.
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    auto alone = args(server_->signal_port(), code_, Role::viewer);
    alone.wait_for_peer = 2000ms;
    auto waited = testing::run_task(summarise(alone));
    EXPECT_EQ(waited.error, "等不到对端上线（2 秒）。确认对方也填了同一个连接码。");
    EXPECT_FALSE(waited.paired);
    // The lower bound shows that the full wait was kept, the upper one that it ended soon
    // afterwards; the 2 s between them leave room for signing in.
    EXPECT_GE(waited.took, 2000ms);
    EXPECT_LT(waited.took, 4000ms);

    // With "pair" false the server never announces a peer, so the bye arrives while the host is
    // still waiting for one.
    const auto bye_port =
        server_->listen({{"roles", {{"any", {{"pair", false}, {"before_pair", Json::array({{{"bye", "维护中"}}})}}}}}});
    const auto turned_down = testing::run_task(summarise(args(bye_port, code_, Role::host)));
    EXPECT_EQ(turned_down.error, "服务器断开：维护中");
    EXPECT_FALSE(turned_down.paired) << "the server never paired it";

    // The server's words come out escaped, whatever tricks they hold (JSON
    // carries only Unicode text, so not the lone CSI byte).
    for (const auto& hostile : testing::hostile_texts()) {
        if (!is_valid_utf8(hostile.text)) continue;
        SCOPED_TRACE(hostile.trick);
        const auto port = server_->listen(
            {{"roles", {{"any", {{"pair", false}, {"before_pair", Json::array({{{"bye", hostile.text}}})}}}}}});
        const std::string error = testing::run_task(summarise(args(port, code_, Role::host))).error;
        // The prefix shows that the hostile text really arrived by way of the bye; without it, an
        // unrelated harmless error would pass the next check.
        EXPECT_TRUE(error.starts_with("服务器断开：")) << error;
        EXPECT_FALSE(testing::steers_a_console(error)) << error;
        // So do its words quoted by a message that does not read: an unknown
        // tag, or a string where a number belongs.
        for (const Json& unreadable :
             {Json{{"t", hostile.text}}, Json{{"t", "punch"}, {"round", hostile.text}, {"deadline_ms", 1}}}) {
            const auto unreadable_port = server_->listen(
                {{"roles",
                  {{"any", {{"pair", false}, {"before_pair", Json::array({{{"send_msg", unreadable}}})}}}}}});
            const std::string why = testing::run_task(summarise(args(unreadable_port, code_, Role::host))).error;
            // Searched for anywhere in the text, since other words may come before the parse
            // failure.
            EXPECT_TRUE(why.find("JSON 解析失败：") != std::string::npos) << why;
            EXPECT_FALSE(testing::steers_a_console(why)) << why;
        }
    }

    const auto close_port =
        server_->listen({{"roles", {{"any", {{"pair", false}, {"before_pair", Json::array({{{"close", true}}})}}}}}});
    EXPECT_EQ(testing::run_task(summarise(args(close_port, code_, Role::host))).error, "信令连接被服务器关闭");

    // The arguments pin the certificate named "good" while this listener is set up with "other",
    // so the attempt ends in the handshake, before any signalling message.
    auto refused = testing::run_task(summarise(args(server_->listen({{"tls", "other"}}), code_, Role::host)));
    EXPECT_TRUE(refused.error.starts_with("信令 TLS 握手失败：")) << refused.error;
}

TEST_F(RendezvousTest, TwoPeersPunchOnLoopback) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    auto host = args(server_->signal_port(), code_, Role::host);
    auto viewer = args(server_->signal_port(), code_, Role::viewer);
    // Both sides start together and either may sign in first, so the viewer needs time for the
    // host to appear.
    viewer.wait_for_peer = 10000ms;
    auto [h, v] = testing::run_pair(summarise(host), summarise(viewer));
    ASSERT_TRUE(h.error.empty()) << h.error;
    ASSERT_TRUE(v.error.empty()) << v.error;
    EXPECT_EQ(h.kind, 0u);
    EXPECT_EQ(v.kind, 0u);
    // Which of the two names comes out is not fixed, so both are accepted.
    EXPECT_TRUE(h.path == "p2p-out" || h.path == "p2p-in") << h.path;
    Json records;
    // A side's report may reach the server's records only after its rendezvous has returned. This
    // asks up to 50 times, 20 ms apart, so for about a second, before the assertion below decides.
    for (int i = 0; i < 50 && (records.empty() || records["established"].size() < 2); ++i) {
        records = server_->records(code_);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(records["established"].size(), 2u);
    for (const auto& entry : records["established"]) {
        // Each record is compared with the result of the side that sent it, because the two sides
        // may name their paths differently.
        EXPECT_EQ(entry["path"], entry["role"] == "host" ? h.path : v.path);
    }
}

TEST_F(RendezvousTest, ForcedRelayCarriesBytesBothWays) {
    testing::ScopedEnv forced("QV_FORCE_RELAY", "1");
    auto host = args(server_->signal_port(), code_, Role::host);
    auto viewer = args(server_->signal_port(), code_, Role::viewer);
    // The lambda captures nothing and takes its arguments by value, so the coroutine owns what it
    // uses across its suspensions.
    auto exchange = [](RendezvousArgs a, std::string say) -> asio::awaitable<std::string> {
        auto running = rendezvous(std::move(a));
        auto result = co_await std::move(running);
        if (!result) co_return "error: " + result.error().display();
        auto* relay = std::get_if<RelayOutcome>(&*result);
        if (relay == nullptr) co_return "not a relay";
        asio::error_code ec;
        co_await asio::async_write(relay->stream, asio::buffer(say), asio::redirect_error(asio::use_awaitable, ec));
        // Closing only the sending half tells the other side that no more bytes follow, while this
        // side can still read. Without it the read below would wait for a full 64 bytes that never
        // come.
        relay->stream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        std::string heard(64, '\0');
        // The read ends at end of file, well short of the buffer: "from host" gives n = 9, and the
        // resize then drops the other 55 bytes. redirect_error puts the end of file into ec
        // instead of throwing it.
        const auto n = co_await asio::async_read(relay->stream, asio::buffer(heard),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        heard.resize(n);
        co_return heard;
    };
    auto [h, v] = testing::run_pair(exchange(host, "from host"), exchange(viewer, "from viewer"));
    // Each side must hear the other's words, so an echo of its own would fail.
    EXPECT_EQ(h, "from viewer");
    EXPECT_EQ(v, "from host");
}

TEST_F(RendezvousTest, UnreachableCandidatesFallBackToTheRelay) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    // The viewer announces a port nobody answers on and stays until the host
    // has given up punching and gone to the relay.
    auto host = args(server_->signal_port(), code_, Role::host);
    // Kept well below the 4000 ms the viewer stays signed in, so that the punch can run out and
    // the relay be chosen while the viewer is still there.
    host.timings.punch = 1000ms;
    auto [h, v] = testing::run_pair(
        summarise(host), announce_only(SignalTestServer::address(server_->signal_port()), server_->pin("good"), code_,
                                       {{"host", "127.0.0.1", 9, 2129289471}}, 4000ms));
    EXPECT_TRUE(h.error.empty()) << h.error;
    EXPECT_EQ(h.path, "relay");
}

TEST_F(RendezvousTest, AbandoningTheRendezvousStopsItsPunch) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    // The host punches towards a port nobody answers on for 8 s; its caller
    // gives up after 1.5 s, by which time the punch is under way.
    auto host = args(server_->signal_port(), code_, Role::host);
    host.timings.punch = 8000ms;
    asio::io_context io;
    asio::cancellation_signal abandon;
    // The slot ties the signal to this coroutine alone, so emitting it cancels the host and leaves
    // the viewer running. The future receives the result or the exception.
    auto hosting = asio::co_spawn(io, summarise(host), asio::bind_cancellation_slot(abandon.slot(), asio::use_future));
    auto viewing = asio::co_spawn(io,
                                  announce_only(SignalTestServer::address(server_->signal_port()), server_->pin("good"),
                                                code_, {{"host", "127.0.0.1", 9, 2129289471}}, 3000ms),
                                  asio::use_future);
    asio::steady_timer give_up(io, 1500ms);
    Clock::time_point abandoned{};
    // The handler runs inside io.run(), on the same thread as the host's coroutine, so the signal
    // is not emitted while that coroutine is being resumed elsewhere.
    give_up.async_wait([&](asio::error_code) {
        abandoned = Clock::now();
        abandon.emit(asio::cancellation_type::terminal);
    });
    Clock::time_point ended{};
    // io.run() returns only when the viewer has finished too, which would make the host's end look
    // later than it was. This thread therefore notes the time as soon as the host's future is
    // ready. It only waits, leaving the result for get() below.
    std::thread watcher([&] {
        hosting.wait();
        ended = Clock::now();
    });
    io.run();
    // After the join the main thread can read the end time without racing the watcher's write.
    watcher.join();
    // The cancelled coroutine ends with an exception, which the future rethrows here.
    EXPECT_THROW(hosting.get(), std::system_error);
    viewing.get();
    // A punch that ignored the cancellation would run its full 8 s, leaving at least 6.5 s after
    // the abandonment at 1.5 s, far beyond this limit.
    EXPECT_LT(ended - abandoned, 3000ms) << "the punch ran on after its rendezvous was abandoned";
}

TEST_F(RendezvousTest, NoPeerCandidatesInTime) {
    testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
    // The server keeps the viewer's candidates to itself.
    const auto port = server_->listen({{"roles", {{"viewer", {{"forward", false}}}}}});
    auto host = args(port, code_, Role::host);
    auto viewer = args(port, code_, Role::viewer);
    auto [h, v] = testing::run_pair(summarise(host), summarise(viewer));
    // Only the host's error is checked, because the script withholds the viewer's candidates and
    // not the host's.
    EXPECT_EQ(h.error, "6 秒内没收到对端候选。对方的信令可能连的不是同一个服务器。");
}

}  // namespace
}  // namespace qv::signal::test
