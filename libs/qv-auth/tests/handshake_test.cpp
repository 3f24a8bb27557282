#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "qv/auth/handshake.hpp"
#include "qv/auth/hex.hpp"
#include "qv/core/memory_stream.hpp"
#include "qv/testing/run_task.hpp"

namespace {

using namespace qv::auth;
using namespace std::chrono_literals;
using qv::Bytes;
using qv::testing::run_pair;

constexpr std::string_view test_password = "k7m2q9";

const Credential& host_credential() {
    static const Credential credential = derive_credential(test_password).value();
    return credential;
}

Fingerprint host_fingerprint() {
    Fingerprint f{};
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(0x40 + i);
    return f;
}

// Generous limits for exchanges that should finish; short ones where a
// time-out is the point.
const AuthTimings normal_timings{.tag = 10s, .message = 10s, .refusal_linger = 1ms};
const AuthTimings short_timings{.tag = 300ms, .message = 300ms, .refusal_linger = 1ms};

PasswordSource give(std::optional<std::string> password) {
    return [password]() -> asio::awaitable<qv::Result<std::optional<std::string>>> { co_return password; };
}

PasswordSource must_not_ask() {
    return []() -> asio::awaitable<qv::Result<std::optional<std::string>>> {
        ADD_FAILURE() << "the password was asked for";
        co_return std::nullopt;
    };
}

struct Exchange {
    qv::Result<std::string, AuthError> host;
    qv::Result<bool, AuthError> viewer;
};

// One connection: the real host side against the real viewer side.
class HandshakeTest : public ::testing::Test {
protected:
    AttemptLimiter::Instant now = AttemptLimiter::Instant{} + 1000h;
    SharedLimiter limiter{[this] { return now; }};
    AuthPolicy policy = PasswordPolicy{host_credential()};

    Exchange connect(std::optional<std::string> password, Fingerprint seen = host_fingerprint(),
                     std::size_t chunk = 0) {
        auto pipe = qv::memory_pipe({.max_read_chunk = chunk});
        auto [host, viewer] =
            run_pair(host_authenticate(*pipe.first, policy, limiter, host_fingerprint(), normal_timings),
                     client_authenticate(*pipe.second, seen, "6.0.7", give(password), normal_timings));
        return {std::move(host), std::move(viewer)};
    }

