// The viewer's OpenH264 decoding of a hostile host's access units: each unit
// through the hand-over (its SPS read on the way), OpenH264 and the picture's
// conversion to BGRA, in the order the host sends them. Every picture handed
// on has pixels and whole rows, all of them readable.
//
// The input is a run of units, each a 16-bit little-endian length whose top
// bit marks a key frame, then that many bytes (cut short at the input's end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "check.hpp"
#include "decode/openh264_decoder.hpp"

namespace {

using namespace qv::kernel;

void on_picture(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                std::int64_t, std::int64_t, void*) {
    qv::fuzz::check(bgra != nullptr && width > 0 && height > 0, "a picture with pixels");
    qv::fuzz::check(stride == width * 4, "rows of whole pixels");
    // Touch the first and the last pixel: the sanitizer sees a short buffer.
    volatile std::uint8_t sum = bgra[0];
    sum = static_cast<std::uint8_t>(sum + bgra[static_cast<std::size_t>(stride) * height - 1]);
}

const OpenH264Module& library() {
    static const auto loaded = OpenH264Module::load();
    qv::fuzz::check(loaded.has_value(), "the system's OpenH264 library loads");
    return *loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DecoderFeed feed;
    std::string reason;
    const auto pictures = OpenH264Pictures::open(library(), feed, on_picture, nullptr, reason);
    qv::fuzz::check(pictures != nullptr, "a decoder instance");
    std::uint64_t timestamp = 0;
    DecoderFeed::Unit unit;
    while (size >= 2) {
        const unsigned header = data[0] | data[1] << 8;
        const std::size_t length = std::min<std::size_t>(header & 0x7fff, size - 2);
        const bool key = (header & 0x8000) != 0;
        data += 2;
        size -= 2;
        if (length > 0) {
            feed.put(data, length, key, ++timestamp);
            qv::fuzz::check(feed.take(unit), "the unit just handed over");
            pictures->decode(unit);
        }
        data += length;
        size -= length;
    }
    return 0;
}
