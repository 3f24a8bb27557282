#pragma once
// The short-lived tasks of TCP simultaneous open and the group that aborts
// the ones still running when a phase ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include "inbox.hpp"
#include "qv/net/tcppunch.hpp"

namespace qv::net::detail {

struct AgreedTcp {
    EstablishedTcp connection;
    std::string key;
};

using ConnectionInbox = Inbox<EstablishedTcp>;
using AgreementInbox = Inbox<AgreedTcp>;

// Connects from `local_port` (bound anew with address reuse for each try) to
// `peer` until one try succeeds or the deadline passes, 150 to 399 ms between
// tries; sends at most one connection. A connection to itself (local address
// equal to the peer address) counts as a failed try.
asio::awaitable<void> tcp_connect_attempt(asio::ip::tcp::endpoint peer, std::uint16_t local_port,
                                          std::chrono::steady_clock::time_point deadline,
                                          ConnectionInbox::Sender sender);

// Sends the agreement bytes, reads 8 bytes back, and passes the connection
// on with its path key when they match; closes it otherwise. No time-out of
// its own: the caller's window bounds it.
asio::awaitable<void> tcp_agree(EstablishedTcp connection, AgreementInbox::Sender sender);

// Host side: of several agreed connections, the one on which the viewer
// speaks first, or nothing at the limit. A connection the viewer closed (end
// of stream) drops out. The connections are back in `agreed` when it returns.
asio::awaitable<std::optional<std::size_t>> first_to_speak(std::vector<AgreedTcp>& agreed,
                                                           std::chrono::milliseconds limit);

// Tasks spawned together and aborted together (or when the group goes).
class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { abort_all(); }

    void spawn(asio::awaitable<void> task);
    void abort_all();

private:
    // Shared with every task's completion, so the signals outlive what is bound to them.
    struct Signals {
        std::vector<std::unique_ptr<asio::cancellation_signal>> list;
    };
    asio::any_io_executor executor_;
    std::shared_ptr<Signals> signals_ = std::make_shared<Signals>();
};

}  // namespace qv::net::detail
