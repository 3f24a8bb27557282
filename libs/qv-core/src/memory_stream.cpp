#include "qv/core/memory_stream.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/core/bytes.hpp"

namespace qv {
namespace memory_stream_detail {

// A parked reader; resumed with true when there is something to read,
// false when its wait was cancelled.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual void complete(bool woken) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
public:
    explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}
    void complete(bool woken) override {
        // Resume on the reader's own executor, never inside the writer's call.
        auto executor = asio::get_associated_executor(handler_);
        asio::post(executor, [handler = std::move(handler_), woken]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(woken);
        });
    }

private:
    Handler handler_;
};

// One direction of the pipe: the writer's end pushes, the reader's end pops.
struct Direction {
    mutable std::mutex mutex;
    std::deque<Bytes> chunks;  // each write kept whole, so reads never span two writes
    std::size_t front_offset = 0;
    std::size_t pending = 0;
    std::size_t max_read_chunk = 0;
    bool finished = false;     // the writer finished: reads return 0 at the end
    bool writer_gone = false;  // the writer's end closed without finishing
    bool reader_gone = false;  // nobody will read any more
    std::uint64_t wait_id = 0;
    std::unique_ptr<Waiter> waiter;

    bool readable_locked() const { return pending > 0 || finished || writer_gone; }

    // Called with the lock held; the caller completes the waiter after unlocking.
    std::unique_ptr<Waiter> take_waiter_locked() { return std::move(waiter); }
};

}  // namespace memory_stream_detail

using memory_stream_detail::Direction;
using memory_stream_detail::Waiter;

namespace {

void wake(std::unique_ptr<Waiter> waiter) {
    if (waiter) waiter->complete(true);
}

// Suspends until `direction` has something to read; false when cancelled.
asio::awaitable<bool> wait_readable(std::shared_ptr<Direction> direction) {
    auto initiation = [direction](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(direction->mutex);
        if (direction->readable_locked()) {
            lock.unlock();
            memory_stream_detail::HandlerWaiter<Handler>(std::move(handler)).complete(true);
            return;
        }
        const std::uint64_t id = ++direction->wait_id;
        direction->waiter = std::make_unique<memory_stream_detail::HandlerWaiter<Handler>>(std::move(handler));
        if (slot.is_connected()) {
            std::weak_ptr<Direction> weak = direction;
            slot.assign([weak, id](asio::cancellation_type) {
                auto d = weak.lock();
                if (!d) return;
                std::unique_ptr<Waiter> cancelled;
                {
                    std::lock_guard inner(d->mutex);
                    if (d->wait_id != id || !d->waiter) return;
                    cancelled = std::move(d->waiter);
                }
                cancelled->complete(false);
            });
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiation, asio::use_awaitable);
}

}  // namespace

MemoryStream::MemoryStream(std::shared_ptr<Direction> incoming, std::shared_ptr<Direction> outgoing)
    : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

MemoryStream::~MemoryStream() {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(outgoing_->mutex);
        if (!outgoing_->finished) outgoing_->writer_gone = true;
        waiter = outgoing_->take_waiter_locked();
    }
    wake(std::move(waiter));
    std::lock_guard lock(incoming_->mutex);
    incoming_->reader_gone = true;
    incoming_->chunks.clear();
    incoming_->pending = 0;
    incoming_->front_offset = 0;
}

asio::awaitable<Result<std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) co_return fail("read into an empty buffer");
    for (;;) {
        {
            std::lock_guard lock(incoming_->mutex);
            Direction& d = *incoming_;
            if (d.pending > 0) {
                Bytes& front = d.chunks.front();
                std::size_t n = std::min(buffer.size(), front.size() - d.front_offset);
                if (d.max_read_chunk > 0) n = std::min(n, d.max_read_chunk);
                std::memcpy(buffer.data(), front.data() + d.front_offset, n);
                d.front_offset += n;
                d.pending -= n;
                if (d.front_offset == front.size()) {
                    d.chunks.pop_front();
                    d.front_offset = 0;
                }
                co_return n;
            }
            if (d.finished) co_return std::size_t{0};
            if (d.writer_gone) co_return fail("stream closed by the peer without finishing");
        }
        // Kept in a variable: GCC 12 miscompiles `if (!co_await ...)`.
        const bool woken = co_await wait_readable(incoming_);
        if (!woken) co_return fail("read cancelled");
    }
}

asio::awaitable<Result<void>> MemoryStream::write_all(std::span<const std::uint8_t> data) {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(outgoing_->mutex);
        Direction& d = *outgoing_;
        if (d.finished) co_return fail("write after finishing the stream");
        if (d.reader_gone) co_return fail("stream closed by the peer");
        if (data.empty()) co_return Result<void>{};
        d.chunks.emplace_back(data.begin(), data.end());
        d.pending += data.size();
        waiter = d.take_waiter_locked();
    }
    wake(std::move(waiter));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> MemoryStream::finish() {
    std::unique_ptr<Waiter> waiter;
    {
        std::lock_guard lock(outgoing_->mutex);
        outgoing_->finished = true;
        waiter = outgoing_->take_waiter_locked();
    }
    wake(std::move(waiter));
    co_return Result<void>{};
}

void MemoryStream::set_max_read_chunk(std::size_t bytes) {
    std::lock_guard lock(incoming_->mutex);
    incoming_->max_read_chunk = bytes;
}

std::size_t MemoryStream::pending_bytes() const {
    std::lock_guard lock(incoming_->mutex);
    return incoming_->pending;
}

MemoryPipe memory_pipe(MemoryPipeOptions options) {
    auto first_to_second = std::make_shared<Direction>();
    auto second_to_first = std::make_shared<Direction>();
    first_to_second->max_read_chunk = options.max_read_chunk;
    second_to_first->max_read_chunk = options.max_read_chunk;
    return MemoryPipe{std::make_unique<MemoryStream>(second_to_first, first_to_second),
                      std::make_unique<MemoryStream>(first_to_second, second_to_first)};
}

}  // namespace qv
