/*
 * Receives a file under a temporary name and gives it its final name only when it is complete.
 * unique_target_path picks a free name and creates the temporary file; write_chunk checks the
 * declared size and queues blocks through OutputFile, whose disk work runs on the pool's threads;
 * flush_to_disk waits for that work, and commit renames. A ReservedFile dropped before a
 * successful commit deletes its temporary file. The job queue, the failure and the cancelled flag
 * are shared with the pool under its mutex.
 */
#include "qv/session/received_file.hpp"

#include <mutex>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "file_writes.hpp"
#include "qv/core/bytes.hpp"
#include "qv/session/clipfile.hpp"

namespace qv::session {

OutputFile::~OutputFile() { close(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : pool_(std::move(other.pool_)), writes_(std::move(other.writes_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // Lets go of the file held so far first, so that its queued blocks are dropped and their
        // room returns to its own pool.
        close();
        pool_ = std::move(other.pool_);
        writes_ = std::move(other.writes_);
    }
    return *this;
}

Result<OutputFile, std::error_code> OutputFile::create_new(const fs::path& path, std::shared_ptr<WritePool> pool) {
    auto native = create_native_file(path);
    if (!native) return std::unexpected(native.error());
    return OutputFile(std::move(pool), std::make_shared<FileWrites>(std::move(*native), path));
}

// Success means the block is queued, not that it is on disk. A failed disk write shows up in a
// later write_all or in flush_to_disk, so the caller needs a final flush to know the outcome.
asio::awaitable<Result<void, std::error_code>> OutputFile::write_all(std::span<const std::uint8_t> data) {
    if (!writes_) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    {
        std::lock_guard lock(pool_->mutex_);
        if (writes_->failure) co_return std::unexpected(writes_->failure);
    }
    if (data.empty()) co_return Result<void, std::error_code>{};
    // Kept across the wait: the file may be moved or closed meanwhile.
    const auto pool = pool_;
    const auto writes = writes_;
    // Waits while the pool is full, which slows the sender to the speed of the disk. The caller's
    // data must stay valid during this wait, as it is copied only afterwards.
    auto waiting = pool->take_room(data.size());
    const bool room = co_await std::move(waiting);
    if (!room) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    FileWrites::Job job{Bytes(data.begin(), data.end()), nullptr};
    {
        std::lock_guard lock(pool->mutex_);
        // close() may have run during the wait. A block queued after that would never be wanted,
        // so its room is given back here instead.
        if (!writes->cancelled) {
            writes->jobs.push_back(std::move(job));
            pool->schedule_locked(writes);
            co_return Result<void, std::error_code>{};
        }
        pool->give_room_locked(data.size());
    }
    co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
}

// The flush joins the same queue as the blocks, so it covers every block queued before it. Blocks
// queued later are not part of what its result promises.
asio::awaitable<Result<void, std::error_code>> OutputFile::flush_to_disk() {
    if (!writes_) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const auto pool = pool_;
    const auto writes = writes_;
    const auto executor = co_await asio::this_coro::executor;
    Wakeup done(executor);
    const auto ticket = std::make_shared<FlushTicket>(FlushTicket{&done});
    // However this coroutine ends (told, cancelled, or destroyed with its
    // runtime while the flush still waits its turn), the pool can no longer
    // reach its wake-up once it is gone.
    struct Leave {
        std::mutex& mutex;
        FlushTicket& ticket;
        ~Leave() {
            std::lock_guard lock(mutex);
            ticket.waiter = nullptr;
        }
    };
    // Declared after the wake-up and before any lock in this function: it is destroyed after those
    // locks are released, so its own locking cannot deadlock, and while the wake-up still exists.
    const Leave leave{pool->mutex_, *ticket};
    {
        std::lock_guard lock(pool->mutex_);
        if (writes->failure) co_return std::unexpected(writes->failure);
        writes->jobs.push_back(FileWrites::Job{{}, ticket});
        pool->schedule_locked(writes);
    }
    asio::error_code cancelled;
    // The channel holds one message, so a flush that finishes before this wait starts is not
    // missed. Cancellation arrives as an error code rather than an exception.
    auto waiting = done.channel.async_receive(asio::redirect_error(asio::use_awaitable, cancelled));
    co_await std::move(waiting);
    if (cancelled) co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    std::lock_guard lock(pool->mutex_);
    // The wake-up only says that the flush was carried out; whether it or an earlier write failed
    // is read here.
    if (writes->failure) co_return std::unexpected(writes->failure);
    co_return Result<void, std::error_code>{};
}

// Does not wait for queued blocks but drops them; to keep the data, flush_to_disk must have
// succeeded first. A second call does nothing.
void OutputFile::close() {
    if (!writes_) return;
    {
        std::lock_guard lock(pool_->mutex_);
        writes_->cancelled = true;
        std::size_t dropped = 0;
        // Room is counted in bytes: queued blocks of 4096 and 1000 give back 5096, and a flush
        // job, with its empty block, adds 0.
        for (const auto& job : writes_->jobs) dropped += job.block.size();
        writes_->jobs.clear();
        pool_->give_room_locked(dropped);
    }
    // The file closes with the last holder: here, or on the pool thread
    // that is writing to it.
    writes_.reset();
    pool_.reset();
}

void OutputFile::close_and_delete() {
    if (!writes_) return;
    // Set before close(), which gives up this object's hold; whoever holds the file last then
    // finds the flag when it closes it.
    writes_->delete_when_closed = true;
    close();
}

asio::awaitable<Result<void, std::string>> write_chunk(OutputFile& file, std::uint64_t& written,
                                                       std::span<const std::uint8_t> data,
                                                       std::uint64_t declared_size) {
    // A sum that wraps counts as UINT64_MAX: 2^64 - 10 plus 20 would wrap to 10 and pass as a
    // small size. Reaching declared_size exactly is allowed; whether too little came is left to
    // the caller.
    const std::uint64_t after = written + data.size() < written ? UINT64_MAX : written + data.size();
    if (after > declared_size) co_return std::unexpected(std::string("数据超过声明的文件大小"));
    auto writing = file.write_all(data);
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return std::unexpected(fmt::format("写盘失败：{}", os_error_text(wrote.error())));
    // Advanced only when the block was accepted, so a refused chunk leaves the count unchanged.
    written = after;
    co_return Result<void, std::string>{};
}

namespace {

// Candidates run from 0, the plain name, through the numbered ones to this last one with the
// process id. For "a.txt" and process 4321: "a.txt", "a (1).txt" and so on, then "a-4321.txt".
constexpr unsigned process_id_candidate = max_numbered_name + 1;

std::string candidate_name(std::string_view name, unsigned candidate) {
    if (candidate == 0) return std::string(name);
    if (candidate == process_id_candidate) return process_id_name(name);
    return numbered_name(name, candidate);
}

}  // namespace

std::string single_part_suffix() { return ".part"; }
// The process id keeps temporary names of different processes apart: "a.txt.4321.part", where the
// single form is "a.txt.part".
std::string batch_part_suffix() { return "." + process_id_text() + ".part"; }

ReservedFile::ReservedFile(fs::path dir, std::string name, unsigned candidate, fs::path final_path, fs::path part_path,
                           OutputFile file)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      candidate_(candidate),
      final_path_(std::move(final_path)),
      part_path_(std::move(part_path)),
      file_(std::move(file)),
      pending_(true) {}

// The source stops being pending, so its destructor does not delete the temporary file that now
// belongs to this object.
ReservedFile::ReservedFile(ReservedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      candidate_(other.candidate_),
      final_path_(std::move(other.final_path_)),
      part_path_(std::move(other.part_path_)),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)) {}

ReservedFile& ReservedFile::operator=(ReservedFile&& other) noexcept {
    if (this != &other) {
        // The reservation held so far is given up first, or its temporary file would be left
        // without an owner.
        discard();
        dir_ = std::move(other.dir_);
        name_ = std::move(other.name_);
        candidate_ = other.candidate_;
        final_path_ = std::move(other.final_path_);
        part_path_ = std::move(other.part_path_);
        file_ = std::move(other.file_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

ReservedFile::~ReservedFile() { discard(); }

// With "a.txt" present and "a (1).txt.part" held by another reception, the result is "a (2).txt".
// Only the temporary file is claimed; the final name stays open to others until commit().
Result<ReservedFile, FileError> unique_target_path(const fs::path& dir, std::string_view name,
                                                   std::string_view part_suffix, std::shared_ptr<WritePool> pool) {
    std::error_code last_clash = std::make_error_code(std::errc::file_exists);
    for (unsigned candidate = 0; candidate <= process_id_candidate; ++candidate) {
        const std::string final_name = candidate_name(name, candidate);
        fs::path final_path = dir / path_from_utf8(final_name);
        // Merely skips names known to be taken. The last candidate is tried regardless, as there
        // is no further name to move on to, and commit() still refuses to overwrite.
        if (candidate != process_id_candidate && exists_now(final_path)) continue;
        fs::path part_path = dir / path_from_utf8(final_name + std::string(part_suffix));
        auto file = OutputFile::create_new(part_path, pool);
        if (file) {
            return ReservedFile(dir, std::string(name), candidate, std::move(final_path), std::move(part_path),
                                std::move(*file));
        }
        // Another reception holds this temporary name: take the next number.
        if (file.error() != std::errc::file_exists) return std::unexpected(FileError{part_path, file.error()});
        last_clash = file.error();
    }
    return std::unexpected(FileError{dir / path_from_utf8(process_id_name(name)), last_clash});
}

// Call it after a successful flush_to_disk, since the close() below drops blocks that are still
// queued. On failure the temporary file is deleted and the object is spent.
Result<fs::path, std::error_code> ReservedFile::commit() {
    file_.close();
    for (;;) {
        auto moved = rename_no_replace(part_path_, final_path_);
        if (moved) {
            pending_ = false;
            return final_path_;
        }
        // Only a taken name is worth another try, and only while candidates remain; this also
        // bounds the loop.
        if (moved.error() != std::errc::file_exists || candidate_ == process_id_candidate) {
            discard();
            return std::unexpected(moved.error());
        }
        // The name was taken while this file was received: the next free number.
        do {
            // Only the final name moves on; the temporary file keeps the name it was created with.
            // If "a.txt" appeared meanwhile, "a (1).txt" is next, and a name that gets taken after
            // this check brings the loop round again.
            ++candidate_;
            final_path_ = dir_ / path_from_utf8(candidate_name(name_, candidate_));
        } while (candidate_ < process_id_candidate && exists_now(final_path_));
    }
}

void ReservedFile::discard() {
    if (!pending_) return;
    // Cleared before deleting, so the destructor or a second call after commit() failed does
    // nothing.
    pending_ = false;
    // An open file may still be in use on a pool thread, so its last holder deletes it. Once
    // commit() has closed it, the temporary file is removed by path below.
    if (file_.is_open()) {
        file_.close_and_delete();
        return;
    }
    std::error_code ignored;
    fs::remove(part_path_, ignored);
}

}  // namespace qv::session
