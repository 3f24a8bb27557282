#pragma once
// What a quality plan asks of the encoder on a given screen: the picture
// size, the bitrate cap and the floor of the bitrate adaptation.
#include <cstdint>

namespace qv::host {

struct PlanCaps {
    bool resized = false;
    std::uint32_t target_width = 0;  // the screen size when not resized
    std::uint32_t target_height = 0;
    std::uint32_t cap_kbps = 0;
    std::uint32_t floor_kbps = 0;
    std::uint32_t picture_pixels = 1;
};

PlanCaps plan_caps(std::uint32_t plan, std::uint32_t screen_width, std::uint32_t screen_height,
                   std::uint32_t base_kbps);

}  // namespace qv::host
