#pragma once
// One client after its hello: its TLS stream, what it said, and the messages
// queued for it. Messages are written one at a time in the order sent; a
// client that stops reading (its queue full) or whose write fails is closed,
// which ends its read loop and with it the connection.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

#include "limits/server_limits.hpp"
#include "pairing/admission.hpp"
#include "qv/signal/tls.hpp"
#include "qv/signal/wire.hpp"

namespace qv::signal_server {

class Peer : public std::enable_shared_from_this<Peer> {
public:
    Peer(std::uint64_t id, std::shared_ptr<signal::TlsStream> stream, asio::ip::address source, signal::Role role,
         std::string code, const limits::SignallingLimits& limits);

    std::uint64_t id() const { return id_; }
    signal::Role role() const { return role_; }
    const std::string& code() const { return code_; }
    const asio::ip::address& source() const { return source_; }
    AddressKey source_key() const { return address_key(source_); }
    signal::TlsStream& stream() { return *stream_; }

    // Queues `message`; a client whose queue is full is closed.
    void send(signal::Signal message);
    // Queues the goodbye; once it is written the stream's sending side ends,
    // and the connection closes when the client closes its side, or after a
    // short linger (at once when the queue cannot take it). Nothing is sent
    // after it. Closing before the client has read it could lose it to a
    // reset.
    void say_goodbye(std::string reason);
    // Ends the connection now: the read loop sees it and the client leaves.
    void close();
    bool closed() const { return closed_; }
    // Told goodbye or closed: what it sends now is read and dropped.
    bool leaving() const { return closing_ || closed_; }
    // Whether a write has been waiting since before `since` (a client not reading).
    bool writing_since_before(std::chrono::steady_clock::time_point since) const;

    // The pairing this client is in: its partner, the latest candidates it sent.
    std::weak_ptr<Peer> partner;
    bool paired = false;
    std::vector<signal::Candidate> candidates;
    std::unique_ptr<asio::steady_timer> deadline;  // the viewer's wait or the pairing's end

private:
    asio::awaitable<void> write_queued();

    std::uint64_t id_;
    const limits::SignallingLimits& limits_;
    std::shared_ptr<signal::TlsStream> stream_;
    asio::ip::address source_;
    signal::Role role_;
    std::string code_;
    std::vector<signal::Signal> queue_;  // a few at most: no deque's fixed blocks
    bool writing_ = false;
    bool closing_ = false;  // the goodbye is queued: close after it
    bool closed_ = false;
    std::chrono::steady_clock::time_point write_started_{};
};

}  // namespace qv::signal_server
