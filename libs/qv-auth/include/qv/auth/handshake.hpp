#pragma once
// Both sides of the authentication exchange on the "QVA1" stream:
//   viewer: "QVA1", client_hello            host: challenge (or a refusal)
//   viewer: response                        host: result
// Written against ByteStream, so it runs on a QUIC stream or a test pipe.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <asio/awaitable.hpp>

#include "qv/auth/auth_error.hpp"
#include "qv/auth/cred.hpp"
#include "qv/auth/frame.hpp"
#include "qv/auth/limiter.hpp"
#include "qv/auth/proof.hpp"
#include "qv/core/byte_stream.hpp"

namespace qv::auth {

inline constexpr std::array<std::uint8_t, 4> auth_stream_tag = {'Q', 'V', 'A', '1'};
// How long the host waits for the viewer to open the authentication stream.
inline constexpr std::chrono::seconds auth_stream_accept_timeout{60};

// The sent reason when the host has no password file.
inline constexpr std::string_view no_password_reason = "被控端未设置访问密码，已拒绝连接；请在托盘里重新设置密码";

// The time limits of one exchange; tests shorten them.
struct AuthTimings {
    std::chrono::steady_clock::duration stream = auth_stream_accept_timeout;  // the host waiting for the stream
    std::chrono::steady_clock::duration tag = recv_timeout;                   // the host reading "QVA1"
    std::chrono::steady_clock::duration message = recv_timeout;               // each recv_msg
    std::chrono::steady_clock::duration refusal_linger = default_refusal_linger;
};

// What the host does with one connection, decided from its credential file
// read again for that connection.
struct PasswordPolicy {
    Credential credential;
};
struct RefusePolicy {
    std::string reason;  // safe to send to a viewer that has proved nothing
};
using AuthPolicy = std::variant<PasswordPolicy, RefusePolicy>;

// Password when a credential was read; otherwise Refuse, with a reason that
// names neither paths nor system errors (the host shows those itself, from
// display_cred_error).
AuthPolicy auth_policy_from(const Result<std::optional<Credential>, CredError>& loaded);

// The sent reason when the password changed between the challenge and the proof.
inline constexpr std::string_view password_changed_reason = "被控端的访问密码刚刚更换，请用新密码重新连接";

// Where one exchange gets its policy: read once the hello has been judged,
// and again right before the proof is judged, so that a password set while a
// viewer is at its prompt holds for it too. A fixed policy reads the same
// every time.
class PolicySource {
public:
    template <class Read>
        requires std::is_invocable_r_v<AuthPolicy, Read&>
    PolicySource(Read read) : read_(std::move(read)) {}
    template <class Policy>
        requires std::is_constructible_v<AuthPolicy, Policy>
    PolicySource(Policy fixed) : read_([fixed = AuthPolicy(std::move(fixed))] { return fixed; }) {}

    AuthPolicy read() const { return read_(); }

private:
    std::function<AuthPolicy()> read_;
};

// Asked once a proof is right, before the viewer is told so: false when
// another controller has been let in meanwhile. Empty: always let in.
using Admission = std::function<bool()>;

// Told the host's error of a refusal right before the refusal is sent: a
// viewer that hears it may leave at once, and what the caller does about the
// refusal (how its connection ends) must already be in place then.
using RefusalNotice = std::function<void(const AuthError&)>;

// The host's side, from reading the stream tag on: the viewer's version text,
// or why it was refused. Every refusal is sent with send_reject; time-outs,
// transport faults and a wrong tag send nothing. A right proof that `admit`
// turns down is Busy, with nothing sent: the caller closes the connection as
// busy. The limiter's lock is taken only briefly, never across a wait.
// `on_first_message` runs once the viewer sent anything after its tag (it
// began the exchange), before anything is answered; `on_refusal` before each
// refusal is sent. A proof is judged in one hold of the limiter's lock (see
// judge_proof): one that comes while a lock holds is refused as the hello is.
// A proof that comes after the policy's credential changed is not judged:
// the viewer is refused with password_changed_reason (PasswordChanged), or
// with the refusal of a policy that now refuses everyone.
asio::awaitable<Result<std::string, AuthError>> host_authenticate(ByteStream& stream, PolicySource policy,
                                                                  SharedLimiter& limiter, Fingerprint identity_digest,
                                                                  AuthTimings timings = {}, Admission admit = {},
                                                                  std::function<void()> on_first_message = {},
                                                                  RefusalNotice on_refusal = {});

// Gives the viewer's password when the host asks for one: the password,
// nothing when none can be had, or the failure of getting one.
using PasswordSource = std::function<asio::awaitable<Result<std::optional<std::string>>>()>;

// Why the viewer refuses a host that lets it in without asking for the
// password ("open" challenge, or a positive result before the proof).
inline constexpr std::string_view UNPROVEN_ACCEPT_TEXT =
    "被控端没要求访问密码就放行（真正的被控端总会要求），可能是冒充的，已中止";

// The viewer's side, from writing the stream tag on: true when the host asked
// for and accepted the password. A host that lets the viewer in without one
// is refused with UNPROVEN_ACCEPT_TEXT. `fingerprint` is the host certificate
// seen in this connection's handshake.
asio::awaitable<Result<bool, AuthError>> client_authenticate(ByteStream& stream, Fingerprint fingerprint,
                                                             std::string app_version, PasswordSource password,
                                                             AuthTimings timings = {});

}  // namespace qv::auth
