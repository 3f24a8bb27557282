// What a client that is no proper client gets: a hello of another version or
// with a bad code, another first message, an over-long line, silence before
// or after the hand-shake, bytes that are neither TLS nor the relay line, and
// a guesser of codes.
#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "pairing/matchmaker.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/client.hpp"
#include "qv/testing/run_task.hpp"
#include "server_fixture.hpp"
#include <fmt/format.h>

namespace qv::signal_server::test {
namespace {

using signal::Role;

struct HelloCase {
    const char* name;
    std::string line;    // what the client sends first, line feed included
    std::string reason;  // the goodbye's reason, or its beginning
};

void PrintTo(const HelloCase& c, std::ostream* out) { *out << c.name; }

class FirstMessage : public ::testing::TestWithParam<HelloCase> {};

TEST_P(FirstMessage, IsRefusedWithAReasonTheClientShows) {
    const auto& c = GetParam();
    ServerFixture server;
    auto task = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        auto client = co_await raw_client(server.port(), server.pin());
        if (!client) co_return std::pair<std::string, std::string>{"no hand-shake", ""};
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.line.data());
        (void)co_await client->stream->write_all(std::span(bytes, c.line.size()));
        const auto said = bye_reason(co_await next_within(*client->reader, 3000ms));
        // The server closes once the client has read it.
        const auto after = (co_await next_within(*client->reader, 3000ms)).what;
        co_return std::pair{said, after};
    };
    const auto [said, after] = testing::run_task(task());
    EXPECT_TRUE(said.starts_with(c.reason)) << said << "\n" << server.log_text();
    EXPECT_EQ(after, "end");
    EXPECT_EQ(server.registered_hosts(), 0u);
}