    // A hand-written viewer: sends `tag` and `hello`, answers a challenge with
    // the proof of `password`, and returns the host's messages.
    std::pair<qv::Result<std::string, AuthError>, std::vector<AuthMsg>> scripted_viewer(std::string_view password,
                                                                                        ClientHello hello = {4,
                                                                                                             "6.0.7"}) {
        auto pipe = qv::memory_pipe();
        auto viewer = [&](qv::ByteStream& stream) -> asio::awaitable<std::vector<AuthMsg>> {
            std::vector<AuthMsg> received;
            EXPECT_TRUE(co_await stream.write_all(auth_stream_tag));
            const AuthMsg hello_msg = hello;
            EXPECT_TRUE(co_await send_msg(stream, hello_msg));
            auto answer = co_await recv_msg(stream, 10s);
            if (!answer) co_return received;
            received.push_back(*answer);
            const auto* challenge = std::get_if<Challenge>(&*answer);
            if (!challenge) co_return received;
            std::array<std::uint8_t, 32> key{};
            pbkdf2_sha256(password, *hex_to_16(challenge->salt), challenge->iters, key);
            const Digest mac = compute_proof(key, *hex_to_32(challenge->nonce), host_fingerprint());
            const AuthMsg response = Response{hex_encode(mac)};
            EXPECT_TRUE(co_await send_msg(stream, response));
            if (auto verdict = co_await recv_msg(stream, 10s)) received.push_back(*verdict);
            co_return received;
        };
        auto [host, messages] = run_pair(
            host_authenticate(*pipe.first, policy, limiter, host_fingerprint(), normal_timings), viewer(*pipe.second));
        return {std::move(host), std::move(messages)};
    }
};

TEST_F(HandshakeTest, RightPasswordIsAcceptedAndClearsFailures) {
    limiter.limiter.failures = 2;
    const Exchange e = connect(std::string(test_password));
    ASSERT_TRUE(e.host) << display_auth_error(e.host.error());
    EXPECT_EQ(*e.host, "6.0.7");
    ASSERT_TRUE(e.viewer) << display_auth_error(e.viewer.error());
    EXPECT_TRUE(*e.viewer);
    EXPECT_EQ(limiter.limiter.failures, 0u);
}

TEST_F(HandshakeTest, WorksWhenEveryReadGetsOneByte) {
    const Exchange e = connect(std::string(test_password), host_fingerprint(), 1);
    EXPECT_TRUE(e.host);
    EXPECT_EQ(e.viewer, true);
}

TEST_F(HandshakeTest, ChallengeCarriesTheCredentialAndAFreshNonce) {
    auto [host, first] = scripted_viewer(test_password);
    auto [host2, second] = scripted_viewer(test_password);
    ASSERT_TRUE(host && host2);
    const auto& a = std::get<Challenge>(first.at(0));
    const auto& b = std::get<Challenge>(second.at(0));
    EXPECT_EQ(a.mode, AuthMode::Password);
    EXPECT_EQ(a.salt, hex_encode(host_credential().salt));
    EXPECT_EQ(a.iters, 210000u);
    EXPECT_EQ(a.nonce.size(), 64u);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_EQ(first.at(1), AuthMsg(AuthResult{true, "", 0}));
}

TEST_F(HandshakeTest, WrongPasswordsCountDownThenLockWithGrowingLockOuts) {
    Exchange e = connect("x9y8z7");
    EXPECT_EQ(e.viewer.error(), AuthError::rejected("访问密码错误（还可再试 2 次）"));
    EXPECT_EQ(e.host.error(), AuthError::wrong_password());
    EXPECT_EQ(display_auth_error(e.host.error()), "访问密码错误");

    e = connect("x9y8z7");
    EXPECT_EQ(e.viewer.error(), AuthError::rejected("访问密码错误（还可再试 1 次）"));

    auto [third, messages] = scripted_viewer("x9y8z7");
    EXPECT_EQ(third.error(), AuthError::too_many_attempts(30));
    // The guess that locked is told as a wrong password, and then the lock.
    EXPECT_EQ(display_auth_error(third.error()), "访问密码错误，已锁定 30 秒");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], AuthMsg(AuthResult{false, "访问密码错误，已锁定 30 秒", 30}));

    // During the lock even the right password gets no challenge.
    now += 10500ms;
    auto [locked, refusal] = scripted_viewer(test_password);
    EXPECT_EQ(locked.error(), AuthError::locked_out(20));
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(refusal[0], AuthMsg(AuthResult{false, "尝试次数过多，请 20 秒后重试", 20}));
    e = connect(std::string(test_password));
    EXPECT_EQ(e.viewer.error(), AuthError::rejected("尝试次数过多，请 20 秒后重试"));
    EXPECT_EQ(limiter.limiter.failures, 3u);

    // The lock's end does not clear the count: the next wrong password locks again.
    now += 20s;
    e = connect("x9y8z7");
    EXPECT_EQ(e.viewer.error(), AuthError::rejected("访问密码错误，已锁定 30 秒"));
    now += 30s;
    e = connect("x9y8z7");
    EXPECT_EQ(e.viewer.error(), AuthError::rejected("访问密码错误，已锁定 300 秒"));
    now += 300s;
    e = connect(std::string(test_password));
    EXPECT_EQ(e.viewer, true);
    EXPECT_EQ(limiter.limiter.failures, 0u);
    EXPECT_EQ(limiter.limiter.locked_until, std::nullopt);
}

