/*
 * Converts encoder outputs to Annex-B, remembering in the framer how the transform frames its
 * units. The first output that passes either framing test settles the matter, and until then each
 * output is tested afresh. Detection uses a strict parse that must consume every byte, while
 * conversion is lenient and keeps the whole units before the first bad length.
 */
#include "encode/mf/nal_framing.hpp"

namespace qv::kernel {
namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool begins_with_start_code(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return false;
    return (data[0] == 0 && data[1] == 0 && data[2] == 1) ||
           (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
}

}  // namespace

bool parses_as_length_prefixed(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return false;
    std::uint64_t position = 0;  // 64 bits: a length near 4 GiB must not wrap the sum
    // The check below keeps position at or under size, so this unsigned subtraction cannot wrap.
    while (size - position >= 4) {
        const std::uint64_t length = read_be32(data + position);
        if (length == 0 || position + 4 + length > size) return false;
        position += 4 + length;
    }
    // One to three leftover bytes fail the parse: 00 00 00 02 65 88 passes with position 6, but
    // one more byte makes it false.
    return position == size;
}

std::size_t append_length_prefixed_as_annex_b(const std::uint8_t* data, std::size_t size,
                                              std::vector<std::uint8_t>& out) {
    static constexpr std::uint8_t start_code[] = {0, 0, 0, 1};
    std::size_t units = 0;
    std::uint64_t position = 0;
    while (size >= 4 && size - position >= 4) {
        const std::uint64_t length = read_be32(data + position);
        // Stopping here keeps the units already appended, so a truncated tail costs only itself.
        if (length == 0 || position + 4 + length > size) break;
        out.insert(out.end(), start_code, start_code + 4);
        out.insert(out.end(), data + position + 4, data + position + 4 + length);
        position += 4 + length;
        ++units;
    }
    return units;
}

bool NalFramer::to_annex_b(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
    out.clear();
    if (data == nullptr || size == 0) return false;
    if (framing_ == NalFraming::unknown) {
        if (parses_as_length_prefixed(data, size)) {
            framing_ = NalFraming::length_prefixed;
        } else if (begins_with_start_code(data, size)) {
            framing_ = NalFraming::annex_b;
        }
    }
    switch (framing_) {
    // Once settled, outputs pass through unchanged and are not tested for a start code again.
    case NalFraming::annex_b: out.assign(data, data + size); return true;
    case NalFraming::length_prefixed: return append_length_prefixed_as_annex_b(data, size, out) > 0;
    case NalFraming::unknown:
        // Neither a clean length-prefixed output nor a start code: keep
        // whole units if there are any, and decide on a later output.
        return append_length_prefixed_as_annex_b(data, size, out) > 0;
    }
    return false;
}

}  // namespace qv::kernel
