#include "qv/session/received_file.hpp"

#include <fmt/format.h>

#include "qv/session/clipfile.hpp"

namespace qv::session {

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

ReservedFile::ReservedFile(fs::path dir, std::string name, unsigned candidate, fs::path final_path,
                           fs::path part_path, OutputFile file)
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
