#pragma once
// What the decoder shows of each picture: the SPS crop when the stream
// announced one, else the transform's display aperture, always inside the
// coded picture.
#include <cstddef>
#include <cstdint>

#include "sps.hpp"

namespace qv::kernel {

struct PixelArea {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PixelArea&) const = default;
};

// The area to convert: `preferred` (crop or aperture) cut to the coded size;
// a width or height that ends up 0 means the whole coded dimension, and an
// offset at or past the coded size counts as 0.
PixelArea visible_area(const PixelArea& preferred, std::uint32_t coded_width, std::uint32_t coded_height);

// Follows the stream's SPS: the first one of each key access unit is parsed,
// and a new crop replaces the known one whenever it differs, so a stream that
// changes size is not shown through the old crop.
class SpsTracker {
public:
    // True when the known crop changed.
    bool observe(const std::uint8_t* data, std::size_t size, bool is_key);
    bool known() const { return crop_.valid; }
    const SpsCrop& crop() const { return crop_; }

private:
    SpsCrop crop_;
};

}  // namespace qv::kernel
