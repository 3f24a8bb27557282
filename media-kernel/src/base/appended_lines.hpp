#pragma once
// A file that log lines are appended to, opened and closed for every line so
// that it can be read or moved meanwhile (the file QV_ENC_LOG names).
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::kernel {

class AppendedLines {
public:
    // `name`: the variable that named the file, for the note.
    AppendedLines(const char* name, std::filesystem::path path);

    // Appends `line` and a line end. The first time a line cannot be
    // appended, returns the note that says so, once per file.
    std::optional<std::string> append(std::string_view line);

private:
    const char* name_;
    std::filesystem::path path_;
    std::atomic<bool> failure_said_ = false;
};

}  // namespace qv::kernel
