// The authentication exchange end to end over real QUIC on loopback.
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "qv/auth/frame.hpp"
#include "qv/net/auth_over_quic.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using auth::AuthError;

constexpr std::string_view test_password = "tulp47";
constexpr std::string_view viewer_version = "6.0.7";

// How a viewer behaves on its connection; the fingerprint is the one its
// handshake saw.
using Viewer = asio::awaitable<Result<bool, AuthError>> (*)(Connection, Fingerprint);

// The password is taken by value, so the coroutine frame owns it and the awaitable stays usable
// after the source that made it is gone.
asio::awaitable<Result<std::optional<std::string>>> give(std::string password) {
    co_return std::optional<std::string>(std::move(password));
}

asio::awaitable<Result<bool, AuthError>> with_password(Connection connection, Fingerprint fingerprint,
                                                       std::string password, auth::AuthTimings timings = {}) {
    // A plain lambda that calls give(), not a coroutine itself: a lambda coroutine reads its
    // captures from the closure object, which may be gone when it resumes. Each call copies the
    // password, so the source can be asked more than once.
    auth::PasswordSource source = [password] { return give(password); };
    auto outcome = co_await client_handshake(std::move(connection), fingerprint, std::string(viewer_version),
                                             std::move(source), timings);
    co_return outcome;
}

asio::awaitable<Result<bool, AuthError>> right_password(Connection connection, Fingerprint fingerprint) {
    co_return co_await with_password(std::move(connection), fingerprint, std::string(test_password));
}

asio::awaitable<Result<bool, AuthError>> wrong_password(Connection connection, Fingerprint fingerprint) {
    // Differs from test_password in the last digit only.
    co_return co_await with_password(std::move(connection), fingerprint, "tulp48");
}

// The right password, proved for another host's certificate.
asio::awaitable<Result<bool, AuthError>> proof_for_other_host(Connection connection, Fingerprint fingerprint) {
    // One flipped bit turns the fingerprint into that of some other certificate. The password is
    // right, yet WrongPasswordsCountDownThenLockOut expects the host to count the attempt like a
    // wrong password.
    fingerprint[0] ^= 1;
    co_return co_await with_password(std::move(connection), fingerprint, std::string(test_password));
}

asio::awaitable<Result<bool, AuthError>> no_password_at_hand(Connection connection, Fingerprint fingerprint) {
    // A successful result holding an empty optional means there is no password, which is different
    // from an error of the source. The lambda captures nothing, so it can be a coroutine itself.
    auth::PasswordSource source = []() -> asio::awaitable<Result<std::optional<std::string>>> {
        co_return std::optional<std::string>();
    };
    auto outcome =
        co_await client_handshake(std::move(connection), fingerprint, std::string(viewer_version), std::move(source));
    co_return outcome;
}

// A viewer of protocol version 5: its hello, then whatever the host answers.
asio::awaitable<Result<bool, AuthError>> newer_protocol(Connection connection, Fingerprint) {
    auto stream = co_await connection.open_bidi();
    if (!stream) co_return std::unexpected(AuthError::transport(stream.error().display()));
    // Tag and hello are written by hand because client_handshake has no parameter for the protocol
    // version. The tag goes first, since the host waits for it before it reads a message.
    auto tagged = co_await stream->write_all(auth::auth_stream_tag);
    if (!tagged) co_return std::unexpected(AuthError::transport(tagged.error().display()));
    auth::AuthMsg hello = auth::ClientHello{5, "9.0.0"};
    auto sent = co_await auth::send_msg(*stream, hello);
    if (!sent) co_return std::unexpected(AuthError::transport("hello"));
    auto answer = co_await auth::recv_msg(*stream);
    if (!answer) co_return std::unexpected(answer.error());
    auto* result = std::get_if<auth::AuthResult>(&*answer);
    if (!result) co_return std::unexpected(AuthError::protocol("not a result"));
    // An acceptance returns a value, even though that value is false, so a test that expects an
    // error here fails.
    if (result->ok) co_return false;
    // Joins both fields of the refusal so that one comparison covers them: a retry_after of 0
    // makes the text end in "|0".
    co_return std::unexpected(AuthError::rejected(result->reason + "|" + std::to_string(result->retry_after)));
}

