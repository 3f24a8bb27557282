#include "qv/auth/handshake.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "deadline.hpp"
#include "qv/auth/crypto.hpp"
#include "qv/auth/hex.hpp"

namespace qv::auth {

namespace {

using HostOutcome = Result<std::string, AuthError>;
using ClientOutcome = Result<bool, AuthError>;

// Refuses the viewer with `reason` and ends this side with `error`; the
// caller hears `error` before the viewer can hear the refusal.
asio::awaitable<HostOutcome> refuse(ByteStream& stream, const AuthTimings& timings, std::string reason, AuthError error,
                                    const RefusalNotice& on_refusal, std::uint64_t retry_after = 0) {
    if (on_refusal) on_refusal(error);
    co_await send_reject(stream, std::move(reason), retry_after, timings.refusal_linger);
    co_return std::unexpected(std::move(error));
}

std::optional<std::uint64_t> locked_wait(SharedLimiter& shared) {
    std::lock_guard lock(shared.mutex);
    auto remaining = shared.limiter.lock_remaining();
    if (!remaining) return std::nullopt;
    return retry_after_seconds(*remaining);
}

// The refusal of a policy that refuses everyone.
asio::awaitable<HostOutcome> refuse_by_policy(ByteStream& stream, const AuthTimings& timings,
                                              const RefusePolicy& refusal, const RefusalNotice& on_refusal) {
    std::string reason = fmt::format("被控端的访问密码文件异常，已拒绝所有连接：{}", refusal.reason);
    co_return co_await refuse(stream, timings, reason, AuthError::rejected(reason), on_refusal);
}

}  // namespace

namespace {

// Tells once that bytes came: after its tag, the viewer began the exchange.
class NoticingStream final : public ByteStream {
public:
    NoticingStream(ByteStream& inner, std::function<void()> on_bytes) : inner_(inner), on_bytes_(std::move(on_bytes)) {}
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        auto n = co_await inner_.read_some(buffer);
        if (n && *n > 0 && on_bytes_) std::exchange(on_bytes_, nullptr)();
        co_return n;
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        return inner_.write_all(data);
    }
    asio::awaitable<Result<void>> finish() override { return inner_.finish(); }

private:
    ByteStream& inner_;
    std::function<void()> on_bytes_;
};

}  // namespace

AuthPolicy auth_policy_from(const Result<std::optional<Credential>, CredError>& loaded) {
    if (!loaded) return RefusePolicy{cred_error_for_peer(loaded.error())};
    if (!*loaded) return RefusePolicy{std::string(no_password_reason)};
    return PasswordPolicy{**loaded};
}

asio::awaitable<HostOutcome> host_authenticate(ByteStream& stream, PolicySource policy, SharedLimiter& limiter,
                                               Fingerprint identity_digest, AuthTimings timings, Admission admit,
                                               std::function<void()> on_first_message, RefusalNotice on_refusal) {
    auto tag = co_await detail::within(recv_exact(stream, auth_stream_tag.size()), timings.tag);
    if (!tag) co_return std::unexpected(AuthError::timeout(timeout_seconds(timings.tag)));
    if (!*tag || !std::ranges::equal(**tag, auth_stream_tag)) co_return std::unexpected(AuthError::no_password_auth());

    NoticingStream noticing(stream, std::move(on_first_message));
    auto first = co_await recv_msg(noticing, timings.message);
    if (!first) co_return std::unexpected(first.error());
    const auto* hello = std::get_if<ClientHello>(&*first);
    if (!hello) {
        co_return co_await refuse(stream, timings, "认证首帧类型错误", AuthError::protocol("首帧不是 client_hello"),
                                  on_refusal);
    }
    if (hello->v != PROTOCOL_VERSION) {
        co_return co_await refuse(stream, timings,
                                  fmt::format("协议版本不兼容：被控端 {}，控制端 {}", PROTOCOL_VERSION, hello->v),
                                  AuthError::version_mismatch(PROTOCOL_VERSION, hello->v), on_refusal);
    }
    if (const auto wait = locked_wait(limiter)) {
        co_return co_await refuse(stream, timings, fmt::format("尝试次数过多，请 {} 秒后重试", *wait),
                                  AuthError::locked_out(*wait), on_refusal, *wait);
    }
    const AuthPolicy challenged = policy.read();
    if (const auto* refusal = std::get_if<RefusePolicy>(&challenged)) {
        co_return co_await refuse_by_policy(stream, timings, *refusal, on_refusal);
    }
    const Credential credential = std::get<PasswordPolicy>(challenged).credential;
    const std::string viewer_version = hello->ver;

    Nonce nonce;
    secure_random(nonce);
    const AuthMsg challenge =
        Challenge{AuthMode::Password, hex_encode(credential.salt), credential.iters, hex_encode(nonce)};
    if (auto sent = co_await send_msg(stream, challenge); !sent) {
        co_return std::unexpected(AuthError::transport(display_auth_frame_error(sent.error())));
    }

    auto second = co_await recv_msg(stream, timings.message);
    if (!second) co_return std::unexpected(second.error());
    const auto* response = std::get_if<Response>(&*second);
    if (!response) {
        co_return co_await refuse(stream, timings, "应答类型错误", AuthError::protocol("第二帧不是 response"),
                                  on_refusal);
    }
    const auto mac = hex_to_32(response->mac);
    if (!mac) {
        co_return co_await refuse(stream, timings, "应答格式错误",
                                  AuthError::protocol("response.mac 不是 32 字节十六进制"), on_refusal);
    }

    // The viewer's user may have sat at the prompt while the host's user set
    // a new password: the proof answers a challenge of the old one, which no
    // longer holds. It is neither judged nor counted as a wrong password.
    const AuthPolicy now = policy.read();
    if (const auto* refusal = std::get_if<RefusePolicy>(&now)) {
        co_return co_await refuse_by_policy(stream, timings, *refusal, on_refusal);
    }
    if (std::get<PasswordPolicy>(now).credential != credential) {
        co_return co_await refuse(stream, timings, std::string(password_changed_reason), AuthError::password_changed(),
                                  on_refusal);
    }

    // Judged under the limiter's lock in one step with the lock and the
    // count: other exchanges wait for their proofs meanwhile.
    const ProofVerdict verdict =
        judge_proof(limiter, [&] { return verify_proof(credential.verifier, nonce, identity_digest, *mac); });
    if (verdict.kind == ProofVerdict::Kind::Locked) {
        co_return co_await refuse(stream, timings, fmt::format("尝试次数过多，请 {} 秒后重试", verdict.seconds),
                                  AuthError::locked_out(verdict.seconds), on_refusal, verdict.seconds);
    }
    if (verdict.kind == ProofVerdict::Kind::Wrong) {
        if (verdict.seconds > 0) {
            co_return co_await refuse(stream, timings, fmt::format("访问密码错误，已锁定 {} 秒", verdict.seconds),
                                      AuthError::too_many_attempts(verdict.seconds), on_refusal, verdict.seconds);
        }
        const std::uint32_t left = verdict.failures >= 3 ? 0 : 3 - verdict.failures;
        co_return co_await refuse(stream, timings, fmt::format("访问密码错误（还可再试 {} 次）", left),
                                  AuthError::wrong_password(), on_refusal);
    }

    if (admit && !admit()) co_return std::unexpected(AuthError::busy());
    const AuthMsg accepted = AuthResult{true, "", 0};
    if (auto sent = co_await send_msg(stream, accepted); !sent) {
        co_return std::unexpected(AuthError::transport(display_auth_frame_error(sent.error())));
    }
    (void)co_await stream.finish();
    co_return viewer_version;
}

