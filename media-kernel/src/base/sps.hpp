#pragma once
// Reading an H.264 sequence parameter set far enough to learn the visible
// picture from its frame-cropping fields (ITU-T H.264, 7.3.2.1.1), so that a
// 1080-line stream coded as 1088 lines shows exactly 1080, and on into its
// VUI for the colours it declares. The viewer reads a peer's SPS and the host
// its encoder's: every count is bounded and every sum done in 64 bits.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/colour.hpp"

namespace qv::kernel {

// The video signal type of the SPS's video usability information (Annex E).
struct SpsColour {
    bool signal_type = false;    // video_signal_type_present_flag: the range is declared
    bool full_range = false;     // video_full_range_flag
    bool described = false;      // colour_description_present_flag
    std::uint8_t primaries = 2;  // colour_primaries (2: unspecified)
    std::uint8_t transfer = 2;   // transfer_characteristics
    std::uint8_t matrix = 2;     // matrix_coefficients (1: BT.709; 5, 6: BT.601)
    bool operator==(const SpsColour&) const = default;
};

struct SpsCrop {
    bool valid = false;
    std::uint32_t width = 0;  // visible size and position, in decoded pixels
    std::uint32_t height = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t coded_width = 0;  // macroblock-aligned size the crop lies in
    std::uint32_t coded_height = 0;
    // Left at its defaults when the SPS has no VUI or its VUI is cut short.
    SpsColour colour;
    bool operator==(const SpsCrop&) const = default;
};

// Bytes with every 00 00 03 turned into 00 00.
std::vector<std::uint8_t> strip_emulation_prevention(const std::uint8_t* data, std::size_t size);

// Most significant bit first; reading past the end marks the reader failed
// and yields 0 from then on.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint32_t bits(unsigned count);  // count <= 32
    bool flag() { return bits(1) != 0; }
    // Exp-Golomb ue(v); more than 31 leading zeros fail the reader.
    std::uint32_t ue();
    // se(v): k odd -> (k + 1) / 2, even -> -k / 2.
    std::int64_t se();
    bool failed() const { return failed_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;  // in bits
    bool failed_ = false;
};

// The matrix and range a stream declares in its SPS; BT.601 limited range
// where it declares nothing (what the kernel's encoders write).
YuvSpace declared_space(const SpsColour& colour);

// One NAL unit starting at its header byte; fewer than 8 bytes is invalid.
// Reads on into the VUI for the stream's colour description.
SpsCrop parse_sps_crop(const std::uint8_t* nal, std::size_t size);

// The first sequence parameter set of an Annex-B access unit: from its header
// byte up to the next start code or the end; empty when there is none.
std::span<const std::uint8_t> first_sps(const std::uint8_t* data, std::size_t size);

}  // namespace qv::kernel
