// Streams, datagrams and the public Connection and QuicStream handles. The
// public calls hop onto the endpoint's strand, where the state lives.
#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quic_internal.hpp"
#include "qv/core/utf.hpp"

namespace qv::net {

std::string CloseReason::display() const {
    switch (kind) {
    // The peer chose these words: they are shown escaped.
    case Kind::PeerApplication:
        return fmt::format("closed by peer: code {}, reason \"{}\"", code, printable_text(reason));
    case Kind::PeerTransport: return fmt::format("closed by peer: {}", printable_text(reason));
    case Kind::Local: return fmt::format("closed locally: code {}, reason \"{}\"", code, reason);
    case Kind::TimedOut: return "timed out";
    case Kind::Reset: return "reset by peer";
    case Kind::HandshakeFailed: return fmt::format("TLS handshake failed: {}", reason);
    case Kind::TransportError: return fmt::format("transport error: {}", reason);
    case Kind::VersionMismatch: return "no common QUIC version";
    case Kind::EndpointClosed: return "endpoint closed";
    }
    return "closed";
}

std::string_view display(DatagramRefusal refusal) {
    switch (refusal) {
    case DatagramRefusal::TooLarge: return "datagram too large";
    case DatagramRefusal::UnsupportedByPeer: return "datagrams not supported by peer";
    case DatagramRefusal::DisabledLocally: return "datagram support disabled";
    case DatagramRefusal::ConnectionLost: return "connection lost";
    }
    return "datagram refused";
}

namespace detail {

asio::awaitable<void> Signal::wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> cancelled() {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

namespace {
Error cancelled_error() { return Error("操作已取消"); }
}  // namespace

EndpointHandle::~EndpointHandle() {
    impl->closed = true;
    asio::post(impl->strand, [impl = impl] { impl->shutdown(); });
}

ConnectionHandle::~ConnectionHandle() {
    asio::post(impl->strand(), [impl = impl] { impl->close_local(0, "", CloseReason::Kind::Local); });
}

StreamHandle::~StreamHandle() {
    asio::post(connection->strand(), [connection = connection, state = state] { connection->release_stream(state); });
}

Connection ConnectionImpl::make_handle(std::shared_ptr<ConnectionImpl> impl) {
    auto handle = std::make_shared<ConnectionHandle>();
    handle->impl = std::move(impl);
    return Connection(std::move(handle));
}

QuicStream ConnectionImpl::make_stream(std::shared_ptr<ConnectionHandle> connection,
                                       std::shared_ptr<StreamState> state) {
    auto handle = std::make_shared<StreamHandle>();
    handle->connection = connection->impl;
    handle->state = std::move(state);
    return QuicStream(std::move(connection), std::move(handle));
}

const std::shared_ptr<ConnectionHandle>& ConnectionImpl::handle_of(const Connection& connection) {
    return connection.handle_;
}

void ConnectionImpl::schedule_write() {
    if (write_scheduled_) return;
    write_scheduled_ = true;
    asio::post(strand(), [self = shared_from_this()] {
        self->write_scheduled_ = false;
        self->write();
    });
}

asio::awaitable<Result<void>> ConnectionImpl::wait_handshake(Clock::time_point deadline, bool& timed_out) {
    asio::steady_timer deadline_timer(strand(), deadline);
    deadline_timer.async_wait([weak = weak_from_this()](asio::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->handshake_signal_.notify();
    });
    for (;;) {
        if (phase_ == Phase::Established) co_return Result<void>{};
        if (phase_ != Phase::Handshaking) {
            if (reason_ && reason_->kind == CloseReason::Kind::HandshakeFailed) {
                co_return fail("TLS 握手失败", reason_->reason);
            }
            co_return std::unexpected(closed_error());
        }
        if (Clock::now() >= deadline) {
            timed_out = true;
            co_return fail("QUIC 握手超时");
        }
        co_await handshake_signal_.wait();
        if (co_await cancelled()) co_return std::unexpected(cancelled_error());
    }
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnectionImpl::open_stream(bool bidi) {
    for (;;) {
        if (phase_ != Phase::Established) co_return std::unexpected(closed_error());
        std::int64_t id = -1;
        int rv =
            bidi ? ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn, &id, nullptr);
        if (rv == 0) {
            auto stream = std::make_shared<StreamState>(id, true, bidi, strand());
            if (!bidi) stream->rx_done = true;
            streams_[id] = stream;
            co_return stream;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail("打开 QUIC 流失败", ngtcp2_strerror(rv));
        // The peer's concurrent-stream limit: wait for it to return credit.
        co_await streams_signal_.wait();
        if (co_await cancelled()) co_return std::unexpected(cancelled_error());
    }
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> ConnectionImpl::accept_stream(bool bidi) {
    auto& queue = bidi ? incoming_bidi_ : incoming_uni_;
    for (;;) {
        if (!queue.empty()) {
            auto stream = std::move(queue.front());
            queue.pop_front();
            co_return stream;
        }
        if (phase_ != Phase::Established) co_return std::unexpected(closed_error());
        co_await streams_signal_.wait();
        if (co_await cancelled()) co_return std::unexpected(cancelled_error());
    }
}

asio::awaitable<Result<std::size_t>> ConnectionImpl::read(std::shared_ptr<StreamState> stream,
                                                          std::span<std::uint8_t> buffer) {
    if (buffer.empty()) co_return fail("读缓冲区为空");
    if (stream->local && !stream->bidi) co_return fail("单向发送流不能读");
    for (;;) {
        if (!stream->rx.empty()) {
            const std::size_t before = stream->rx.held();
            const std::size_t copied = stream->rx.read(buffer);
            count_held(before, stream->rx.held());
            // Flow-control credit goes back as the application reads: the
            // connection's always, the stream's while ngtcp2 still has it.
            let_go(copied);
            if (!stream->closed_by_library && phase_ == Phase::Established) {
                ngtcp2_conn_extend_max_stream_offset(conn, stream->id, copied);
            }
            if (phase_ == Phase::Established) schedule_write();
            co_return copied;
        }
        if (stream->rx_reset) co_return fail(fmt::format("stream reset by peer (code {})", *stream->rx_reset));
        if (stream->rx_fin) {
            stream->rx_done = true;
            maybe_credit(stream);
            schedule_write();
            co_return std::size_t{0};
        }
        if (stream->rx_done) co_return fail("stream stopped");
        if (phase_ != Phase::Established) co_return std::unexpected(closed_error());
        co_await stream->readable.wait();
        if (co_await cancelled()) co_return std::unexpected(cancelled_error());
    }
}

asio::awaitable<Result<void>> ConnectionImpl::write_stream(std::shared_ptr<StreamState> stream,
                                                           std::span<const std::uint8_t> data) {
    if (!stream->local && !stream->bidi) co_return fail("单向接收流不能写");
    constexpr std::size_t chunk_limit = 256 * 1024;
    std::size_t done = 0;
    while (done < data.size()) {
        if (stream->tx_stopped) co_return fail("stream stopped by peer");
        if (phase_ != Phase::Established) co_return std::unexpected(closed_error());
        if (stream->tx_closed || stream->fin_requested) co_return fail("stream already finished");
        std::uint64_t room = unacked_bytes_ < settings_.send_window ? settings_.send_window - unacked_bytes_ : 0;
        if (room == 0) {
            // The send window is full of unacknowledged data.
            co_await window_signal_.wait();
            if (co_await cancelled()) co_return std::unexpected(cancelled_error());
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({room, data.size() - done, chunk_limit}));
        stream->tx.append(data.subspan(done, n));
        unacked_bytes_ += n;
        done += n;
        enqueue_sending(stream);
        schedule_write();
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> ConnectionImpl::finish_checked(std::shared_ptr<StreamState> stream) {
    if (stream->tx_stopped) co_return fail("stream stopped by peer");
    if (stream->tx_closed) co_return fail("stream already reset");
    finish_stream(stream);
    co_return Result<void>{};
}

void ConnectionImpl::finish_stream(const std::shared_ptr<StreamState>& stream) {
    if (stream->tx_closed || stream->fin_requested) return;
    stream->fin_requested = true;
    enqueue_sending(stream);
    schedule_write();
}

void ConnectionImpl::reset_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
    if (stream->tx_closed || (!stream->local && !stream->bidi)) return;
    if (phase_ == Phase::Established && !stream->closed_by_library) {
        ngtcp2_conn_shutdown_stream_write(conn, stream->id, code);
    }
    drop_stream_tx(*stream);
    schedule_write();
}

void ConnectionImpl::stop_stream(const std::shared_ptr<StreamState>& stream, std::uint64_t code) {
    if (stream->rx_done || (stream->local && !stream->bidi)) return;
    if (phase_ == Phase::Established && !stream->closed_by_library && !stream->rx_fin && !stream->rx_reset) {
        ngtcp2_conn_shutdown_stream_read(conn, stream->id, code);
    }
    stream->rx_done = true;
    discard_unread(*stream);
    stream->readable.notify();
    maybe_credit(stream);
    schedule_write();
}

void ConnectionImpl::release_stream(const std::shared_ptr<StreamState>& stream) {
    // A dropped send side ends cleanly; a dropped receive side stops the peer.
    if ((stream->local || stream->bidi) && !stream->tx_closed && !stream->fin_requested) finish_stream(stream);
    if ((!stream->local || stream->bidi) && !stream->rx_done) {
        if (stream->rx_fin && stream->rx.empty()) {
            stream->rx_done = true;
            maybe_credit(stream);
        } else {
            stop_stream(stream, 0);
        }
    }
}

asio::awaitable<Result<Bytes>> ConnectionImpl::read_datagram() {
    for (;;) {
        if (!datagrams_in_.empty()) {
            Bytes datagram = std::move(datagrams_in_.front());
            datagrams_in_.pop_front();
            const std::size_t before = datagrams_in_cost_;
            datagrams_in_cost_ -= datagram.size() + datagram_entry_cost;
            count_held(before, datagrams_in_cost_);
            co_return datagram;
        }
        if (phase_ != Phase::Established) co_return std::unexpected(closed_error());
        co_await datagram_signal_.wait();
        if (co_await cancelled()) co_return std::unexpected(cancelled_error());
    }
}

asio::awaitable<CloseReason> ConnectionImpl::wait_closed() {
    bool stopped = false;
    while (!reason_ && !stopped) {
        co_await closed_signal_.wait();
        stopped = co_await cancelled();
    }
    CloseReason reason = reason_.value_or(CloseReason{CloseReason::Kind::Local, 0, "cancelled"});
    co_return reason;
}

Result<void, DatagramRefusal> ConnectionImpl::queue_datagram(Bytes datagram) {
    std::lock_guard lock(shared_mutex_);
    if (lost_) return std::unexpected(DatagramRefusal::ConnectionLost);
    if (!snapshot_.max_datagram) return std::unexpected(DatagramRefusal::UnsupportedByPeer);
    if (datagram.size() > *snapshot_.max_datagram) return std::unexpected(DatagramRefusal::TooLarge);
    // Unsent datagrams are held up to the buffer size; the oldest go first.
    while (!datagrams_out_.empty() && datagrams_out_bytes_ + datagram.size() > settings_.datagram_send_buffer) {
        datagrams_out_bytes_ -= datagrams_out_.front().size();
        datagrams_out_.pop_front();
    }
    datagrams_out_bytes_ += datagram.size();
    datagrams_out_.push_back(std::move(datagram));
    if (!flush_posted_) {
        flush_posted_ = true;
        asio::post(strand(), [self = shared_from_this()] {
            {
                std::lock_guard relock(self->shared_mutex_);
                self->flush_posted_ = false;
            }
            self->write();
        });
    }
    return {};
}

}  // namespace detail

QuicStream::QuicStream(std::shared_ptr<detail::ConnectionHandle> connection,
                       std::shared_ptr<detail::StreamHandle> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

asio::awaitable<Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> buffer) {
    if (!state_) co_return fail("无效的 QUIC 流");
    auto impl = state_->connection;
    // Built outside the co_await: GCC 12 mishandles temporaries with destructors in its operand.
    auto op = impl->read(state_->state, buffer);
    auto spawned = asio::co_spawn(impl->strand(), std::move(op), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

asio::awaitable<Result<void>> QuicStream::write_all(std::span<const std::uint8_t> data) {
    if (!state_) co_return fail("无效的 QUIC 流");
    auto impl = state_->connection;
    auto op = impl->write_stream(state_->state, data);
    auto spawned = asio::co_spawn(impl->strand(), std::move(op), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

asio::awaitable<Result<void>> QuicStream::finish() {
    if (!state_) co_return fail("无效的 QUIC 流");
    auto impl = state_->connection;
    auto state = state_->state;
    auto spawned = asio::co_spawn(impl->strand(), impl->finish_checked(state), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

void QuicStream::reset(std::uint64_t code) {
    if (!state_) return;
    asio::post(state_->connection->strand(),
               [impl = state_->connection, state = state_->state, code] { impl->reset_stream(state, code); });
}

void QuicStream::stop(std::uint64_t code) {
    if (!state_) return;
    asio::post(state_->connection->strand(),
               [impl = state_->connection, state = state_->state, code] { impl->stop_stream(state, code); });
}

std::int64_t QuicStream::id() const { return state_ ? state_->state->id : -1; }

namespace {

asio::awaitable<Result<QuicStream>> stream_call(std::shared_ptr<detail::ConnectionHandle> handle, bool open,
                                                bool bidi) {
    if (!handle) co_return fail("无效的 QUIC 连接");
    auto impl = handle->impl;
    auto op = open ? impl->open_stream(bidi) : impl->accept_stream(bidi);
    auto spawned = asio::co_spawn(impl->strand(), std::move(op), asio::use_awaitable);
    auto stream = co_await std::move(spawned);
    if (!stream) co_return std::unexpected(stream.error());
    co_return detail::ConnectionImpl::make_stream(handle, std::move(*stream));
}

}  // namespace

asio::awaitable<Result<QuicStream>> Connection::open_bidi() { return stream_call(handle_, true, true); }
asio::awaitable<Result<QuicStream>> Connection::open_uni() { return stream_call(handle_, true, false); }
asio::awaitable<Result<QuicStream>> Connection::accept_bidi() { return stream_call(handle_, false, true); }
asio::awaitable<Result<QuicStream>> Connection::accept_uni() { return stream_call(handle_, false, false); }

Result<void, DatagramRefusal> Connection::send_datagram(Bytes datagram) {
    if (!handle_) return std::unexpected(DatagramRefusal::ConnectionLost);
    return handle_->impl->queue_datagram(std::move(datagram));
}

asio::awaitable<Result<Bytes>> Connection::read_datagram() {
    if (!handle_) co_return fail("无效的 QUIC 连接");
    auto impl = handle_->impl;
    auto spawned = asio::co_spawn(impl->strand(), impl->read_datagram(), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

std::optional<std::size_t> Connection::max_datagram_size() const {
    return handle_ ? handle_->impl->snapshot().max_datagram : std::nullopt;
}

ConnectionStats Connection::stats() const { return handle_ ? handle_->impl->snapshot().stats : ConnectionStats{}; }

asio::ip::udp::endpoint Connection::remote_address() const {
    return handle_ ? handle_->impl->snapshot().remote : asio::ip::udp::endpoint{};
}

std::optional<CloseReason> Connection::close_reason() const {
    return handle_ ? handle_->impl->snapshot().reason : std::nullopt;
}

asio::awaitable<CloseReason> Connection::closed() {
    if (!handle_) co_return CloseReason{CloseReason::Kind::Local, 0, {}};
    auto impl = handle_->impl;
    auto spawned = asio::co_spawn(impl->strand(), impl->wait_closed(), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    if (!handle_) return;
    asio::post(handle_->impl->strand(), [impl = handle_->impl, code, text = std::string(reason)] {
        impl->close_local(code, text, CloseReason::Kind::Local);
    });
}

}  // namespace qv::net
