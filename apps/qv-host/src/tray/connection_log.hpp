#pragma once
// connections.log: the host's plain diary for the local user (starts, code
// changes, controllers coming and going), apart from the diagnostic log.
#include <optional>
#include <string>
#include <string_view>

#include "qv/core/files.hpp"

namespace qv::host {

// <folder of the default auth.json>/log/connections.log (the temporary
// folder when that path has no folder).
fs::path connection_log_path_for(const fs::path& default_credential_path);

// Sets where appends go; the first call wins. Until then appends do nothing.
void set_connection_log_path(fs::path path);
std::optional<fs::path> connection_log_path();

// "<local time>  <text>\n", appended with one write so that lines of
// different threads never mix. Failures are ignored.
void append_connection_log(std::string_view text);
void append_connection_log_to(const fs::path& path, std::string_view time_text, std::string_view text);

// The last `count` lines in file order joined by "\n"; CR before LF dropped.
std::string last_log_lines(std::string_view text, std::size_t count);

// What the viewer box shows when the shell cannot open the file.
std::string connection_log_box_text(const fs::path& path);

}  // namespace qv::host
