#pragma once
// One received file open for writing and its disk work in a WritePool. The
// members under "the pool's lock" are touched only with the pool's mutex
// held; the rest belongs to the one pool thread that works on the file at a
// time, or (`delete_when_closed`) to its owner before it lets go.
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/prefer.hpp>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"
#include "qv/session/write_pool.hpp"

namespace qv::session {

// The platform's open file and its calls, one implementation per platform.
struct NativeFile;
struct NativeFileDeleter {
    void operator()(NativeFile* file) const;
};
using NativeFilePtr = std::unique_ptr<NativeFile, NativeFileDeleter>;

// Creates `path` for writing; fails when it exists already.
Result<NativeFilePtr, std::error_code> create_native_file(const fs::path& path);
// Writes every byte, repeating interrupted writes; a write that writes
// nothing counts as a failure.
Result<void, std::error_code> write_native(NativeFile& file, std::span<const std::uint8_t> data);
Result<void, std::error_code> flush_native(NativeFile& file);
// Closes `file` (when there is one) and deletes `path`. Another program that
// opened the file meanwhile (a virus scanner, a file manager's preview) must
// not keep it there for good: on Windows the file is marked for deletion
// through its own handle before that closes, which any such reader allowed
// when it opened it, and the name goes with the last handle.
void discard_native(NativeFilePtr file, const fs::path& path);

// Wakes a coroutine from a pool thread: when the flush it asked for is done,
// or when room was given to it. It keeps the coroutine's executor at work
// while it lives, so that the context is still there when its last holder
// (a pool thread, maybe) lets it go.
struct Wakeup {
    explicit Wakeup(const asio::any_io_executor& executor)
        : work(asio::prefer(executor, asio::execution::outstanding_work.tracked)), channel(executor, 1) {}
    void wake() { channel.try_send(asio::error_code{}, true); }

    asio::any_io_executor work;  // first: it goes last
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

// The pool's hold on a flush's waiter, under the pool's lock: the pool tells
// the waiter through it that the flush is done, for as long as the waiter is
// there. The wake-up itself stays the waiter's, and goes with its coroutine
// (or with the runtime that coroutine dies with), never with a pool thread.
struct FlushTicket {
    Wakeup* waiter = nullptr;
    void tell_done_locked() const {
        if (waiter != nullptr) waiter->wake();
    }
};

class FileWrites {
public:
    FileWrites(NativeFilePtr native, fs::path path) : native_(std::move(native)), path_(std::move(path)) {}
    // Closes the file, and deletes it when its owner asked for that.
    ~FileWrites();
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;

    // A block to write, or (with `flush`) a flush to make, in order.
    struct Job {
        Bytes block;
        std::shared_ptr<FlushTicket> flush;
    };
    // Carries out one job on the pool's thread; the failure, if any.
    std::error_code perform(const Job& job, const WritePool::BeforeWrite& before_write);

    // The pool's lock.
    std::deque<Job> jobs;
    bool scheduled = false;   // waiting in the pool's turn, or being worked on
    bool cancelled = false;   // the owner let go: nothing more is written
    std::error_code failure;  // the first failed write or flush

    // Set by the owner before it lets go.
    bool delete_when_closed = false;

private:
    NativeFilePtr native_;
    fs::path path_;
    std::uint64_t unflushed_ = 0;
};

}  // namespace qv::session
