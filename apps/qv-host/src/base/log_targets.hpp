#pragma once
// The targets the host's own log lines are filed under.
#include <string_view>

namespace qv::host::log_targets {

inline constexpr std::string_view host = "qv_host";
inline constexpr std::string_view session = "qv_host::session";
inline constexpr std::string_view video = "qv_host::video";
inline constexpr std::string_view channels = "qv_host::channels";

}  // namespace qv::host::log_targets
