#pragma once
// Readers that take a path get the fuzz input as a file in a folder of this
// process, removed when the process ends.
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "check.hpp"
#include "qv/core/files.hpp"

namespace qv::fuzz {

class ScratchFolder {
public:
    ScratchFolder() : path_(fs::temp_directory_path() / ("qv-fuzz-" + std::to_string(::getpid()))) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Writes `contents` to `name` inside the folder, replacing what was there.
    fs::path file(std::string_view name, std::string_view contents) const {
        const fs::path target = path_ / path_from_utf8(name);
        check(write_file_replacing(target, contents).has_value(), "scratch file written");
        return target;
    }
    fs::path path(std::string_view name) const { return path_ / path_from_utf8(name); }

private:
    fs::path path_;
};

inline const ScratchFolder& scratch_folder() {
    static const ScratchFolder folder;
    return folder;
}

}  // namespace qv::fuzz
