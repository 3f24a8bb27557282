#include "window/size_label.hpp"

#include <fmt/format.h>

namespace qv::viewer {

std::string size_label(std::uint64_t bytes) {
    constexpr double kib = 1024.0;
    constexpr double mib = 1048576.0;
    constexpr double gib = 1073741824.0;
    const double value = static_cast<double>(bytes);
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1048576) return fmt::format("{:.0f} KB", value / kib);
    if (bytes < 1073741824) return fmt::format("{:.1f} MB", value / mib);
    return fmt::format("{:.1f} GB", value / gib);
}

}  // namespace qv::viewer
