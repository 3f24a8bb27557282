#pragma once
// Which monitor Windows.Graphics.Capture is to capture: the one at the
// configured position in the system's enumeration, else the primary one; and
// whether that monitor alone makes up the whole virtual desktop, the only
// layout this capture path serves (every other layout is copied with GDI).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv::kernel {

struct ScreenRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const ScreenRect&) const = default;
};

// Position in `monitors` (enumeration order) of the monitor to capture:
// `monitor_index` when there is a monitor there, otherwise `primary` (an index
// beyond the last monitor or a negative one). Nothing when neither exists.
std::optional<std::size_t> chosen_monitor(std::size_t monitor_count, std::int32_t monitor_index,
                                          std::optional<std::size_t> primary);

// The monitor to capture with Windows.Graphics.Capture, or nothing when the
// chosen monitor is not the whole virtual desktop (or none was found).
std::optional<std::size_t> whole_desktop_monitor(std::span<const ScreenRect> monitors, std::int32_t monitor_index,
                                                 std::optional<std::size_t> primary, const ScreenRect& virtual_screen);

}  // namespace qv::kernel