// Suspends the coroutine instead of blocking the thread. The timer runs on the caller's own
// executor, so the other side of the exchange goes on meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// Keeps the connection open without ever opening a stream.
asio::awaitable<Result<bool, AuthError>> silent(Connection connection, Fingerprint) {
    // Three seconds outlast the 1500 ms stream limit that TimeLimits sets, so the host gives up
    // first. The connection parameter lives in the coroutine frame until the pause ends.
    co_await pause(3000ms);
    (void)connection;
    co_return false;
}

// Opens the stream and stops inside the tag.
asio::awaitable<Result<bool, AuthError>> stalls_in_tag(Connection connection, Fingerprint) {
    auto stream = co_await connection.open_bidi();
    if (!stream) co_return std::unexpected(AuthError::transport(stream.error().display()));
    // With a stream opened and two bytes sent, the host's wait for a stream is over and its tag
    // limit is the one that runs out.
    const std::uint8_t half[] = {'Q', 'V'};
    auto wrote = co_await stream->write_all(half);
    (void)wrote;
    // Must stay longer than the 1 s tag limit of TimeLimits; a viewer that left earlier would end
    // the host's wait in another way.
    co_await pause(3000ms);
    co_return false;
}

// Lowers the message limit to 1 s, below the 3 s for which the mute host stays silent.
asio::awaitable<Result<bool, AuthError>> impatient(Connection connection, Fingerprint fingerprint) {
    auth::AuthTimings timings;
    timings.message = 1s;
    co_return co_await with_password(std::move(connection), fingerprint, std::string(test_password), timings);
}

// The sides are kept apart because one refusal reads differently on each: the host may hold
// wrong_password() while the viewer holds rejected() with the text it was sent.
struct Outcome {
    Result<std::string, AuthError> host;
    Result<bool, AuthError> viewer;
};

// Runs a host and a viewer side by side within one test. googletest builds a new fixture for each
// test, so identity, credential and endpoints are set up anew; the limiter, which has to remember
// attempts across connections, is passed in by the test instead.
class AuthOverQuic : public testing::QuicFixture {
protected:
    AuthOverQuic() {
        install_server_identity(testing::test_identity());
        // Has to follow install_server_identity, whose identity it reads. The host checks proofs
        // against this digest while the viewer uses the fingerprint from its handshake, so the
        // right password succeeds only if the two agree.
        digest = identity_fingerprint(server_identity());
        auto derived = auth::derive_credential(test_password);
        // googletest's ASSERT macros return from the function and cannot be used in a constructor,
        // so a failed derivation throws.
        if (!derived) throw std::runtime_error("derive_credential");
        credential = *derived;
    }

    // One connection, both sides of the exchange side by side; a refused
    // connection is closed as the host does it.
    Outcome exchange(auth::AuthPolicy policy, auth::SharedLimiter& limiter, Viewer viewer,
                     auth::AuthTimings host_timings = {},
                     std::chrono::steady_clock::duration stream_limit = auth::auth_stream_accept_timeout) {
        // Everything comes in as a parameter and nothing is captured, so the coroutine frame holds
        // the values. The fixture and the limiter are references, which stay valid because run()
        // returns only with the finished outcome.
        auto task = [](AuthOverQuic& self, auth::AuthPolicy policy, auth::SharedLimiter& limiter, Viewer viewer,
                       auth::AuthTimings host_timings,
                       std::chrono::steady_clock::duration stream_limit) -> asio::awaitable<Outcome> {
            auto accepting = self.server.endpoint.accept();
            auto connecting = self.connect(self.client, self.server);
            // Accepting and connecting wait for each other, so they have to run together; awaiting
            // one before starting the other would hang.
            auto both = std::move(accepting) && std::move(connecting);
            auto [accepted, connected] = co_await std::move(both);
            if (!accepted || !connected) {
                // One std::unexpected converts to both result types, although they carry different
                // values on success.
                auto failed = std::unexpected(AuthError::transport("handshake"));
                co_return Outcome{failed, failed};
            }
            auto seen = self.client.seen->load();
            auto hosting = authenticate(*accepted, std::move(policy), limiter, self.digest, host_timings, stream_limit);
            auto viewing = viewer(*connected, seen.value_or(Fingerprint{}));
            // The operator waits for both sides and cancels the other one only on an exception. A
            // refusal is an ordinary result, so the viewer still gets to read the host's answer,
            // and a silent viewer still sits out its full pause.
            auto exchange = std::move(hosting) && std::move(viewing);
            auto [host, seen_by_viewer] = co_await std::move(exchange);
            // Closing comes after both sides have ended; closing as soon as the host refuses could
            // cut off the answer the viewer is about to read.
            if (!host) accepted->close(2, "auth failed");
            connected->close(0, "bye");
            co_return Outcome{std::move(host), std::move(seen_by_viewer)};
        };
        return run(task(*this, std::move(policy), limiter, viewer, host_timings, stream_limit));
    }

