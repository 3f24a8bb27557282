#pragma once
// Progress lines of the connectivity code go to standard output as whole
// lines (never to the log); a failed write is ignored.
#include <string_view>

namespace qv::net {

void print_progress_line(std::string_view line);

}  // namespace qv::net
