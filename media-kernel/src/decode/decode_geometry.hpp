#pragma once
// What the decoder shows of each picture: the SPS crop announced for the
// picture's coded size, else the transform's display aperture, always inside
// the coded picture, and the drops of pictures whose buffers are too short.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <vector>

#include "base/sps.hpp"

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

// The bytes an NV12 buffer must hold to convert `area` of a picture whose
// luma plane has `coded_height` rows `pitch` bytes apart, the interleaved
// chroma plane following it: up to the chroma row of the area's last line.
std::uint64_t nv12_bytes_needed(const PixelArea& area, std::uint32_t coded_height, std::uint32_t pitch);

// The pictures dropped because the buffer the decoder hands over is shorter
// than the picture needs: each is counted, and only the first is logged (a
// short buffer repeats for every picture). Read from any thread.
class ShortBufferDrops {
public:
    enum class Verdict { convert, drop_and_log, drop };
    // For a picture that needs `needed` bytes of a buffer holding `length`.
    Verdict judge(std::uint64_t needed, std::uint64_t length);
    std::uint64_t dropped() const { return dropped_; }

private:
    std::atomic<std::uint64_t> dropped_{0};
};

// Follows the stream's SPS: the first one of each key access unit is parsed.
// Each coded size keeps the crop announced for it last, so that the pictures
// of an old size that are still inside the decoder when the stream changes
// size keep their own crop instead of the new one.
class SpsTracker {
public:
    // True when the crop announced for its coded size is new or changed.
    bool observe(const std::uint8_t* data, std::size_t size, bool is_key);
    bool known() const { return latest_.valid; }
    const SpsCrop& crop() const { return latest_; }
    // The crop for a picture the decoder gives at `width` x `height`: the
    // last one whose coded picture that size can be (between the crop's
    // extent and its macroblock-aligned size); none when no crop fits.
    const SpsCrop* crop_for(std::uint32_t width, std::uint32_t height) const;

private:
    static constexpr std::size_t kept_sizes = 4;
    std::vector<SpsCrop> crops_;  // one per coded size, the latest last
    SpsCrop latest_;
};

}  // namespace qv::kernel