    // A host that takes the stream and never answers.
    asio::awaitable<Result<bool, AuthError>> viewer_against_mute_host() {
        auto accepting = server.endpoint.accept();
        auto connecting = connect(client, server);
        auto both = std::move(accepting) && std::move(connecting);
        auto [accepted, connected] = co_await std::move(both);
        if (!accepted || !connected) co_return std::unexpected(AuthError::transport("handshake"));
        auto mute = [](Connection connection) -> asio::awaitable<void> {
            auto stream = co_await connection.accept_bidi();
            // Longer than the viewer's 1 s message limit, so the viewer's own timeout decides the
            // result. The stream is held until the pause ends.
            co_await pause(3000ms);
        };
        auto muted = mute(*accepted);
        auto viewing = impatient(*connected, client.seen->load().value_or(Fingerprint{}));
        // The second awaitable returns void, so the operator yields the viewer's result alone and
        // not a tuple.
        auto outcome = co_await (std::move(viewing) && std::move(muted));
        co_return outcome;
    }

    auth::AuthPolicy password_policy() const { return auth::PasswordPolicy{credential}; }

    Fingerprint digest{};
    auth::Credential credential;
    QuicEndpoint server = make(true);
    QuicEndpoint client = make(false);
};

TEST_F(AuthOverQuic, RightPasswordIsAccepted) {
    auth::SharedLimiter limiter;
    auto outcome = exchange(password_policy(), limiter, right_password);
    ASSERT_TRUE(outcome.host) << auth::display_auth_error(outcome.host.error());
    // On success the host's result is the version text from the viewer's hello, while the viewer's
    // is just true.
    EXPECT_EQ(*outcome.host, viewer_version);
    ASSERT_TRUE(outcome.viewer) << auth::display_auth_error(outcome.viewer.error());
    EXPECT_TRUE(*outcome.viewer);
}

TEST_F(AuthOverQuic, WrongPasswordsCountDownThenLockOut) {
    // With the clock standing still the lock always has exactly 30 s left. On a running clock the
    // last step could see fewer, depending on how long the exchanges take.
    const auto frozen = std::chrono::steady_clock::now();
    auth::SharedLimiter limiter([frozen] { return frozen; });
    struct Step {
        Viewer viewer;
        AuthError host;
        std::string viewer_sees;
    };
    // The steps share one limiter and depend on their order: two failures leave 2 and then 1
    // attempts, the third locks for 30 s, and the fourth meets that lock.
    const Step steps[] = {
        {wrong_password, AuthError::wrong_password(), "访问密码错误（还可再试 2 次）"},
        {proof_for_other_host, AuthError::wrong_password(), "访问密码错误（还可再试 1 次）"},
        {wrong_password, AuthError::too_many_attempts(30), "访问密码错误，已锁定 30 秒"},
        // Locked: refused before any challenge, so even the right password.
        {right_password, AuthError::locked_out(30), "尝试次数过多，请 30 秒后重试"},
    };
    for (const auto& step : steps) {
        auto outcome = exchange(password_policy(), limiter, step.viewer);
        ASSERT_FALSE(outcome.host);
        EXPECT_EQ(outcome.host.error(), step.host);
        ASSERT_FALSE(outcome.viewer);
        // The viewer learns only the text it was sent, so every refusal reaches it as rejected(),
        // whatever kind of error the host holds.
        EXPECT_EQ(outcome.viewer.error(), AuthError::rejected(step.viewer_sees));
    }
}

