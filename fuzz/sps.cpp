// The viewer's reading of a hostile host's access units: the SPS search and
// crop parse, the crop tracker and the visible area it leads to, and the
// picture conversion along the same chain (the crop for the picture's coded
// size, the visible area, the bytes that needs, NV12 to BGRA from a buffer
// of exactly that size). A valid crop lies inside its coded picture, the
// area shown never leaves it, and the conversion reads inside its buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/colour.hpp"
#include "base/sps.hpp"
#include "check.hpp"
#include "decode/decode_geometry.hpp"
#include "encode/mf/nal_framing.hpp"

namespace {

using namespace qv::kernel;

// Pictures above this many pixels are left out: each run converts one.
constexpr std::uint64_t max_picture_pixels = std::uint64_t{1} << 18;

// A picture the decoder gives at the coded size the stream's SPS announced.
void convert_picture(const SpsTracker& tracker) {
    const std::uint32_t width = tracker.crop().coded_width;
    const std::uint32_t height = tracker.crop().coded_height;
    if (std::uint64_t{width} * height > max_picture_pixels) return;
    PixelArea preferred{0, 0, width, height};
    if (const SpsCrop* crop = tracker.crop_for(width, height)) preferred = {crop->x, crop->y, crop->width, crop->height};
    const PixelArea area = visible_area(preferred, width, height);
    qv::fuzz::check(area.width > 0 && std::uint64_t{area.x} + area.width <= width, "area inside the picture's width");
    qv::fuzz::check(area.height > 0 && std::uint64_t{area.y} + area.height <= height,
                    "area inside the picture's height");
    const std::uint64_t needed = nv12_bytes_needed(area, height, width);
    const std::vector<std::uint8_t> picture(needed, 0x80);
    const std::uint8_t* y_plane = picture.data() + std::size_t{area.y} * width + area.x;
    const std::uint8_t* uv_plane = picture.data() + (std::size_t{height} + area.y / 2) * width + (area.x & ~1u);
    std::vector<std::uint8_t> bgra;
    nv12_to_bgra(y_plane, uv_plane, area.width, area.height, width, width, bgra, declared_space(tracker.crop().colour));
    qv::fuzz::check(bgra.size() == std::size_t{area.width} * area.height * 4, "one BGRA pixel per pixel shown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const SpsCrop direct = parse_sps_crop(data, size);
    if (direct.valid) {
        qv::fuzz::check(direct.width > 0 && direct.height > 0, "a valid crop is not empty");
        qv::fuzz::check(std::uint64_t{direct.x} + direct.width <= direct.coded_width, "crop inside the coded width");
        qv::fuzz::check(std::uint64_t{direct.y} + direct.height <= direct.coded_height, "crop inside the coded height");
    }
    SpsTracker tracker;
    tracker.observe(data, size, true);
    if (tracker.known()) {
        const SpsCrop& c = tracker.crop();
        const PixelArea area = visible_area({c.x, c.y, c.width, c.height}, 1920, 1088);
        qv::fuzz::check(std::uint64_t{area.x} + area.width <= 1920, "visible area inside the picture");
        qv::fuzz::check(std::uint64_t{area.y} + area.height <= 1088, "visible area inside the picture");
        convert_picture(tracker);
    }
    std::vector<std::uint8_t> out;
    NalFramer framer;
    if (framer.to_annex_b(data, size, out)) qv::fuzz::check(out.size() <= size + size / 4 + 4, "rewrite stays in size");
    return 0;
}
