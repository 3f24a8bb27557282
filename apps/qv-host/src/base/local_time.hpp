#pragma once
#include <string>

namespace qv::host {

// The local date and time now as "2026-12-14 21:03:09".
std::string local_time_text();

}  // namespace qv::host
