// What a failed password exchange ends the attempt with, by what came on the
// stream and how the connection closed: a refusal the host sent is its
// answer whatever closed the connection in the pause after it; without one,
// the close names a busy host or the host's wait.
#include <gtest/gtest.h>

#include "qv/net/close_codes.hpp"
#include "session/session.hpp"

namespace qv::viewer {
namespace {

using auth::AuthError;

net::CloseReason by_host(std::uint64_t code, std::string_view reason) {
    return net::CloseReason{net::CloseReason::Kind::PeerApplication, code, std::string(reason)};
}

TEST(AuthFailure, ARefusalWinsOverTheCloseAndTheWaitTextNeedsNoAnswer) {
    const auto timed_out = by_host(net::close_code_auth_failed, net::close_reason_auth_timeout);
    const auto failed = by_host(net::close_code_auth_failed, net::close_reason_auth_failed);
    const auto busy = by_host(net::close_code_busy, net::close_reason_busy);
    const auto back = by_host(net::close_code_busy, net::close_reason_back_to_server);
    const std::string refused = "访问密码认证失败：被控端拒绝：";
    const std::string wait(host_waited_too_long_text);
    const struct {
        AuthError error;
        bool proof_made;
        std::optional<net::CloseReason> closed;
        std::string text;
        bool forget;
    } cases[] = {
        // The host's limit ran out in the pause after its refusal.
        {AuthError::rejected("访问密码错误（还可再试 2 次）"), true, timed_out,
         refused + "访问密码错误（还可再试 2 次）", true},
        {AuthError::rejected("访问密码错误，已锁定 30 秒"), true, timed_out, refused + "访问密码错误，已锁定 30 秒",
         true},
        // A lock-out before the proof judged no password.
        {AuthError::rejected("尝试次数过多，请 30 秒后重试"), false, timed_out,
         refused + "尝试次数过多，请 30 秒后重试", false},
        {AuthError::rejected("访问密码错误（还可再试 1 次）"), true, failed, refused + "访问密码错误（还可再试 1 次）",
         true},
        {AuthError::rejected("访问密码错误（还可再试 1 次）"), true, std::nullopt,
         refused + "访问密码错误（还可再试 1 次）", true},
        {AuthError::rejected("访问密码错误（还可再试 0 次）"), true, back, refused + "访问密码错误（还可再试 0 次）",
         true},
        // No answer came: the close tells why.
        {AuthError::transport("认证流已关闭"), true, timed_out, wait, false},
        {AuthError::timeout(15), false, timed_out, wait, false},
        {AuthError::transport("认证流已关闭"), false, failed, wait, false},  // an older host's wait
        {AuthError::transport("认证流已关闭"), true, failed, "访问密码认证失败：传输中断：认证流已关闭", false},
        {AuthError::transport("认证流已关闭"), false, busy, std::string(host_busy_text), false},
        {AuthError::transport("认证流已关闭"), false, back, std::string(host_back_to_server_text), false},
        {AuthError::timeout(15), true, std::nullopt, "访问密码认证失败：认证握手超时（15 秒内对端没有动作）", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + (c.closed ? " / " + c.closed->reason : " / open"));
        const AuthFailure failure = judge_auth_failure(c.error, c.proof_made, c.closed);
        EXPECT_EQ(failure.error.display(), c.text);
        EXPECT_EQ(failure.forget_password, c.forget);
    }
}

}  // namespace
}  // namespace qv::viewer
