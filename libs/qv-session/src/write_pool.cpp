#include "qv/session/write_pool.hpp"

#include <algorithm>
#include <optional>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "file_writes.hpp"

namespace qv::session {

// A receiver waiting for room, in the pool's line until room is given to
// it (under the pool's lock; it is woken after).
struct WritePool::Waiter {
    Waiter(const asio::any_io_executor& executor, std::size_t wanted) : granted(executor), bytes(wanted) {}

    Wakeup granted;
    const std::size_t bytes;
    bool done = false;  // the pool's lock: room given
};

// The waiting receiver's hold on its place. A receiver that stops waiting
// without taking the room up (its wait was cancelled, or its coroutine was
// destroyed with the runtime) leaves the line, and room given to it goes
// back: the pool never wakes a coroutine that is gone.
struct WritePool::Place {
    WritePool& pool;
    std::shared_ptr<Waiter> waiter;

    Place(WritePool& owner, std::shared_ptr<Waiter> held) : pool(owner), waiter(std::move(held)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
        if (!waiter) return;
        std::lock_guard lock(pool.mutex_);
        if (waiter->done) {
            pool.give_room_locked(waiter->bytes);
        } else {
            std::erase(pool.waiters_, waiter);
            pool.give_room_locked(0);
        }
    }
    // The room was given and is the receiver's now.
    void taken() { waiter.reset(); }
};

WritePool::WritePool(Limits limits, BeforeWrite before_write)
    : limits_(limits), before_write_(std::move(before_write)) {
    const std::size_t count = std::max<std::size_t>(limits_.threads, 1);
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

WritePool::~WritePool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
}

std::size_t WritePool::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

std::size_t WritePool::most_queued_bytes() const {
    std::lock_guard lock(mutex_);
    return most_;
}

void WritePool::give_room_locked(std::size_t bytes) {
    queued_ -= std::min(queued_, bytes);
    // In order: a large block at the front is not overtaken for ever.
    while (!waiters_.empty()) {
        const std::size_t wanted = waiters_.front()->bytes;
        if (queued_ != 0 && queued_ + wanted > limits_.budget) break;
        queued_ += wanted;
        most_ = std::max(most_, queued_);
        waiters_.front()->done = true;
        waiters_.front()->granted.wake();
        waiters_.pop_front();
    }
}

asio::awaitable<bool> WritePool::take_room(std::size_t bytes) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty() && (queued_ == 0 || queued_ + bytes <= limits_.budget)) {
            queued_ += bytes;
            most_ = std::max(most_, queued_);
            co_return true;
        }
        waiter = std::make_shared<Waiter>(executor, bytes);
        waiters_.push_back(waiter);
    }
    Place place(*this, waiter);
    asio::error_code error;
    auto waiting = waiter->granted.channel.async_receive(asio::redirect_error(asio::use_awaitable, error));
    co_await std::move(waiting);
    if (error) co_return false;
    place.taken();
    co_return true;
}

void WritePool::schedule_locked(const std::shared_ptr<FileWrites>& file) {
    if (file->scheduled) return;
    file->scheduled = true;
    ready_.push_back(file);
    work_.notify_one();
}

void WritePool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !ready_.empty() || stopping_; });
        if (ready_.empty()) return;
        std::shared_ptr<FileWrites> file = std::move(ready_.front());
        ready_.pop_front();
        std::optional<FileWrites::Job> job;
        if (!file->jobs.empty()) {
            job.emplace(std::move(file->jobs.front()));
            file->jobs.pop_front();
        }
        const bool skip = file->cancelled || static_cast<bool>(file->failure) || stopping_;
        lock.unlock();

        std::error_code failure;
        if (job && !skip) failure = file->perform(*job, before_write_);

        lock.lock();
        if (failure && !file->failure) file->failure = failure;
        if (job && !job->flush) give_room_locked(job->block.size());
        if (!file->jobs.empty()) {
            ready_.push_back(file);
        } else {
            file->scheduled = false;
        }
        lock.unlock();
        // The file closes here when its owner let go meanwhile; a flush is
        // told done only once this thread no longer holds the file, so that
        // its owner can close it at once and move it to its final name.
        file.reset();
        lock.lock();
        if (job && job->flush) job->flush->tell_done_locked();
        job.reset();
    }
}

std::error_code FileWrites::perform(const Job& job, const WritePool::BeforeWrite& before_write) {
    if (job.flush) {
        unflushed_ = 0;
        auto flushed = flush_native(*native_);
        return flushed ? std::error_code{} : flushed.error();
    }
    if (before_write) before_write(job.block.size());
    if (auto wrote = write_native(*native_, job.block); !wrote) return wrote.error();
    unflushed_ += job.block.size();
    if (unflushed_ < early_flush_step) return {};
    unflushed_ = 0;
    auto flushed = flush_native(*native_);
    return flushed ? std::error_code{} : flushed.error();
}

FileWrites::~FileWrites() {
    if (delete_when_closed) {
        discard_native(std::move(native_), path_);
    } else {
        native_.reset();
    }
}

std::shared_ptr<WritePool> process_write_pool() {
    static const std::shared_ptr<WritePool> pool = std::make_shared<WritePool>();
    return pool;
}

}  // namespace qv::session
