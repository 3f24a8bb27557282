/*
 * Decides which part of a decoded picture is shown and whether its buffer is long enough to
 * convert. SpsTracker remembers the crops of recent coded sizes, and visible_area cuts the chosen
 * rectangle to the coded picture. nv12_bytes_needed gives the length that ShortBufferDrops::judge
 * compares with the real one. The tracker takes no lock, so its callers must provide one.
 */
#include "decode/decode_geometry.hpp"

#include <algorithm>

namespace qv::kernel {

PixelArea visible_area(const PixelArea& preferred, std::uint32_t coded_width, std::uint32_t coded_height) {
    PixelArea area = preferred;
    if (area.x >= coded_width) area.x = 0;
    if (area.y >= coded_height) area.y = 0;
    // Added in 64 bits, since a 32-bit sum could wrap and pass as small.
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

std::uint64_t nv12_bytes_needed(const PixelArea& area, std::uint32_t coded_height, std::uint32_t pitch) {
    // A 1080 line area at y 0 in 1088 coded rows needs 1088 + 540 = 1628 rows, or 3,334,144 bytes
    // at pitch 2048.
    const std::uint64_t rows = std::uint64_t{coded_height} + (std::uint64_t{area.y} + area.height + 1) / 2;
    return rows * pitch;
}

ShortBufferDrops::Verdict ShortBufferDrops::judge(std::uint64_t needed, std::uint64_t length) {
    if (needed <= length) return Verdict::convert;
    return dropped_++ == 0 ? Verdict::drop_and_log : Verdict::drop;
}

bool SpsTracker::observe(const std::uint8_t* data, std::size_t size, bool is_key) {
    if (!is_key) return false;
    const auto nal = first_sps(data, size);
    if (nal.empty()) return false;
    const SpsCrop parsed = parse_sps_crop(nal.data(), nal.size());
    if (!parsed.valid) return false;
    latest_ = parsed;
    const auto same_size = std::ranges::find_if(crops_, [&](const SpsCrop& c) {
        return c.coded_width == parsed.coded_width && c.coded_height == parsed.coded_height;
    });
    if (same_size != crops_.end()) {
        const bool changed = !(*same_size == parsed);
        // Moved to the end even when unchanged, so that a full list drops the size announced
        // longest ago.
        crops_.erase(same_size);
        crops_.push_back(parsed);
        return changed;
    }
    if (crops_.size() == kept_sizes) crops_.erase(crops_.begin());
    crops_.push_back(parsed);
    return true;
}

const SpsCrop* SpsTracker::crop_for(std::uint32_t width, std::uint32_t height) const {
    for (auto c = crops_.rbegin(); c != crops_.rend(); ++c) {
        // A crop 1080 high at y 0 in 1088 coded rows fits heights from 1080 to 1088.
        const bool fits_width = std::uint64_t{c->x} + c->width <= width && width <= c->coded_width;
        const bool fits_height = std::uint64_t{c->y} + c->height <= height && height <= c->coded_height;
        if (fits_width && fits_height) return &*c;
    }
    return nullptr;
}

}  // namespace qv::kernel
