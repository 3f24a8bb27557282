#pragma once
// The pairing of a host and a viewer by their code, as the clients'
// rendezvous expects it:
//  - a host's hello registers its code; a code held by another connected host
//    is refused, except for the host coming back (below);
//  - a viewer's hello for a registered host pairs them: `session` to both
//    (with the peer's candidates known so far), then one `relay` token to
//    both (the relay pairs the two hand-shakes of that token); after that each
//    side's `candidates` reach the other as they come;
//  - a viewer for a code with no host waits for one (bounded) and spends one
//    of its address's guesses; a second viewer for a code already being
//    paired, or already waited for, is refused.
//
// A host that comes back: the code is its only credential, so a returning
// host and a thief that learnt the code look alike. The rule: while the
// holding connection is alive, a new host hello for its code takes the code
// over only from the same source address (the host whose old connection
// died unseen, coming back through the same NAT); the old connection is told
// and closed. From any other address it is refused. A host that moved to
// another address gets its code once the server notices the old connection
// is gone (within a minute: pings and keep-alive), and its own retries
// (every second) take it then.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/any_io_executor.hpp>

#include "base/server_log.hpp"
#include "limits/server_limits.hpp"
#include "pairing/admission.hpp"
#include "pairing/code_directory.hpp"
#include "pairing/peer.hpp"

namespace qv::signal_server {

// The reasons clients show after "服务器断开：" or "对端断开："; fixed texts.
namespace bye {
inline constexpr std::string_view code_taken = "这个连接码已被另一台在线的被控端占用，请给本机换一个连接码";
inline constexpr std::string_view replaced = "同一被控端从新的连接重新上线，这条旧连接作废";
inline constexpr std::string_view pairing_busy = "这个连接码的被控端正在和另一个控制端配对，请稍后再试";
inline constexpr std::string_view viewer_waiting = "已有一个控制端在等这个连接码的被控端上线，请稍后再试";
inline constexpr std::string_view host_absent = "这个连接码的被控端一直没有上线";
inline constexpr std::string_view pairing_too_long = "配对太久没有结束，服务器已结束这次配对";
inline constexpr std::string_view shutting_down = "信令服务器正在关闭，请稍后重试";
std::string too_many_guesses(const limits::SignallingLimits& limits);
std::string wrong_version(std::uint16_t version);
std::string bad_code(std::string_view why);
std::string protocol_fault(std::string_view what);
}  // namespace bye

class Matchmaker {
public:
    // A relay token for a pairing; nothing when the relay has none to give.
    using IssueToken = std::function<std::optional<std::string>()>;
    using Clock = std::chrono::steady_clock;

    Matchmaker(asio::any_io_executor executor, std::unique_ptr<CodeDirectory> directory, IssueToken issue_token,
               const limits::SignallingLimits& limits, const ServerLog& log);

    // After a valid hello. Either registers or pairs the client, or tells it
    // goodbye.
    void arrive(const std::shared_ptr<Peer>& peer);
    // A message after the hello.
    void receive(const std::shared_ptr<Peer>& peer, signal::Signal message);
    // The client's connection ended.
    void leave(const std::shared_ptr<Peer>& peer);

    // Pings the hosts and waiting viewers; closes those whose writes stalled.
    void ping_all(Clock::time_point now);
    // Every client told goodbye (the server is stopping).
    void goodbye_all(std::string_view reason);

    std::size_t registered_hosts() const { return directory_->size(); }
    std::size_t clients() const { return peers_.size(); }

private:
    void arrive_host(const std::shared_ptr<Peer>& host);
    void arrive_viewer(const std::shared_ptr<Peer>& viewer);
    void pair(const std::shared_ptr<Peer>& host, const std::shared_ptr<Peer>& viewer);
    std::shared_ptr<Peer> peer_by_id(std::uint64_t id) const;
    std::shared_ptr<Peer> holder_of(std::string_view code) const;
    void arm(const std::shared_ptr<Peer>& peer, Clock::duration after, std::function<void()> then);

    asio::any_io_executor executor_;
    std::unique_ptr<CodeDirectory> directory_;
    IssueToken issue_token_;
    const limits::SignallingLimits& limits_;
    const ServerLog& log_;
    GuessBudget guesses_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Peer>> peers_;
    std::unordered_map<std::string, std::weak_ptr<Peer>> waiting_viewers_;
};

}  // namespace qv::signal_server
