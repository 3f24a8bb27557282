/*
 * Carries a client's outgoing messages from queue to TLS stream through a single writer coroutine.
 * send() appends and starts write_queued() when none is running; say_goodbye() queues one last
 * message and bars later ones, and the writer, once drained, ends the stream. close() can be
 * reached from a full queue, a failed write or the linger timer, so it acts once and ignores
 * repeats.
 */
#include "pairing/peer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace qv::signal_server {

Peer::Peer(std::uint64_t id, std::shared_ptr<signal::TlsStream> stream, asio::ip::address source, signal::Role role,
           std::string code, const limits::SignallingLimits& limits)
    : id_(id),
      limits_(limits),
      stream_(std::move(stream)),
      source_(std::move(source)),
      role_(role),
      code_(std::move(code)) {}

void Peer::send(signal::Signal message) {
    if (closed_ || closing_) return;
    if (queue_.size() >= limits_.queued_messages) {
        close();
        return;
    }
    queue_.push_back(std::move(message));
    if (!writing_) {
        writing_ = true;
        write_started_ = std::chrono::steady_clock::now();
        asio::co_spawn(
            stream_->socket().get_executor(), [self = shared_from_this()] { return self->write_queued(); },
            asio::detached);
    }
}

void Peer::say_goodbye(std::string reason) {
    if (closed_ || closing_) return;
    if (queue_.size() >= limits_.queued_messages) {
        close();
        return;
    }
    // Queued before closing_ is set, since send() drops whatever comes after that.
    send(signal::Bye{std::move(reason)});
    closing_ = true;
}

void Peer::close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    stream_->socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_->socket().close(ignored);
    if (deadline) deadline->cancel();
    partner.reset();
}

bool Peer::writing_since_before(std::chrono::steady_clock::time_point since) const {
    return writing_ && write_started_ < since;
}

asio::awaitable<void> Peer::write_queued() {
    while (!queue_.empty() && !closed_) {
        write_started_ = std::chrono::steady_clock::now();
        // Moved out before the wait, because a send() during the write may reallocate the queue;
        // the message in flight therefore no longer counts against queued_messages.
        const signal::Signal message = std::move(queue_.front());
        queue_.erase(queue_.begin());
        auto written = co_await signal::write_signal(*stream_, message);
        if (!written) {
            close();
            break;
        }
    }
    writing_ = false;
    // Nothing of an idle client's queue stays allocated.
    queue_.shrink_to_fit();
    if (closing_ && !closed_) {
        // The goodbye is out: end the stream the way TLS does; the client
        // closes when it reads the goodbye, and the read loop then closes ours.
        co_await stream_->finish();
        if (!closed_) {
            // Assigning drops any earlier timer. The handler runs on cancellation too, which comes
            // to nothing when close() did the cancelling.
            deadline = std::make_unique<asio::steady_timer>(stream_->socket().get_executor(), limits_.goodbye_linger);
            deadline->async_wait([self = shared_from_this()](const asio::error_code&) { self->close(); });
        }
    }
}

}  // namespace qv::signal_server