asio::awaitable<ClientOutcome> client_authenticate(ByteStream& stream, Fingerprint fingerprint, std::string app_version,
                                                   PasswordSource password, AuthTimings timings) {
    if (auto written = co_await stream.write_all(auth_stream_tag); !written) {
        co_return std::unexpected(AuthError::transport(fmt::format("写魔数失败：{}", written.error().display())));
    }
    const AuthMsg hello = ClientHello{PROTOCOL_VERSION, std::move(app_version)};
    if (auto sent = co_await send_msg(stream, hello); !sent) {
        co_return std::unexpected(AuthError::transport(display_auth_frame_error(sent.error())));
    }

    auto answer = co_await recv_msg(stream, timings.message);
    if (!answer) co_return std::unexpected(answer.error());
    // A real host always asks for the password (one without a password file
    // refuses everyone), so a host that waves the viewer through without a
    // proof is not the host the user meant: refuse it rather than hand it the
    // session's input and files.
    if (const auto* result = std::get_if<AuthResult>(&*answer)) {
        if (!result->ok) co_return std::unexpected(AuthError::rejected(result->reason));
        co_return std::unexpected(AuthError::protocol(std::string(UNPROVEN_ACCEPT_TEXT)));
    }
    const auto* challenge = std::get_if<Challenge>(&*answer);
    if (!challenge) co_return std::unexpected(AuthError::protocol("期望 challenge 或 result"));
    if (challenge->mode == AuthMode::Open) {
        co_return std::unexpected(AuthError::protocol(std::string(UNPROVEN_ACCEPT_TEXT)));
    }

    const auto salt = hex_to_16(challenge->salt);
    if (!salt) co_return std::unexpected(AuthError::protocol("challenge.salt 格式错误"));
    const auto nonce = hex_to_32(challenge->nonce);
    if (!nonce) co_return std::unexpected(AuthError::protocol("challenge.nonce 格式错误"));
    if (!iterations_accepted(challenge->iters)) {
        co_return std::unexpected(AuthError::protocol(fmt::format("迭代次数异常：{}", challenge->iters)));
    }

    auto typed = co_await password();
    if (!typed) {
        co_return std::unexpected(AuthError::transport(fmt::format("取密码的任务失败：{}", typed.error().display())));
    }
    if (!*typed) co_return std::unexpected(AuthError::password_required());

    std::array<std::uint8_t, 32> key{};
    pbkdf2_sha256(**typed, *salt, challenge->iters, key);
    const Digest mac = compute_proof(key, *nonce, fingerprint);
    const AuthMsg response = Response{hex_encode(mac)};
    if (auto sent = co_await send_msg(stream, response); !sent) {
        co_return std::unexpected(AuthError::transport(display_auth_frame_error(sent.error())));
    }
    (void)co_await stream.finish();

    auto verdict = co_await recv_msg(stream, timings.message);
    if (!verdict) co_return std::unexpected(verdict.error());
    const auto* result = std::get_if<AuthResult>(&*verdict);
    if (!result) co_return std::unexpected(AuthError::protocol("期望 result"));
    if (!result->ok) co_return std::unexpected(AuthError::rejected(result->reason));
    co_return true;
}

}  // namespace qv::auth
