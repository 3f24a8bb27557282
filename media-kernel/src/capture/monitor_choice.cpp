#include "capture/monitor_choice.hpp"

namespace qv::kernel {

std::optional<std::size_t> chosen_monitor(std::size_t monitor_count, std::int32_t monitor_index,
                                          std::optional<std::size_t> primary) {
    if (monitor_index >= 0 && static_cast<std::size_t>(monitor_index) < monitor_count) {
        return static_cast<std::size_t>(monitor_index);
    }
    if (primary && *primary < monitor_count) return primary;
    return std::nullopt;
}

std::optional<std::size_t> whole_desktop_monitor(std::span<const ScreenRect> monitors, std::int32_t monitor_index,
                                                 std::optional<std::size_t> primary, const ScreenRect& virtual_screen) {
    const std::optional<std::size_t> chosen = chosen_monitor(monitors.size(), monitor_index, primary);
    if (!chosen || monitors[*chosen] != virtual_screen) return std::nullopt;
    return chosen;
}

}  // namespace qv::kernel
