/*
 * Writes each line through a freshly opened stream and turns the first failure into a note, with
 * an atomic flag silencing later ones.
 */
#include "base/appended_lines.hpp"

#include <fstream>

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"

namespace qv::kernel {

AppendedLines::AppendedLines(const char* name, std::filesystem::path path) : name_(name), path_(std::move(path)) {}

std::optional<std::string> AppendedLines::append(std::string_view line) {
    std::ofstream file(path_, std::ios::binary | std::ios::app);
    if (file) file << line << "\n";
    // Failures to open, write or flush all show here, because the stream keeps its error state.
    // The exchange lets just one of several concurrent callers return the note.
    if (file.flush() || failure_said_.exchange(true)) return std::nullopt;
    return cli::env_value_note(name_, path_text(path_), "指的文件写不进去", "编码日志只写到标准错误");
}

}  // namespace qv::kernel