// Exchanges that all hold their challenge before any proof is judged, as
// when many viewers connect at once: each proof meets the limiter as it
// stands when it comes, not as it stood at its hello.
class ExchangesInFlight : public HandshakeTest {
protected:
    // The proof keys: the right password's is the stored verifier itself.
    std::array<std::uint8_t, 32> right_key = host_credential().verifier;
    std::array<std::uint8_t, 32> wrong_key = [] {
        std::array<std::uint8_t, 32> key{};
        pbkdf2_sha256("x9y8z7", host_credential().salt, host_credential().iters, key);
        return key;
    }();

    std::vector<qv::MemoryPipe> pipes;
    std::vector<std::future<qv::Result<std::string, AuthError>>> hosts;

    // Starts `count` of the host's exchanges on `io`, each on a strand of its own.
    void open(asio::io_context& io, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            pipes.push_back(qv::memory_pipe());
            hosts.push_back(asio::co_spawn(
                asio::make_strand(io),
                host_authenticate(*pipes.back().first, policy, limiter, host_fingerprint(), normal_timings),
                asio::use_future));
        }
    }

    // Every viewer sends its tag and hello, then takes its challenge: their
    // nonces, once all of them wait for their proofs.
    asio::awaitable<std::vector<Nonce>> take_challenges() {
        const AuthMsg hello = ClientHello{4, "6.0.7"};
        std::vector<Nonce> nonces;
        for (auto& pipe : pipes) {
            EXPECT_TRUE(co_await pipe.second->write_all(auth_stream_tag));
            EXPECT_TRUE(co_await send_msg(*pipe.second, hello));
        }
        for (auto& pipe : pipes) {
            auto challenge = co_await recv_msg(*pipe.second, 10s);
            if (!challenge || !std::holds_alternative<Challenge>(*challenge)) {
                ADD_FAILURE() << "no challenge";
                co_return nonces;
            }
            nonces.push_back(*hex_to_32(std::get<Challenge>(*challenge).nonce));
        }
        co_return nonces;
    }

    AuthMsg response(bool right, const Nonce& nonce) const {
        return Response{hex_encode(compute_proof(right ? right_key : wrong_key, nonce, host_fingerprint()))};
    }

    std::vector<qv::Result<std::string, AuthError>> outcomes() {
        std::vector<qv::Result<std::string, AuthError>> all;
        for (auto& host : hosts) all.push_back(host.get());
        return all;
    }
};

TEST_F(ExchangesInFlight, EachProofMeetsTheLockInForceWhenItComes) {
    const struct Step {
        bool right = false;                       // the proof of the right password
        AttemptLimiter::Clock::duration later{};  // the clock moves this much before it is sent
        AuthResult heard;                         // the host's verdict
    } steps[] = {
        {false, {}, {false, "访问密码错误（还可再试 2 次）", 0}},
        {false, {}, {false, "访问密码错误（还可再试 1 次）", 0}},
        {false, {}, {false, "访问密码错误，已锁定 30 秒", 30}},
        // The lock started while these waited for their proofs: the right
        // ones are not verified and clear nothing, the wrong one is not counted.
        {true, 10s, {false, "尝试次数过多，请 20 秒后重试", 20}},
        {false, {}, {false, "尝试次数过多，请 20 秒后重试", 20}},
        {true, {}, {false, "尝试次数过多，请 20 秒后重试", 20}},
        // Once the lock has passed, the count it left locks again at once.
        {false, 20s, {false, "访问密码错误，已锁定 30 秒", 30}},
        {true, 30s, {true, "", 0}},
    };
    asio::io_context io;
    open(io, std::size(steps));
    // The proofs go in the steps' order, each after the previous verdict.
    auto viewers = [&]() -> asio::awaitable<void> {
        const std::vector<Nonce> nonces = co_await take_challenges();
        for (std::size_t i = 0; i < nonces.size(); ++i) {
            now += steps[i].later;
            const AuthMsg proof = response(steps[i].right, nonces[i]);
            EXPECT_TRUE(co_await send_msg(*pipes[i].second, proof));
            auto verdict = co_await recv_msg(*pipes[i].second, 10s);
            EXPECT_TRUE(verdict && *verdict == AuthMsg(steps[i].heard))
                << "proof " << i + 1 << ": "
                << (verdict ? encode_auth_msg(*verdict) : display_auth_error(verdict.error()));
        }
    };
    auto driving = asio::co_spawn(io, viewers(), asio::use_future);
    io.run();
    driving.get();
    const auto outcome = outcomes();
    std::size_t verified = 0;
    for (const auto& one : outcome) verified += one.has_value() ? 1 : 0;
    EXPECT_EQ(verified, 1u);
    EXPECT_EQ(outcome[3].error(), AuthError::locked_out(20));
    EXPECT_EQ(outcome[4].error(), AuthError::locked_out(20));
    EXPECT_EQ(outcome[6].error(), AuthError::too_many_attempts(30));
    EXPECT_TRUE(outcome[7]);
    EXPECT_EQ(limiter.limiter.failures, 0u);
}

