#pragma once
// The messages of the authentication exchange: one JSON object per frame,
// its variant named by the key "t". Written compact with "t" first and the
// fields in a fixed order; read strictly.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qv/core/error.hpp"

namespace qv::auth {

inline constexpr std::uint16_t PROTOCOL_VERSION = 4;
// Largest JSON body of one auth frame, both directions.
inline constexpr std::size_t AUTH_FRAME_MAX = 4096;

enum class AuthMode { Open, Password };

// Viewer, first message.
struct ClientHello {
    std::uint16_t v = 0;  // protocol version
    std::string ver;      // the viewer's application version
    bool operator==(const ClientHello&) const = default;
};

// Host: the salt and iteration count of its verifier and a fresh nonce, in hex.
struct Challenge {
    AuthMode mode = AuthMode::Password;
    std::string salt;
    std::uint32_t iters = 0;
    std::string nonce;
    bool operator==(const Challenge&) const = default;
};

// Viewer: the proof in hex.
struct Response {
    std::string mac;
    bool operator==(const Response&) const = default;
};

// Host: the outcome; `reason` is what the viewer's user is shown.
struct AuthResult {
    bool ok = false;
    std::string reason;
    std::uint32_t retry_after = 0;
    bool operator==(const AuthResult&) const = default;
};

using AuthMsg = std::variant<ClientHello, Challenge, Response, AuthResult>;

// Compact JSON; text that is not UTF-8 is written with replacement characters.
std::string encode_auth_msg(const AuthMsg& msg);

// Exactly one object followed by nothing but JSON white space; every field of
// the named variant present once with its type and width; other keys ignored.
// The error is the reader's description of the fault.
Result<AuthMsg> parse_auth_msg(std::string_view body);

}  // namespace qv::auth