TEST_F(AuthOverQuic, VersionComesBeforeTheLockAndTheWaitRoundsUp) {
    const auto frozen = std::chrono::steady_clock::now();
    auth::SharedLimiter limiter([frozen] { return frozen; });
    // Sets the lock directly instead of failing three times. 12.3 s remain on the frozen clock and
    // are reported as 13; cut down to 12, the viewer would be told to come back while still locked
    // out.
    limiter.limiter.locked_until = frozen + 12'300ms;
    auto outcome = exchange(password_policy(), limiter, newer_protocol);
    // The version is checked before the lock.
    EXPECT_EQ(outcome.host.error(), AuthError::version_mismatch(4, 5));
    outcome = exchange(password_policy(), limiter, right_password);
    EXPECT_EQ(outcome.host.error(), AuthError::locked_out(13));
}

TEST_F(AuthOverQuic, OtherProtocolVersionIsRefusedWithBothVersions) {
    auth::SharedLimiter limiter;
    auto outcome = exchange(password_policy(), limiter, newer_protocol);
    ASSERT_FALSE(outcome.host);
    // The host's own version comes first, then the viewer's.
    EXPECT_EQ(outcome.host.error(), AuthError::version_mismatch(4, 5));
    ASSERT_FALSE(outcome.viewer);
    EXPECT_EQ(outcome.viewer.error(), AuthError::rejected("协议版本不兼容：被控端 4，控制端 5|0"));
}

TEST_F(AuthOverQuic, HostWithoutCredentialRefusesEveryone) {
    auth::SharedLimiter limiter;
    // A successful read that found no credential, as opposed to a CredError. The policy made from
    // it refuses even the right password, and both sides hold the same text.
    const Result<std::optional<auth::Credential>, auth::CredError> no_file{std::nullopt};
    auto outcome = exchange(auth::auth_policy_from(no_file), limiter, right_password);
    const std::string sent =
        "被控端的访问密码文件异常，已拒绝所有连接：被控端未设置访问密码，已拒绝连接；请在托盘里重新设置密码";
    ASSERT_FALSE(outcome.host);
    EXPECT_EQ(outcome.host.error(), AuthError::rejected(sent));
    ASSERT_FALSE(outcome.viewer);
    EXPECT_EQ(outcome.viewer.error(), AuthError::rejected(sent));
}

TEST_F(AuthOverQuic, ViewerWithoutPasswordStops) {
    auth::SharedLimiter limiter;
    auto outcome = exchange(password_policy(), limiter, no_password_at_hand);
    ASSERT_FALSE(outcome.viewer);
    EXPECT_EQ(outcome.viewer.error(), AuthError::password_required());
    // The viewer stops on its own here, so the host is only required to fail, not to fail with a
    // particular error.
    EXPECT_FALSE(outcome.host);
}

TEST_F(AuthOverQuic, TimeLimits) {
    auth::SharedLimiter limiter;
    auth::AuthTimings short_tag;
    short_tag.tag = 1s;

    // The limit of 1500 ms is reported as 2 whole seconds, not cut down to 1.
    auto no_stream = exchange(password_policy(), limiter, silent, {}, 1500ms);
    ASSERT_FALSE(no_stream.host);
    EXPECT_EQ(no_stream.host.error(), AuthError::timeout(2));

    // The stream limit keeps its default here, so the 1 s of short_tag is what the error names.
    auto half_tag = exchange(password_policy(), limiter, stalls_in_tag, short_tag);
    ASSERT_FALSE(half_tag.host);
    EXPECT_EQ(half_tag.host.error(), AuthError::timeout(1));
}

TEST_F(AuthOverQuic, ViewerGivesUpOnAMuteHost) {
    auto outcome = run(viewer_against_mute_host());
    ASSERT_FALSE(outcome);
    // The 1 s is the message limit set by impatient(); the host would have stayed silent for 3 s.
    EXPECT_EQ(outcome.error(), AuthError::timeout(1));
}

}  // namespace
}  // namespace qv::net
