/*
 * Turns a plan, a screen size and a base bitrate into encoder limits, in the order size, cap,
 * floor and pixel count, each using the ones before.
 */
#include "media/plan_caps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::host {

namespace {

constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturate(std::uint64_t value) { return static_cast<std::uint32_t>(std::min(value, u32_max)); }

}  // namespace

PlanCaps plan_caps(std::uint32_t plan, std::uint32_t width, std::uint32_t height, std::uint32_t base) {
    // An unknown plan is treated as plan 0.
    if (plan > 3) plan = 0;
    PlanCaps caps;
    caps.target_width = width;
    caps.target_height = height;
    // Scales to 720 lines, keeping the proportions and rounding the width down to an even number:
    // 1920x1080 becomes 1280x720. Widths below 18 become 16.
    if (width != 0 && plan == 1 && height > 720) {
        std::uint32_t target = static_cast<std::uint32_t>(std::uint64_t{width} * 720 / height) & ~1u;
        if (target < 18) target = 16;
        caps.resized = true;
        caps.target_width = target;
        caps.target_height = 720;
    }
    if (plan == 1 || plan == 2 || caps.resized) {
        double share = 1.0;
        if (caps.resized) {
            const double target_area = double(std::max(caps.target_width, 1u)) * std::max(caps.target_height, 1u);
            share = target_area / (double(std::max(width, 1u)) * std::max(height, 1u));
        }
        share = std::clamp(share, 0.05, 1.0);
        // For that example and a base of 6000, the share is 0.444 and the wanted rate 1600, which
        // lies between the bounds 1000 and 3600. Plan 2 keeps the full size and gets 3600.
        const double wanted = std::round(share * base * 0.6);
        const std::uint64_t limited = static_cast<std::uint64_t>(std::clamp(wanted, 0.0, double(u32_max)));
        const std::uint64_t low = std::min<std::uint64_t>(std::max<std::uint64_t>(base / 2, 300), 1000);
        const std::uint64_t high = std::max<std::uint64_t>(low, static_cast<std::uint64_t>(base * 0.6));
        caps.cap_kbps = static_cast<std::uint32_t>(std::clamp(limited, low, high));
    } else {
        caps.cap_kbps = base;
    }
    std::uint64_t floor = caps.resized ? std::max<std::uint64_t>(caps.cap_kbps / 8, 500)
                                       : std::max<std::uint64_t>(caps.cap_kbps / 4, 1200);
    // Keeps the floor at or below the cap, but never under 100, so a cap below 100 ends up beneath
    // its floor. The example gets 500.
    floor = std::max<std::uint64_t>(std::min<std::uint64_t>(floor, caps.cap_kbps), 100);
    caps.floor_kbps = static_cast<std::uint32_t>(floor);
    const std::uint64_t pixels = std::uint64_t{caps.target_width} * caps.target_height;
    caps.picture_pixels = pixels == 0 ? 1 : saturate(pixels);
    return caps;
}

}  // namespace qv::host
