#pragma once
// Writing a received file: it is written under a temporary ".part" name and
// appears under its final name only when complete. The names are reserved
// when the reception starts, so two receptions of the same name at the same
// time never share a temporary file or overwrite each other's result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "qv/core/error.hpp"
#include "qv/core/files.hpp"
#include "qv/session/write_pool.hpp"

namespace qv::session {

// A file open for writing whose disk work a WritePool does: the bytes handed
// to `write_all` wait in the pool's queue until one of its threads writes
// them, so a receiver on the runtime never waits for the disk.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates `path`, written through `pool`; fails when it exists already.
    static Result<OutputFile, std::error_code> create_new(const fs::path& path, std::shared_ptr<WritePool> pool);

    // Queues a copy of `data`, first waiting, without holding a thread, until
    // the pool has room for it. A failed write of earlier bytes is reported
    // by the next call; a cancelled wait gives operation_canceled.
    asio::awaitable<Result<void, std::error_code>> write_all(std::span<const std::uint8_t> data);
    // Waits, without holding a thread, until every queued byte is written
    // and the file is handed to the disk. Fails when any write or flush
    // failed.
    asio::awaitable<Result<void, std::error_code>> flush_to_disk();
    // Closes the file; bytes still queued are dropped (flush first to keep
    // them). When a pool thread is writing to the file just then, the file
    // closes as soon as that write is done; never waits.
    void close();
    // Closes the file as `close` does, and deletes it once it is closed.
    void close_and_delete();
    bool is_open() const { return writes_ != nullptr; }

private:
    OutputFile(std::shared_ptr<WritePool> pool, std::shared_ptr<FileWrites> writes)
        : pool_(std::move(pool)), writes_(std::move(writes)) {}

    std::shared_ptr<WritePool> pool_;
    std::shared_ptr<FileWrites> writes_;
};

// Appends one received block to `file`. Refuses, without writing, a block
// that would take `written` past `declared_size` ("数据超过声明的文件大小");
// a failed write gives "写盘失败：{}". `written` grows only on success. The
// caller keeps `file`, `written` and `data` until the result is in.
asio::awaitable<Result<void, std::string>> write_chunk(OutputFile& file, std::uint64_t& written,
                                                       std::span<const std::uint8_t> data, std::uint64_t declared_size);

// Temporary-name endings: "{final name}.part" for single files,
// "{final name}.{process id}.part" for batch files.
std::string single_part_suffix();
std::string batch_part_suffix();

class ReservedFile;

// Reserves a file called `name` in `dir`: the final path is `dir`/`name`
// when nothing is there, else the first of "stem (1).ext" ... "stem (999).ext"
// that is free, else "stem-<process id>.ext". A candidate whose temporary
// file (final name + `part_suffix`) exists belongs to another reception and
// is skipped. The temporary file is created exclusively and open for
// writing through `pool`. The error is the one of creating that file.
Result<ReservedFile, FileError> unique_target_path(const fs::path& dir, std::string_view name,
                                                   std::string_view part_suffix, std::shared_ptr<WritePool> pool);

// A received file from the moment its name is chosen until it is complete.
class ReservedFile {
public:
    ReservedFile(ReservedFile&& other) noexcept;
    ReservedFile& operator=(ReservedFile&&) noexcept;
    ReservedFile(const ReservedFile&) = delete;
    ReservedFile& operator=(const ReservedFile&) = delete;
    // Deletes the temporary file unless it was committed.
    ~ReservedFile();

    OutputFile& file() { return file_; }
    const fs::path& final_path() const { return final_path_; }
    const fs::path& part_path() const { return part_path_; }

    // Closes the file (callers flush it to disk first) and moves it to its
    // final name without replacing anything; when another file took that name
    // meanwhile, the next free number is used. Returns the path the file now
    // has. On failure the temporary file is deleted.
    Result<fs::path, std::error_code> commit();

    // Closes and deletes the temporary file (a failed delete is ignored);
    // when a pool thread still writes to it, once that write is done.
    void discard();

private:
    friend Result<ReservedFile, FileError> unique_target_path(const fs::path&, std::string_view, std::string_view,
                                                              std::shared_ptr<WritePool>);
    ReservedFile(fs::path dir, std::string name, unsigned candidate, fs::path final_path, fs::path part_path,
                 OutputFile file);

    fs::path dir_;
    std::string name_;
    unsigned candidate_ = 0;  // 0 the name itself, 1-999 numbered, 1000 the process-id name
    fs::path final_path_;
    fs::path part_path_;
    OutputFile file_;
    bool pending_ = false;
};

// Moves `from` to `to` unless `to` exists; a clash fails with
// std::errc::file_exists.
Result<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to);

// The current process id in decimal.
std::string process_id_text();

}  // namespace qv::session