// Wrong proofs judged at once on several threads: three are counted, the
// third locks, and the rest meet the lock; none is answered as a wrong
// password with no tries left.
TEST_F(ExchangesInFlight, ABurstOfWrongProofsCountsThreeAndLocksTheRest) {
    constexpr std::size_t burst = 12;
    asio::io_context io;
    open(io, burst);
    auto viewers = [&]() -> asio::awaitable<std::vector<AuthMsg>> {
        const std::vector<Nonce> nonces = co_await take_challenges();
        std::vector<AuthMsg> heard;
        for (std::size_t i = 0; i < nonces.size(); ++i) {
            const AuthMsg proof = response(false, nonces[i]);
            EXPECT_TRUE(co_await send_msg(*pipes[i].second, proof));
        }
        for (auto& pipe : pipes) {
            if (auto verdict = co_await recv_msg(*pipe.second, 10s)) heard.push_back(*verdict);
        }
        co_return heard;
    };
    auto driving = asio::co_spawn(asio::make_strand(io), viewers(), asio::use_future);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    const auto heard = driving.get();
    ASSERT_EQ(heard.size(), burst);
    std::map<std::string, std::size_t> texts;
    for (const auto& message : heard) ++texts[encode_auth_msg(message)];
    const std::map<std::string, std::size_t> expected = {
        {encode_auth_msg(AuthResult{false, "访问密码错误（还可再试 2 次）", 0}), 1},
        {encode_auth_msg(AuthResult{false, "访问密码错误（还可再试 1 次）", 0}), 1},
        {encode_auth_msg(AuthResult{false, "访问密码错误，已锁定 30 秒", 30}), 1},
        {encode_auth_msg(AuthResult{false, "尝试次数过多，请 30 秒后重试", 30}), burst - 3},
    };
    EXPECT_EQ(texts, expected);
    for (const auto& outcome : outcomes()) EXPECT_FALSE(outcome);
    EXPECT_EQ(limiter.limiter.failures, 3u);
}

TEST_F(HandshakeTest, ProofForAnotherHostIsRefusedEvenWithTheRightPassword) {
    Fingerprint other = host_fingerprint();
    other[0] ^= 1;
    const Exchange e = connect(std::string(test_password), other);
    EXPECT_EQ(e.host.error(), AuthError::wrong_password());
    EXPECT_EQ(e.viewer.error(), AuthError::rejected("访问密码错误（还可再试 2 次）"));
}

TEST_F(HandshakeTest, VersionMismatchIsRefusedBeforeAnyChallenge) {
    auto [host, messages] = scripted_viewer(test_password, ClientHello{3, "5.0"});
    EXPECT_EQ(host.error(), AuthError::version_mismatch(4, 3));
    EXPECT_EQ(display_auth_error(host.error()), "协议版本不兼容：本端 4，对端 3");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], AuthMsg(AuthResult{false, "协议版本不兼容：被控端 4，控制端 3", 0}));
    EXPECT_EQ(limiter.limiter.failures, 0u);
}

