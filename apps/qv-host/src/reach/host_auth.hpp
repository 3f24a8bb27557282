#pragma once
// The host's side of authentication around the library's exchange: the
// policy read afresh for every exchange, the lines the host prints, and the
// close of a refused connection.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/host_context.hpp"
#include "base/output.hpp"
#include "qv/auth/handshake.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/net/source_penalties.hpp"
#include "reach/session.hpp"

namespace qv::host {

// The table of penalties the host's endpoints share. It turns no newcomer
// away while a lock-out of `limiter` is in force: every viewer is to hear the
// lock-out and its time at its hello then, never that the host is busy.
std::shared_ptr<net::SourcePenalties> source_penalties(std::shared_ptr<auth::SharedLimiter> limiter);

// "192.0.2.7:5000" or "[2001:db8::1]:5000".
std::string peer_text(const asio::ip::udp::endpoint& peer);

// The policy for one connection from the credential file as it is now; a
// missing or broken file prints "拒绝连接：{}" with its reason.
auth::AuthPolicy connection_policy(const fs::path& credential_path, const HostOutput& output);

// Authenticates a connection that just arrived. The visit (who, and when it
// arrived: before authentication, so its length includes it) when the viewer
// proved the password and `admit` let it in; otherwise the connection is
// closed with code 2 "auth failed" ("auth timeout" when the viewer had not
// begun the exchange when its time ran out) and nothing returned. A right proof that
// `admit` turns down (another controller got in first) is told nothing but
// the busy close, and is not counted as proved. The lines of a refusal
// ("有连接进来", a missing or broken password file, the refusal itself) are
// printed once the viewer sent anything after its tag; a connection that ends
// before that prints nothing. Every connection turned away is counted in the
// context's tally of strangers, printed or not. The password file is read
// when the viewer's hello has been judged and again before its proof is (see
// host_authenticate). Who it
// is: `far_end` when given (the relay or the peer behind a TCP stream's
// loopback bridge), else the connection's own address. `began` runs when the
// viewer begins the exchange (its first message, when "有连接进来" is printed).
// The refusal line names who it is; a wrong password and a refusal for the
// lock-out also go to the diagnostic log and `note_in_connection_log`, so
// that the user can see who keeps the host locked. Neither is held against
// the address: the attempt limiter counts them. Of the refusals of a viewer
// that began during a lock-out, only the first from its address in that
// lock-out is told (see TurnedAwayTally): the others print nothing, not even
// "有连接进来", and are counted in the context's tally.
asio::awaitable<std::optional<ControllerVisit>> authenticate_controller(
    net::Connection connection, std::optional<asio::ip::udp::endpoint> far_end, const AuthContext& context,
    const HostOutput& output, auth::AuthTimings timings = {}, auth::Admission admit = {},
    std::function<void()> began = {}, std::function<void(std::string_view)> note_in_connection_log = {});

}  // namespace qv::host
