#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv/auth/frame.hpp"
#include "qv/core/memory_stream.hpp"
#include "qv/testing/run_task.hpp"

namespace {

using namespace qv::auth;
using namespace std::chrono_literals;
using qv::Bytes;
using qv::Result;
using qv::testing::run_task;

Bytes frame_of(std::uint32_t declared_length, std::string_view body) {
    Bytes frame;
    qv::put_u32_be(frame, declared_length);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

Bytes frame_of(std::string_view body) { return frame_of(static_cast<std::uint32_t>(body.size()), body); }

// A result whose compact JSON is exactly `size` bytes long.
AuthResult result_of_size(std::size_t size) {
    const std::size_t base = encode_auth_msg(AuthResult{false, "", 0}).size();
    return AuthResult{false, std::string(size - base, 'x'), 0};
}

// Feeds `raw` (then the end of the stream) to recv_msg, cut into reads of at most `chunk` bytes.
Result<AuthMsg, AuthError> receive(const Bytes& raw, std::size_t chunk) {
    auto pipe = qv::memory_pipe({.max_read_chunk = chunk});
    return run_task([&]() -> asio::awaitable<Result<AuthMsg, AuthError>> {
        EXPECT_TRUE(co_await pipe.first->write_all(raw));
        EXPECT_TRUE(co_await pipe.first->finish());
        co_return co_await recv_msg(*pipe.second, 5s);
    }());
}

TEST(AuthFrame, SendWritesBigEndianLengthThenCompactJson) {
    auto pipe = qv::memory_pipe();
    const Bytes sent = run_task([&]() -> asio::awaitable<Bytes> {
        const AuthMsg hello = ClientHello{4, "6.0.7"};
        EXPECT_TRUE(co_await send_msg(*pipe.first, hello));
        EXPECT_TRUE(co_await pipe.first->finish());
        co_return co_await qv::testing::read_to_end(*pipe.second);
    }());
    EXPECT_EQ(sent, frame_of(R"({"t":"client_hello","v":4,"ver":"6.0.7"})"));
}

TEST(AuthFrame, SendRefusesJsonAboveTheLimitAndWritesNothing) {
    auto pipe = qv::memory_pipe();
    run_task([&]() -> asio::awaitable<void> {
        const AuthMsg fits = result_of_size(4096);
        const AuthMsg too_long = result_of_size(4097);
        auto largest = co_await send_msg(*pipe.first, fits);
        EXPECT_TRUE(largest);
        EXPECT_EQ(pipe.second->pending_bytes(), 4 + 4096u);
        auto too_large = co_await send_msg(*pipe.first, too_long);
        EXPECT_EQ(too_large.error(), AuthFrameError::too_large(4097));
        EXPECT_EQ(pipe.second->pending_bytes(), 4 + 4096u);
    }());
    EXPECT_EQ(display_auth_frame_error(AuthFrameError::too_large(4097)), "认证帧超过 4096 字节（4097）");
}

TEST(AuthFrame, SendReportsAWriteFailure) {
    auto pipe = qv::memory_pipe();
    pipe.second.reset();
    auto sent = run_task(send_msg(*pipe.first, Response{"ab"}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, AuthFrameError::Kind::Write);
    EXPECT_TRUE(display_auth_frame_error(sent.error()).starts_with("写认证帧失败："))
        << display_auth_frame_error(sent.error());
}

TEST(AuthFrame, ReceiveBoundariesAndFaults) {
    const std::string hello = R"({"t":"client_hello","v":4,"ver":"6.0.7"})";
    const std::string padded = hello + std::string(4096 - hello.size(), ' ');
    const std::string largest = encode_auth_msg(result_of_size(4096));
    struct Case {
        const char* name;
        Bytes raw;
        std::optional<AuthMsg> message;
        std::string error;  // display text, or its start when it ends in "："
    };
    const Case cases[] = {
        {"whole frame", frame_of(hello), ClientHello{4, "6.0.7"}, ""},
        {"4096 bytes of JSON", frame_of(largest), result_of_size(4096), ""},
        {"JSON padded with white space to 4096", frame_of(padded), ClientHello{4, "6.0.7"}, ""},
        {"length 0", frame_of(0, ""), std::nullopt, "传输中断：认证帧超过 4096 字节（0）"},
        {"length 4097", frame_of(4097, std::string(4097, ' ')), std::nullopt, "传输中断：认证帧超过 4096 字节（4097）"},
        {"length 2^32-1", frame_of(0xffffffffu, ""), std::nullopt, "传输中断：认证帧超过 4096 字节（4294967295）"},
        {"nothing", {}, std::nullopt, "传输中断：认证流已关闭"},
        {"three header bytes", Bytes{0, 0, 0}, std::nullopt, "传输中断：认证流已关闭"},
        {"short body", frame_of(50, hello), std::nullopt, "传输中断：认证流已关闭"},
        {"trailing byte", frame_of(hello + "x"), std::nullopt, "传输中断：认证帧无法解析："},
        {"second object", frame_of(hello + hello), std::nullopt, "传输中断：认证帧无法解析："},
        {"unknown t", frame_of(R"({"t":"nope"})"), std::nullopt,
         "传输中断：认证帧无法解析：unknown variant `nope`, expected one of `client_hello`, `challenge`, `response`, `result`"},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {0u, 1u, 3u}) {
            auto received = receive(c.raw, chunk);
            if (c.message) {
                ASSERT_TRUE(received) << c.name << ": " << display_auth_error(received.error());
                EXPECT_EQ(*received, *c.message) << c.name;
                continue;
            }
            ASSERT_FALSE(received) << c.name;
            EXPECT_EQ(received.error().kind, AuthError::Kind::Transport) << c.name;
            const std::string text = display_auth_error(received.error());
            if (c.error.ends_with("：")) {
                EXPECT_TRUE(text.starts_with(c.error)) << c.name << ": " << text;
            } else {
                EXPECT_EQ(text, c.error) << c.name;
            }
        }
    }
}

TEST(AuthFrame, ReceiveReadsFramesBackToBack) {
    auto pipe = qv::memory_pipe({.max_read_chunk = 5});
    run_task([&]() -> asio::awaitable<void> {
        const AuthMsg hello = ClientHello{4, "a"};
        const AuthMsg response = Response{"ff"};
        EXPECT_TRUE(co_await send_msg(*pipe.first, hello));
        EXPECT_TRUE(co_await send_msg(*pipe.first, response));
        auto first = co_await recv_msg(*pipe.second);
        auto second = co_await recv_msg(*pipe.second);
        EXPECT_EQ(first.value(), AuthMsg(ClientHello{4, "a"}));
        EXPECT_EQ(second.value(), AuthMsg(Response{"ff"}));
    }());
}

TEST(AuthFrame, ReceiveTimesOutOnSilenceAndOnAPartialFrame) {
    for (const Bytes& partial : {Bytes{}, Bytes{0, 0}, frame_of(100, "{\"t\":")}) {
        auto pipe = qv::memory_pipe();
        auto received = run_task([&]() -> asio::awaitable<Result<AuthMsg, AuthError>> {
            EXPECT_TRUE(co_await pipe.first->write_all(partial));
            co_return co_await recv_msg(*pipe.second, 300ms);
        }());
        ASSERT_FALSE(received);
        EXPECT_EQ(received.error(), AuthError::timeout(1));
    }
}

TEST(AuthFrame, RejectSendsAResultCapsTheRetryAndFinishes) {
    auto pipe = qv::memory_pipe();
    const Bytes sent = run_task([&]() -> asio::awaitable<Bytes> {
        co_await send_reject(*pipe.first, "尝试次数过多", 4294967296ull + 5, 10ms);
        co_return co_await qv::testing::read_to_end(*pipe.second);
    }());
    EXPECT_EQ(sent, frame_of(R"({"t":"result","ok":false,"reason":"尝试次数过多","retry_after":4294967295})"));
}

// A stream on which every operation fails, noting which were asked for.
class FailingStream final : public qv::ByteStream {
public:
    std::vector<std::string> calls;

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
        calls.emplace_back("read");
        co_return qv::fail("gone");
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>) override {
        calls.emplace_back("write");
        co_return qv::fail("gone");
    }
    asio::awaitable<Result<void>> finish() override {
        calls.emplace_back("finish");
        co_return qv::fail("gone");
    }
};

// The refusal is best effort: a failed send still finishes the stream, and
// nothing fails the caller.
TEST(AuthFrame, RejectSwallowsFailures) {
    FailingStream failing;
    run_task(send_reject(failing, "x", 0, 1ms));
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"write", "finish"}));

    // A peer that went away: the writes fail, the refusal still returns.
    auto pipe = qv::memory_pipe();
    pipe.second.reset();
    run_task(send_reject(*pipe.first, std::string(5000, 'x'), 0, 1ms));
    run_task(send_reject(*pipe.first, "x", 0, 1ms));
}

}  // namespace