TEST_F(HandshakeTest, MissingCredentialRefusesEveryone) {
    policy = auth_policy_from(std::optional<Credential>{});
    const std::string reason =
        "被控端的访问密码文件异常，已拒绝所有连接：被控端未设置访问密码，已拒绝连接；请在托盘里重新设置密码";
    const Exchange e = connect(std::string(test_password));
    EXPECT_EQ(e.host.error(), AuthError::rejected(reason));
    EXPECT_EQ(e.viewer.error(), AuthError::rejected(reason));
    EXPECT_EQ(display_auth_error(e.viewer.error()), "被控端拒绝：" + reason);
}

TEST_F(HandshakeTest, BrokenCredentialRefusalTellsTheViewerNoPathsOrSystemTexts) {
    const CredError broken[] = {
        CredError::parse(qv::path_from_utf8("/home/张三/.config/Quillvane/auth.json"),
                         "invalid type: string \"0011\", expected u32"),
        CredError::read(qv::path_from_utf8("/home/张三/.config/Quillvane/auth.json"),
                        std::make_error_code(std::errc::permission_denied)),
    };
    for (const auto& error : broken) {
        policy = auth_policy_from(std::unexpected(error));
        const Exchange e = connect(std::string(test_password));
        ASSERT_FALSE(e.viewer);
        const std::string sent = e.viewer.error().text;
        EXPECT_TRUE(sent.starts_with("被控端的访问密码文件异常，已拒绝所有连接：")) << sent;
        EXPECT_EQ(sent.find("张三"), std::string::npos) << sent;
        EXPECT_EQ(sent.find("auth.json"), std::string::npos) << sent;
        EXPECT_EQ(sent.find(qv::os_error_text(std::make_error_code(std::errc::permission_denied))), std::string::npos);
        EXPECT_EQ(sent.find("0011"), std::string::npos) << sent;
        EXPECT_EQ(e.host.error(), AuthError::rejected(sent));
    }
}

// The host against raw bytes from a viewer that misbehaves.
struct HostCase {
    const char* name;
    Bytes sent;                         // what the viewer writes before going silent
    AuthError error;                    // the host's error
    std::optional<AuthResult> refusal;  // what the viewer receives after the challenge phase
};

