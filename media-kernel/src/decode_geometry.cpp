/*
 * Fits a wanted display area into the coded picture and remembers the last valid SPS crop taken
 * from key units.
 */
#include "decode_geometry.hpp"

namespace qv::kernel {

PixelArea visible_area(const PixelArea& preferred, std::uint32_t coded_width, std::uint32_t coded_height) {
    PixelArea area = preferred;
    if (area.x >= coded_width) area.x = 0;
    if (area.y >= coded_height) area.y = 0;
    // The sum is 64-bit so it cannot wrap: x 8 with width 1920 in a coded width of 1920 leaves
    // 1912.
    if (std::uint64_t{area.x} + area.width > coded_width) area.width = coded_width - area.x;
    if (std::uint64_t{area.y} + area.height > coded_height) area.height = coded_height - area.y;
    if (area.width == 0) {
        area.x = 0;
        area.width = coded_width;
    }
    if (area.height == 0) {
        area.y = 0;
        area.height = coded_height;
    }
    return area;
}

bool SpsTracker::observe(const std::uint8_t* data, std::size_t size, bool is_key) {
    if (!is_key) return false;
    const auto nal = first_sps(data, size);
    if (nal.empty()) return false;
    const SpsCrop parsed = parse_sps_crop(nal.data(), nal.size());
    // A failed parse keeps the crop already known.
    if (!parsed.valid || parsed == crop_) return false;
    crop_ = parsed;
    return true;
}

}  // namespace qv::kernel
