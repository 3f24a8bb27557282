#pragma once
// The failures of one auth frame and of one authentication, each with the
// fixed text that users (and refused viewers) see.
#include <cstdint>
#include <string>

namespace qv::auth {

struct AuthFrameError {
    enum class Kind { Closed, TooLarge, Parse, Write };

    Kind kind = Kind::Closed;
    std::uint64_t length = 0;  // TooLarge
    std::string text;          // Parse: the reader's detail; Write: the transport's error

    static AuthFrameError closed() { return {Kind::Closed, 0, {}}; }
    static AuthFrameError too_large(std::uint64_t length) { return {Kind::TooLarge, length, {}}; }
    static AuthFrameError parse(std::string detail) { return {Kind::Parse, 0, std::move(detail)}; }
    static AuthFrameError write(std::string error) { return {Kind::Write, 0, std::move(error)}; }

    bool operator==(const AuthFrameError&) const = default;
};

std::string display_auth_frame_error(const AuthFrameError& error);

struct AuthError {
    enum class Kind {
        Timeout,
        NoPasswordAuth,
        VersionMismatch,
        WrongPassword,
        // The wrong password that started a lock-out.
        TooManyAttempts,
        // Turned away, unverified, because a lock-out was in force.
        LockedOut,
        PasswordRequired,
        Protocol,
        Transport,
        Rejected,
        // The proof was right, but another controller was let in first.
        Busy,
        // The password was changed after the challenge went out: the proof
        // answers a password that no longer holds, and is not judged.
        PasswordChanged,
    };

    Kind kind = Kind::Protocol;
    std::uint64_t seconds = 0;  // Timeout, TooManyAttempts, LockedOut
    std::uint16_t ours = 0;     // VersionMismatch
    std::uint16_t theirs = 0;   // VersionMismatch
    std::string text;           // Protocol, Transport, Rejected

    static AuthError timeout(std::uint64_t seconds) { return {Kind::Timeout, seconds, 0, 0, {}}; }
    static AuthError no_password_auth() { return {Kind::NoPasswordAuth, 0, 0, 0, {}}; }
    static AuthError version_mismatch(std::uint16_t ours, std::uint16_t theirs) {
        return {Kind::VersionMismatch, 0, ours, theirs, {}};
    }
    static AuthError wrong_password() { return {Kind::WrongPassword, 0, 0, 0, {}}; }
    static AuthError too_many_attempts(std::uint64_t seconds) { return {Kind::TooManyAttempts, seconds, 0, 0, {}}; }
    static AuthError locked_out(std::uint64_t seconds) { return {Kind::LockedOut, seconds, 0, 0, {}}; }
    static AuthError password_required() { return {Kind::PasswordRequired, 0, 0, 0, {}}; }
    static AuthError protocol(std::string text) { return {Kind::Protocol, 0, 0, 0, std::move(text)}; }
    static AuthError transport(std::string text) { return {Kind::Transport, 0, 0, 0, std::move(text)}; }
    static AuthError rejected(std::string text) { return {Kind::Rejected, 0, 0, 0, std::move(text)}; }
    static AuthError busy() { return {Kind::Busy, 0, 0, 0, {}}; }
    static AuthError password_changed() { return {Kind::PasswordChanged, 0, 0, 0, {}}; }

    bool operator==(const AuthError&) const = default;
};

std::string display_auth_error(const AuthError& error);

}  // namespace qv::auth
