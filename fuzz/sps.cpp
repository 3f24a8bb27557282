// The viewer's reading of a hostile host's access units: the SPS search and
// crop parse, the crop tracker and the visible area it leads to. A valid crop
// lies inside its coded picture, and the area shown never leaves it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "decode/decode_geometry.hpp"
#include "decode/sps.hpp"
#include "encode/mf/nal_framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::kernel;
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
    }
    std::vector<std::uint8_t> out;
    NalFramer framer;
    if (framer.to_annex_b(data, size, out)) qv::fuzz::check(out.size() <= size + size / 4 + 4, "rewrite stays in size");
    return 0;
}
