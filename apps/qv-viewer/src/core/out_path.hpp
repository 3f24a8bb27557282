#pragma once
// The --out file, which receives the video stream as it arrives: checked at
// start, before anything connects, so that a path that can never be written
// is refused before the user has typed a password.
#include <optional>
#include <string>

#include "qv/core/error.hpp"

namespace qv::viewer {

// A folder, a file in a folder that does not exist, or an existing file that
// cannot be written (read-only, held by another program) is refused. An
// existing file is written over by the session: the note to say so.
Result<std::optional<std::string>> check_out_path(const std::string& path);

}  // namespace qv::viewer
