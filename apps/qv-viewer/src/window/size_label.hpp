#pragma once
// A byte count as the viewer's notices and banner show it.
#include <cstdint>
#include <string>

namespace qv::viewer {

// "{} B" below 1 KiB, then "{:.0} KB", "{:.1} MB", "{:.1} GB" (binary units).
std::string size_label(std::uint64_t bytes);

}  // namespace qv::viewer
