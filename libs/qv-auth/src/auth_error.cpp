#include "qv/auth/auth_error.hpp"

#include <fmt/format.h>

#include "qv/auth/msg.hpp"

namespace qv::auth {

std::string display_auth_frame_error(const AuthFrameError& error) {
    switch (error.kind) {
    case AuthFrameError::Kind::Closed: return "认证流已关闭";
    case AuthFrameError::Kind::TooLarge: return fmt::format("认证帧超过 {} 字节（{}）", AUTH_FRAME_MAX, error.length);
    case AuthFrameError::Kind::Parse: return fmt::format("认证帧无法解析：{}", error.text);
    case AuthFrameError::Kind::Write: return fmt::format("写认证帧失败：{}", error.text);
    }
    return {};
}

std::string display_auth_error(const AuthError& error) {
    switch (error.kind) {
    case AuthError::Kind::Timeout: return fmt::format("认证握手超时（{} 秒内对端没有动作）", error.seconds);
    case AuthError::Kind::NoPasswordAuth: return "对端没有走访问密码认证（版本过旧，或连的不是本程序）";
    case AuthError::Kind::VersionMismatch:
        return fmt::format("协议版本不兼容：本端 {}，对端 {}", error.ours, error.theirs);
    case AuthError::Kind::WrongPassword: return "访问密码错误";
    // A wrong password first: the guess that locked the host is one.
    case AuthError::Kind::TooManyAttempts: return fmt::format("访问密码错误，已锁定 {} 秒", error.seconds);
    case AuthError::Kind::LockedOut: return fmt::format("尝试次数过多，请 {} 秒后重试", error.seconds);
    case AuthError::Kind::PasswordRequired: return "需要访问密码，但没有提供（用 --password 或环境变量 QV_PASSWORD）";
    case AuthError::Kind::Protocol: return fmt::format("认证协议错误：{}", error.text);
    case AuthError::Kind::Transport: return fmt::format("传输中断：{}", error.text);
    case AuthError::Kind::Rejected: return fmt::format("被控端拒绝：{}", error.text);
    case AuthError::Kind::Busy: return "另一个控制端已先通过认证";
    case AuthError::Kind::PasswordChanged: return "访问密码在认证途中已更换，这次的证明不算";
    }
    return {};
}

}  // namespace qv::auth
