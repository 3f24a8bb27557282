#pragma once
// The disk work of received files, off the runtime. A few threads of the
// pool's own write the blocks of every file being received and flush the
// files; the bytes waiting for them (every receiving stream of the process
// together) stay within a budget. A receiver that finds no room waits
// without holding a thread of the runtime, and reads nothing meanwhile, so
// the sender's flow control slows it down.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "qv/core/error.hpp"

namespace qv::session {

class FileWrites;

// Every `early_flush_step` bytes a file's writes are also flushed to disk:
// the final flush, which the sender's receipt waits for, costs what is not
// flushed yet.
inline constexpr std::uint64_t early_flush_step = std::uint64_t{16} << 20;

struct WritePoolLimits {
    std::size_t threads = 2;
    std::size_t budget = std::size_t{64} << 20;  // bytes queued, all files together
};

class WritePool {
public:
    using Limits = WritePoolLimits;
    // Runs on a pool thread before each block goes to the disk: tests slow
    // the disk down with it.
    using BeforeWrite = std::function<void(std::size_t bytes)>;

    explicit WritePool(Limits limits = {}, BeforeWrite before_write = {});
    // Waits for the block being written; what is still queued is dropped.
    ~WritePool();
    WritePool(const WritePool&) = delete;
    WritePool& operator=(const WritePool&) = delete;

    // Bytes handed over and not written yet, now and at the most so far.
    std::size_t queued_bytes() const;
    std::size_t most_queued_bytes() const;

private:
    friend class OutputFile;
    struct Waiter;
    struct Place;
    void run();
    // Takes room for `bytes`, waiting for it without holding a thread; false
    // when the wait was cancelled. A block larger than the whole budget gets
    // it once nothing else is queued.
    asio::awaitable<bool> take_room(std::size_t bytes);
    // Gives room back and wakes the waiters it grants room to, under the
    // lock: a waiter's place leaves the line under the same lock, so the pool
    // never wakes, nor holds last, the wake-up of a coroutine that is gone.
    void give_room_locked(std::size_t bytes);
    void schedule_locked(const std::shared_ptr<FileWrites>& file);

    const Limits limits_;
    const BeforeWrite before_write_;
    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::shared_ptr<FileWrites>> ready_;  // files with work, in turn
    std::deque<std::shared_ptr<Waiter>> waiters_;    // receivers waiting for room, in order
    std::size_t queued_ = 0;
    std::size_t most_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;  // last: they start once everything they use exists
};

// The pool every received file of the program goes through, so that the
// budget holds for the whole process. Made on first use.
std::shared_ptr<WritePool> process_write_pool();

}  // namespace qv::session
