#pragma once
#include <filesystem>
#include <optional>

namespace qv::winui {

// Windows only. The full path of this program's executable, or nothing when
// the system cannot tell it.
std::optional<std::filesystem::path> own_program_path();

}  // namespace qv::winui