Bytes raw(std::initializer_list<std::string_view> parts) {
    Bytes out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes framed(const AuthMsg& msg) {
    const std::string json = encode_auth_msg(msg);
    Bytes out;
    qv::put_u32_be(out, static_cast<std::uint32_t>(json.size()));
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST_F(HandshakeTest, HostRefusesMisbehavingViewers) {
    const Bytes tag = raw({"QVA1"});
    const Bytes hello = framed(ClientHello{4, "6.0.7"});
    struct Case {
        const char* name;
        Bytes before_challenge;         // the viewer's opening bytes
        std::optional<AuthMsg> second;  // sent after reading the challenge
        AuthError error;
        std::optional<AuthResult> refusal;  // the host's last message to the viewer
    };
    const Case cases[] = {
        {"other tag", concat({raw({"QVX1"}), hello}), std::nullopt, AuthError::no_password_auth(), std::nullopt},
        {"tag cut short", raw({"QV"}), std::nullopt, AuthError::timeout(1), std::nullopt},
        {"silent viewer", {}, std::nullopt, AuthError::timeout(1), std::nullopt},
        {"tag, then nothing", tag, std::nullopt, AuthError::timeout(1), std::nullopt},
        {"hello cut short", concat({tag, Bytes(hello.begin(), hello.end() - 3)}), std::nullopt, AuthError::timeout(1),
         std::nullopt},
        {"first frame not a hello", concat({tag, framed(Response{"00"})}), std::nullopt,
         AuthError::protocol("首帧不是 client_hello"), AuthResult{false, "认证首帧类型错误", 0}},
        {"frame of length 0", concat({tag, Bytes{0, 0, 0, 0}}), std::nullopt,
         AuthError::transport("认证帧超过 4096 字节（0）"), std::nullopt},
        {"hello, then nothing", concat({tag, hello}), std::nullopt, AuthError::timeout(1), std::nullopt},
        {"second frame not a response", concat({tag, hello}), AuthMsg(ClientHello{4, "6.0.7"}),
         AuthError::protocol("第二帧不是 response"), AuthResult{false, "应答类型错误", 0}},
        {"mac not hex", concat({tag, hello}), AuthMsg(Response{std::string(64, 'g')}),
         AuthError::protocol("response.mac 不是 32 字节十六进制"), AuthResult{false, "应答格式错误", 0}},
        {"mac of 31 bytes", concat({tag, hello}), AuthMsg(Response{std::string(62, 'a')}),
         AuthError::protocol("response.mac 不是 32 字节十六进制"), AuthResult{false, "应答格式错误", 0}},
    };
    for (const auto& c : cases) {
        auto pipe = qv::memory_pipe();
        auto viewer = [&](qv::ByteStream& stream) -> asio::awaitable<std::vector<AuthMsg>> {
            std::vector<AuthMsg> received;
            EXPECT_TRUE(co_await stream.write_all(c.before_challenge));
            if (!c.second) co_return received;
            auto challenge = co_await recv_msg(stream, 10s);
            EXPECT_TRUE(challenge && std::holds_alternative<Challenge>(*challenge)) << c.name;
            EXPECT_TRUE(co_await send_msg(stream, *c.second));
            if (auto last = co_await recv_msg(stream, 10s)) received.push_back(*last);
            co_return received;
        };
        auto [host, received] = run_pair(
            host_authenticate(*pipe.first, policy, limiter, host_fingerprint(), short_timings), viewer(*pipe.second));
        ASSERT_FALSE(host) << c.name;
        EXPECT_EQ(host.error(), c.error) << c.name << ": " << display_auth_error(host.error());
        if (c.refusal && c.second) {
            ASSERT_EQ(received.size(), 1u) << c.name;
            EXPECT_EQ(received[0], AuthMsg(*c.refusal)) << c.name;
        } else if (c.refusal) {
            // Refused before any challenge: the refusal is the first and only frame.
            auto first = qv::testing::run_task(recv_msg(*pipe.second, 10s));
            ASSERT_TRUE(first) << c.name;
            EXPECT_EQ(*first, AuthMsg(*c.refusal)) << c.name;
        } else if (!c.second) {
            // Time-outs, a wrong tag and frame faults send no refusal; at most
            // the challenge went out before the viewer fell silent.
            if (pipe.second->pending_bytes() > 0) {
                auto sent = qv::testing::run_task(recv_msg(*pipe.second, 10s));
                EXPECT_TRUE(sent && std::holds_alternative<Challenge>(*sent)) << c.name;
            }
            EXPECT_EQ(pipe.second->pending_bytes(), 0u) << c.name;
        }
        EXPECT_EQ(limiter.limiter.failures, 0u) << c.name;
    }
}

TEST_F(HandshakeTest, HostWaitsFifteenSecondsForTheTagAndForTheHelloByDefault) {
    // Both waits run side by side so that the test takes 15 s, not 30.
    auto silent = qv::memory_pipe();
    auto tag_only = qv::memory_pipe();
    ASSERT_TRUE(qv::testing::run_task(tag_only.second->write_all(auth_stream_tag)));
    auto [no_tag, no_hello] = run_pair(host_authenticate(*silent.first, policy, limiter, host_fingerprint()),
                                       host_authenticate(*tag_only.first, policy, limiter, host_fingerprint()));
    EXPECT_EQ(no_tag.error(), AuthError::timeout(15));
    EXPECT_EQ(no_hello.error(), AuthError::timeout(15));
    EXPECT_EQ(display_auth_error(no_hello.error()), "认证握手超时（15 秒内对端没有动作）");
}

// The viewer against a scripted host: it reads the tag and hello, sends
// `answer`, and when `verdict` is set reads the response and sends it.
struct ViewerCase {
    const char* name;
    AuthMsg answer;
    std::optional<AuthMsg> verdict;
    PasswordSource password;
    qv::Result<bool, AuthError> expected;
};

Challenge challenge_with(std::string salt, std::uint32_t iters, std::string nonce) {
    return Challenge{AuthMode::Password, std::move(salt), iters, std::move(nonce)};
}

TEST(ViewerHandshake, FollowsTheHostsAnswers) {
    const std::string salt(32, 'a');
    const std::string nonce(64, 'b');
    const auto fail_prompt = []() -> asio::awaitable<qv::Result<std::optional<std::string>>> {
        co_return qv::fail("prompt window could not open");
    };
    const auto protocol = [](std::string text) { return std::unexpected(AuthError::protocol(std::move(text))); };
    const ViewerCase cases[] = {
        {"let in without password", AuthResult{true, "", 0}, std::nullopt, must_not_ask(),
         protocol(std::string(UNPROVEN_ACCEPT_TEXT))},
        {"refused at once", AuthResult{false, "尝试次数过多，请 9 秒后重试", 9}, std::nullopt, must_not_ask(),
         std::unexpected(AuthError::rejected("尝试次数过多，请 9 秒后重试"))},
        {"open challenge", Challenge{AuthMode::Open, "", 0, ""}, std::nullopt, must_not_ask(),
         protocol(std::string(UNPROVEN_ACCEPT_TEXT))},
        {"unexpected message", Response{"00"}, std::nullopt, must_not_ask(), protocol("期望 challenge 或 result")},
        {"salt of 15 bytes", challenge_with(std::string(30, 'a'), 210000, nonce), std::nullopt, must_not_ask(),
         protocol("challenge.salt 格式错误")},
        {"salt of 17 bytes", challenge_with(std::string(34, 'a'), 210000, nonce), std::nullopt, must_not_ask(),
         protocol("challenge.salt 格式错误")},
        {"salt not hex", challenge_with("z" + std::string(31, 'a'), 210000, nonce), std::nullopt, must_not_ask(),
         protocol("challenge.salt 格式错误")},
        {"nonce of 31 bytes", challenge_with(salt, 210000, std::string(62, 'b')), std::nullopt, must_not_ask(),
         protocol("challenge.nonce 格式错误")},
        {"salt checked before nonce and count", challenge_with("", 0, ""), std::nullopt, must_not_ask(),
         protocol("challenge.salt 格式错误")},
        {"no iterations", challenge_with(salt, 0, nonce), std::nullopt, must_not_ask(), protocol("迭代次数异常：0")},
        {"cheap proof asked for", challenge_with(salt, 209999, nonce), std::nullopt, must_not_ask(),
         protocol("迭代次数异常：209999")},
        {"one iteration", challenge_with(salt, 1, nonce), std::nullopt, must_not_ask(), protocol("迭代次数异常：1")},
        {"too many iterations", challenge_with(salt, 5000001, nonce), std::nullopt, must_not_ask(),
         protocol("迭代次数异常：5000001")},
        // Accepted challenges reach the password source; with none, the viewer gives up.
        {"count the host writes", challenge_with(salt, 210000, nonce), std::nullopt, give(std::nullopt),
         std::unexpected(AuthError::password_required())},
        {"largest count", challenge_with(salt, 5000000, nonce), std::nullopt, give(std::nullopt),
         std::unexpected(AuthError::password_required())},
        {"upper-case hex", challenge_with(std::string(32, 'A'), 210000, std::string(64, 'F')), std::nullopt,
         give(std::nullopt), std::unexpected(AuthError::password_required())},
        {"password source failed", challenge_with(salt, 210000, nonce), std::nullopt, fail_prompt,
         std::unexpected(AuthError::transport("取密码的任务失败：prompt window could not open"))},
        {"accepted", challenge_with(salt, 210000, nonce), AuthResult{true, "", 0}, give("k7m2q9"), true},
        {"refused after the proof", challenge_with(salt, 210000, nonce),
         AuthResult{false, "访问密码错误（还可再试 2 次）", 0}, give("k7m2q9"),
         std::unexpected(AuthError::rejected("访问密码错误（还可再试 2 次）"))},
        {"no result after the proof", challenge_with(salt, 210000, nonce), challenge_with(salt, 210000, nonce),
         give("k7m2q9"), protocol("期望 result")},
    };
    for (const auto& c : cases) {
        auto pipe = qv::memory_pipe();
        auto host = [&](qv::ByteStream& stream) -> asio::awaitable<std::optional<Response>> {
            auto tag = co_await recv_exact(stream, 4);
            EXPECT_TRUE(tag && std::ranges::equal(*tag, auth_stream_tag)) << c.name;
            auto hello = co_await recv_msg(stream, 10s);
            EXPECT_EQ(hello.value(), AuthMsg(ClientHello{4, "6.0.7"})) << c.name;
            EXPECT_TRUE(co_await send_msg(stream, c.answer));
            if (!c.verdict) co_return std::nullopt;
            auto response = co_await recv_msg(stream, 10s);
            EXPECT_TRUE(co_await send_msg(stream, *c.verdict));
            if (!response || !std::holds_alternative<Response>(*response)) co_return std::nullopt;
            co_return std::get<Response>(*response);
        };
        auto [viewer, response] =
            run_pair(client_authenticate(*pipe.second, host_fingerprint(), "6.0.7", c.password, normal_timings),
                     host(*pipe.first));
        EXPECT_EQ(viewer, c.expected) << c.name << ": " << (viewer ? "ok" : display_auth_error(viewer.error()));
        if (c.verdict) {
            ASSERT_TRUE(response) << c.name;
            std::array<std::uint8_t, 32> key{};
            pbkdf2_sha256("k7m2q9", *hex_to_16(salt), 210000, key);
            EXPECT_EQ(response->mac, hex_encode(compute_proof(key, *hex_to_32(nonce), host_fingerprint()))) << c.name;
        }
    }
}

TEST(ViewerHandshake, SilentOrVanishingHost) {
    {
        auto pipe = qv::memory_pipe();
        auto viewer = qv::testing::run_task(
            client_authenticate(*pipe.second, host_fingerprint(), "6.0.7", must_not_ask(), short_timings));
        EXPECT_EQ(viewer.error(), AuthError::timeout(1));
    }
    {
        auto pipe = qv::memory_pipe();
        auto viewer = qv::testing::run_task([&]() -> asio::awaitable<qv::Result<bool, AuthError>> {
            co_await pipe.first->finish();
            co_return co_await client_authenticate(*pipe.second, host_fingerprint(), "6.0.7", must_not_ask(),
                                                   short_timings);
        }());
        EXPECT_EQ(viewer.error(), AuthError::transport("认证流已关闭"));
    }
    {
        auto pipe = qv::memory_pipe();
        pipe.first.reset();
        auto viewer = qv::testing::run_task(
            client_authenticate(*pipe.second, host_fingerprint(), "6.0.7", must_not_ask(), short_timings));
        ASSERT_FALSE(viewer);
        EXPECT_EQ(viewer.error().kind, AuthError::Kind::Transport);
        EXPECT_TRUE(viewer.error().text.starts_with("写魔数失败：")) << viewer.error().text;
    }
}

TEST(AuthErrors, DisplayTexts) {
    EXPECT_EQ(display_auth_error(AuthError::timeout(60)), "认证握手超时（60 秒内对端没有动作）");
    EXPECT_EQ(display_auth_error(AuthError::no_password_auth()),
              "对端没有走访问密码认证（版本过旧，或连的不是本程序）");
    EXPECT_EQ(display_auth_error(AuthError::password_required()),
              "需要访问密码，但没有提供（用 --password 或环境变量 QV_PASSWORD）");
    EXPECT_EQ(display_auth_error(AuthError::protocol("期望 result")), "认证协议错误：期望 result");
    EXPECT_EQ(display_auth_error(AuthError::transport("认证流已关闭")), "传输中断：认证流已关闭");
    EXPECT_EQ(display_auth_frame_error(AuthFrameError::parse("x")), "认证帧无法解析：x");
    EXPECT_EQ(display_auth_frame_error(AuthFrameError::write("reset")), "写认证帧失败：reset");
}

}  // namespace
