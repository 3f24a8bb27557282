#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::winui {

// Windows only. The full path of this program's executable, or nothing when
// the system cannot tell it.
std::optional<std::filesystem::path> own_program_path();

// Windows only. This process's arguments in UTF-8 as the system splits its
// command line, the program path first; empty when the system cannot split it.
std::vector<std::string> program_arguments();

}  // namespace qv::winui
