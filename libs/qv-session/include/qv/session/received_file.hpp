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

#include "qv/core/error.hpp"
#include "qv/core/files.hpp"

namespace qv::session {

class WriteBehind;
struct WriteBehindDeleter {
    void operator()(WriteBehind* behind) const;
};

// A file that grows past `write_behind_after` bytes is written by a thread of
// its own: the bytes handed to `write_all` wait in a queue of at most
// `write_behind_queue` bytes, and every `early_flush_step` bytes the thread
// also flushes the file to disk.
inline constexpr std::uint64_t write_behind_after = std::uint64_t{1} << 20;
inline constexpr std::size_t write_behind_queue = std::size_t{8} << 20;
inline constexpr std::uint64_t early_flush_step = std::uint64_t{16} << 20;

// A file open for writing, closed when released.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates `path`; fails when it exists already.
    static Result<OutputFile, std::error_code> create_new(const fs::path& path);

    // Writes every byte, repeating interrupted writes; a write that writes
    // nothing counts as a failure. Past `write_behind_after` bytes the bytes
    // are queued for the file's own thread instead (waiting while the queue is
    // full), so a receiver on the runtime never waits for the disk, and a
    // failure of that thread is reported by the next call. Flushing while the
    // file grows keeps the final flush of a large file short: its cost grows
    // with the data not yet flushed, and the sender's receipt waits for it.
    Result<void, std::error_code> write_all(std::span<const std::uint8_t> data);
    // Waits for queued bytes to be written, then hands everything to the
    // disk. Fails when any write or flush failed, including one made by the
    // file's thread (which the system may report only once).
    Result<void, std::error_code> flush_to_disk();
    // Writes what is still queued, then closes.
    void close();
    bool is_open() const { return native_ != nullptr; }

    // The platform's open file (a descriptor, or a Windows file handle in its
    // owner type), defined by each platform's implementation.
    struct Native;

private:
    friend class WriteBehind;
    explicit OutputFile(std::unique_ptr<Native> native);
    // The system's calls, one implementation per platform.
    static Result<void, std::error_code> write_native(Native& native, std::span<const std::uint8_t> data);
    static Result<void, std::error_code> flush_native(Native& native);

    std::unique_ptr<Native> native_;
    std::uint64_t written_ = 0;  // bytes accepted by write_all
    // Declared after the file it writes: it is gone first.
    std::unique_ptr<WriteBehind, WriteBehindDeleter> behind_;
};

// Appends one received block to `file`. Refuses, without writing, a block
// that would take `written` past `declared_size` ("数据超过声明的文件大小");
// a failed write gives "写盘失败：{}". `written` grows only on success.
Result<void, std::string> write_chunk(OutputFile& file, std::uint64_t& written, std::span<const std::uint8_t> data,
                                      std::uint64_t declared_size);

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
// writing. The error is the one of creating that file.
Result<ReservedFile, FileError> unique_target_path(const fs::path& dir, std::string_view name,
                                                   std::string_view part_suffix);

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

    // Closes and deletes the temporary file (a failed delete is ignored).
    void discard();

private:
    friend Result<ReservedFile, FileError> unique_target_path(const fs::path&, std::string_view, std::string_view);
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
