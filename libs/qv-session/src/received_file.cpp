#include "qv/session/received_file.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "qv/core/bytes.hpp"
#include "qv/session/clipfile.hpp"

namespace qv::session {

// The thread that writes one file's queued bytes and flushes it every
// `early_flush_step` bytes. After the first failure it writes nothing more;
// the failure is kept for the file's next call.
class WriteBehind {
public:
    explicit WriteBehind(OutputFile::Native& native) : thread_([this, &native] { run(native); }) {}
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind() { stop(); }

    // Queues a copy of `data`, waiting while the queue is full.
    Result<void, std::error_code> push(std::span<const std::uint8_t> data) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return failure_ || queued_ == 0 || queued_ + data.size() <= write_behind_queue; });
        if (failure_) return std::unexpected(failure_);
        blocks_.emplace_back(data.begin(), data.end());
        queued_ += data.size();
        work_.notify_one();
        return {};
    }

    // Waits until everything queued is written; the first failure, if any.
    std::error_code drain() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return failure_ || (blocks_.empty() && !busy_); });
        return failure_;
    }

    // Writes what is queued, ends the thread; the first failure, if any.
    std::error_code stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        if (thread_.joinable()) thread_.join();
        return failure_;
    }

private:
    void run(OutputFile::Native& native) {
        std::uint64_t unflushed = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !blocks_.empty() || stopping_; });
            if (blocks_.empty() || failure_) return;
            Bytes block = std::move(blocks_.front());
            blocks_.pop_front();
            busy_ = true;
            lock.unlock();
            auto wrote = OutputFile::write_native(native, block);
            unflushed += block.size();
            Result<void, std::error_code> flushed;
            if (wrote && unflushed >= early_flush_step) {
                flushed = OutputFile::flush_native(native);
                unflushed = 0;
            }
            lock.lock();
            busy_ = false;
            queued_ -= block.size();
            if (!wrote) failure_ = wrote.error();
            if (wrote && !flushed) failure_ = flushed.error();
            if (failure_) blocks_.clear();
            room_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;  // blocks queued, or stopping
    std::condition_variable room_;  // a block written
    std::deque<Bytes> blocks_;
    std::size_t queued_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::error_code failure_;
    std::thread thread_;  // last: it starts once everything it uses exists
};

void WriteBehindDeleter::operator()(WriteBehind* behind) const { delete behind; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        close();
        native_.swap(other.native_);
        written_ = other.written_;
        behind_.swap(other.behind_);
    }
    return *this;
}

Result<void, std::error_code> OutputFile::write_all(std::span<const std::uint8_t> data) {
    if (!native_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (!behind_ && written_ >= write_behind_after) behind_.reset(new WriteBehind(*native_));
    auto wrote = behind_ ? behind_->push(data) : write_native(*native_, data);
    if (!wrote) return wrote;
    written_ += data.size();
    return {};
}

Result<void, std::error_code> OutputFile::flush_to_disk() {
    if (!native_) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (behind_) {
        if (const std::error_code failed = behind_->drain()) return std::unexpected(failed);
    }
    return flush_native(*native_);
}

Result<void, std::string> write_chunk(OutputFile& file, std::uint64_t& written, std::span<const std::uint8_t> data,
                                      std::uint64_t declared_size) {
    const std::uint64_t after = written + data.size() < written ? UINT64_MAX : written + data.size();
    if (after > declared_size) return std::unexpected(std::string("数据超过声明的文件大小"));
    if (auto wrote = file.write_all(data); !wrote) {
        return std::unexpected(fmt::format("写盘失败：{}", os_error_text(wrote.error())));
    }
    written = after;
    return {};
}

namespace {

constexpr unsigned process_id_candidate = max_numbered_name + 1;

std::string candidate_name(std::string_view name, unsigned candidate) {
    if (candidate == 0) return std::string(name);
    if (candidate == process_id_candidate) return process_id_name(name);
    return numbered_name(name, candidate);
}

}  // namespace

std::string single_part_suffix() { return ".part"; }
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

Result<ReservedFile, FileError> unique_target_path(const fs::path& dir, std::string_view name,
                                                   std::string_view part_suffix) {
    std::error_code last_clash = std::make_error_code(std::errc::file_exists);
    for (unsigned candidate = 0; candidate <= process_id_candidate; ++candidate) {
        const std::string final_name = candidate_name(name, candidate);
        fs::path final_path = dir / path_from_utf8(final_name);
        if (candidate != process_id_candidate && exists_now(final_path)) continue;
        fs::path part_path = dir / path_from_utf8(final_name + std::string(part_suffix));
        auto file = OutputFile::create_new(part_path);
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

Result<fs::path, std::error_code> ReservedFile::commit() {
    file_.close();
    for (;;) {
        auto moved = rename_no_replace(part_path_, final_path_);
        if (moved) {
            pending_ = false;
            return final_path_;
        }
        if (moved.error() != std::errc::file_exists || candidate_ == process_id_candidate) {
            discard();
            return std::unexpected(moved.error());
        }
        // The name was taken while this file was received: the next free number.
        do {
            ++candidate_;
            final_path_ = dir_ / path_from_utf8(candidate_name(name_, candidate_));
        } while (candidate_ < process_id_candidate && exists_now(final_path_));
    }
}

void ReservedFile::discard() {
    if (!pending_) return;
    pending_ = false;
    file_.close();
    std::error_code ignored;
    fs::remove(part_path_, ignored);
}

}  // namespace qv::session