std::string hello_line(std::uint16_t v, std::string_view code, std::string_view role = "host") {
    return fmt::format("{{\"t\":\"hello\",\"v\":{},\"code\":\"{}\",\"role\":\"{}\",\"ver\":\"6.0.7\"}}\n", v, code,
                       role);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FirstMessage,
    ::testing::Values(HelloCase{"OlderVersion", hello_line(3, "abcdefghjk"), bye::wrong_version(3)},
                      HelloCase{"NewerVersion", hello_line(5, "abcdefghjk", "viewer"), bye::wrong_version(5)},
                      HelloCase{"CodeTooShort", hello_line(4, "abc"), bye::bad_code("连接码长度应为 10 位，实际 3 位")},
                      HelloCase{"CodeWithDashes", hello_line(4, "abcd-efg-hjk"),
                                bye::bad_code("要去掉分隔符的 10 位形式")},
                      HelloCase{"NotAHello", "{\"t\":\"candidates\",\"list\":[]}\n",
                                bye::protocol_fault("第一条消息应是 hello，收到的是 candidates")},
                      HelloCase{"NotJson", "hello\n", bye::protocol_fault("JSON 解析失败：")},
                      HelloCase{"OverLongLine", std::string(70000, 'x'), bye::protocol_fault("一行超过了 65536 字节")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Strangers, SilenceAndForeignBytesAreCutOff) {
    ServerFixture server;  // hand-shake and hello limits of 1.5 s
    auto task = [&]() -> asio::awaitable<void> {
        using Clock = std::chrono::steady_clock;
        // Bytes that are neither TLS nor the relay line: closed at once.
        {
            auto socket = co_await plain_connection(server.port());
            asio::error_code ec;
            co_await asio::async_write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")),
                                       asio::redirect_error(asio::use_awaitable, ec));
            const auto start = Clock::now();
            char byte = 0;
            co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
            EXPECT_LT(Clock::now() - start, 1000ms);
        }
        // A TLS record begun and never finished: closed at the hand-shake's limit.
        {
            auto socket = co_await plain_connection(server.port());
            asio::error_code ec;
            const std::array<std::uint8_t, 3> start_of_record = {0x16, 0x03, 0x01};
            co_await asio::async_write(socket, asio::buffer(start_of_record),
                                       asio::redirect_error(asio::use_awaitable, ec));
            const auto start = Clock::now();
            char byte = 0;
            co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            EXPECT_TRUE(ec) << "the server answered a broken hand-shake";
            EXPECT_GE(Clock::now() - start, 1200ms);
            EXPECT_LT(Clock::now() - start, 4000ms);
        }
        // A hand-shake and then no hello: closed at the hello's limit.
        {
            auto client = co_await raw_client(server.port(), server.pin());
            EXPECT_TRUE(client.has_value());
            if (!client) co_return;
            const auto start = Clock::now();
            EXPECT_EQ((co_await next_within(*client->reader, 5000ms)).what, "end");
            EXPECT_GE(Clock::now() - start, 1200ms);
            EXPECT_LT(Clock::now() - start, 4000ms);
        }
        // Nothing at all: closed at the limit of the first bytes.
        {
            auto socket = co_await plain_connection(server.port());
            const auto start = Clock::now();
            asio::error_code ec;
            char byte = 0;
            co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            EXPECT_TRUE(ec);
            EXPECT_GE(Clock::now() - start, 1200ms);
            EXPECT_LT(Clock::now() - start, 4000ms);
        }
    };
    testing::run_task(task());
}

// Strangers holding connections that never speak, from one source, do not
// keep a host and a viewer from pairing: past their share they are turned
// away at once, and the pair still meets.
TEST(Strangers, IdleConnectionsOfOneSourceDoNotBlockOthers) {
    auto limits = short_limits();
    limits.hello = 20s;
    limits.tls_handshake = 20s;
    ServerFixture server(limits);
    const std::string code = proto::new_connection_code();
    auto task = [&]() -> asio::awaitable<void> {
        std::vector<RawClient> idle;
        for (int i = 0; i < 200; ++i) {
            auto client = co_await raw_client(server.port(), server.pin(), "127.0.0.9");
            if (client) idle.push_back(std::move(*client));
        }
        EXPECT_EQ(idle.size(), limits.unspoken_per_source) << "hand-shakes past the source's share";
        auto host_connecting = signal::connect_signal(server.address(), code, Role::host, server.pins());
        auto host = co_await std::move(host_connecting);
        auto viewer_connecting = signal::connect_signal(server.address(), code, Role::viewer, server.pins());
        auto viewer = co_await std::move(viewer_connecting);
        EXPECT_TRUE(host && viewer);
        if (!host || !viewer) co_return;
        EXPECT_EQ((co_await next_but_pings(host->reader(), 2000ms)).what, "session");
        EXPECT_EQ((co_await next_but_pings(viewer->reader(), 2000ms)).what, "session");
    };
    testing::run_task(task());
    EXPECT_TRUE(server.wait_for_log("拒绝连接", 100ms)) << server.log_text();
}

// A guesser of codes runs out of guesses; then every viewer of its source is
// refused, even one for a code whose host is on line, while other sources
// are served.
TEST(Strangers, AGuesserRunsOutOfGuesses) {
    auto limits = short_limits();
    limits.guess_burst = 3;
    limits.viewer_wait = 200ms;
    ServerFixture server(limits);
    const std::string code = proto::new_connection_code();
    auto viewer_from = [&](std::string from, std::string tried) -> asio::awaitable<std::string> {
        auto client = co_await raw_client(server.port(), server.pin(), from);
        if (!client) co_return "no hand-shake";
        (void)co_await signal::write_signal(*client->stream, signal::signal_hello(tried, Role::viewer, "6.0.7"));
        auto next = co_await next_but_pings(*client->reader, 3000ms);
        co_return next.what == "bye" ? bye_reason(next) : next.what;
    };
    auto task = [&]() -> asio::awaitable<void> {
        auto host_connecting = signal::connect_signal(server.address(), code, Role::host, server.pins());
        auto host = co_await std::move(host_connecting);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(co_await viewer_from("127.0.0.7", proto::new_connection_code()), bye::host_absent);
        }
        const std::string spent = bye::too_many_guesses(limits);
        EXPECT_EQ(co_await viewer_from("127.0.0.7", proto::new_connection_code()), spent);
        EXPECT_EQ(co_await viewer_from("127.0.0.7", code), spent) << "the refusal must not depend on the code";
        EXPECT_EQ(co_await viewer_from("127.0.0.8", code), "session");
    };
    testing::run_task(task());
    EXPECT_NE(bye::too_many_guesses(limits::SignallingLimits{}).find("308"), std::string::npos);
}

}  // namespace
}  // namespace qv::signal_server::test
