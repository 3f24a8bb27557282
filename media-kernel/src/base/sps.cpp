#include "base/sps.hpp"

#include <limits>

namespace qv::kernel {
namespace {

constexpr unsigned sps_nal_type = 7;
// The standard allows at most 255 entries; more is a hostile or broken SPS.
constexpr std::uint32_t max_ref_frames_in_poc_cycle = 255;
constexpr std::uint32_t extended_sar = 255;

bool has_chroma_format_fields(std::uint32_t profile_idc) {
    switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
    }
}

void skip_scaling_list(BitReader& reader, int size) {
    std::int64_t last_scale = 8;
    std::int64_t next_scale = 8;
    for (int j = 0; j < size && !reader.failed(); ++j) {
        if (next_scale != 0) {
            const std::int64_t delta = reader.se();
            next_scale = ((last_scale + delta) % 256 + 256) % 256;
        }
        if (next_scale != 0) last_scale = next_scale;
    }
}

// The VUI up to its video signal type; the defaults when it is cut short
// (the crop before it still holds).
SpsColour read_vui_colour(BitReader& r) {
    if (r.flag()) {  // aspect_ratio_info_present_flag
        if (r.bits(8) == extended_sar) {
            r.bits(16);  // sar_width
            r.bits(16);  // sar_height
        }
    }
    if (r.flag()) r.flag();  // overscan_info_present_flag, overscan_appropriate_flag
    SpsColour colour;
    if (r.flag()) {  // video_signal_type_present_flag
        colour.signal_type = true;
        r.bits(3);  // video_format
        colour.full_range = r.flag();
        if (r.flag()) {
            colour.described = true;
            colour.primaries = static_cast<std::uint8_t>(r.bits(8));
            colour.transfer = static_cast<std::uint8_t>(r.bits(8));
            colour.matrix = static_cast<std::uint8_t>(r.bits(8));
        }
    }
    return r.failed() ? SpsColour{} : colour;
}

// Start code at `i`: its length (3 or 4), else 0.
std::size_t start_code_at(const std::uint8_t* data, std::size_t size, std::size_t i) {
    if (i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return 3;
    if (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) return 4;
    return 0;
}

}  // namespace

std::vector<std::uint8_t> strip_emulation_prevention(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> out;
    out.reserve(size);
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = data[i] == 0 ? zeros + 1 : 0;
        out.push_back(data[i]);
    }
    return out;
}

std::uint32_t BitReader::bits(unsigned count) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (failed_ || position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const std::uint8_t byte = bytes_[position_ / 8];
        value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1u);
        ++position_;
    }
    return value;
}

std::uint32_t BitReader::ue() {
    unsigned zeros = 0;
    while (!failed_ && bits(1) == 0) {
        if (failed_) return 0;
        if (++zeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    if (failed_) return 0;
    const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
    if (failed_ || value > std::numeric_limits<std::uint32_t>::max()) {
        failed_ = true;
        return 0;
    }
    return static_cast<std::uint32_t>(value);
}

std::int64_t BitReader::se() {
    const std::int64_t k = ue();
    return (k % 2 == 1) ? (k + 1) / 2 : -(k / 2);
}

SpsCrop parse_sps_crop(const std::uint8_t* nal, std::size_t size) {
    if (nal == nullptr || size < 8) return {};
    const std::vector<std::uint8_t> rbsp = strip_emulation_prevention(nal + 1, size - 1);
    BitReader r(rbsp);

    const std::uint32_t profile_idc = r.bits(8);
    r.bits(8);  // constraint flags and reserved bits
    r.bits(8);  // level_idc
    r.ue();     // seq_parameter_set_id
    std::uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    if (has_chroma_format_fields(profile_idc)) {
        chroma_format_idc = r.ue();
        if (chroma_format_idc > 3) return {};
        if (chroma_format_idc == 3) separate_colour_plane = r.flag();
        r.ue();          // bit_depth_luma_minus8
        r.ue();          // bit_depth_chroma_minus8
        r.flag();        // qpprime_y_zero_transform_bypass_flag
        if (r.flag()) {  // seq_scaling_matrix_present_flag
            const int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed(); ++i) {
                if (r.flag()) skip_scaling_list(r, i < 6 ? 16 : 64);
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (poc_type == 1) {
        r.flag();  // delta_pic_order_always_zero_flag
        r.se();    // offset_for_non_ref_pic
        r.se();    // offset_for_top_to_bottom_field
        const std::uint32_t cycle = r.ue();
        if (cycle > max_ref_frames_in_poc_cycle) return {};
        for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
    }
    r.ue();    // max_num_ref_frames
    r.flag();  // gaps_in_frame_num_value_allowed_flag
    const std::uint64_t width_in_mbs = std::uint64_t{r.ue()} + 1;
    const std::uint64_t height_in_map_units = std::uint64_t{r.ue()} + 1;
    const bool frame_mbs_only = r.flag();
    if (!frame_mbs_only) r.flag();  // mb_adaptive_frame_field_flag
    r.flag();                       // direct_8x8_inference_flag
    std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.flag()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    if (r.failed()) return {};
    const SpsColour colour = r.flag() ? read_vui_colour(r) : SpsColour{};

    const bool subsampled = (chroma_format_idc == 1 || chroma_format_idc == 2) && !separate_colour_plane;
    const std::uint64_t crop_unit_x = subsampled ? 2 : 1;
    const std::uint64_t frame_factor = frame_mbs_only ? 1 : 2;
    const std::uint64_t crop_unit_y = ((chroma_format_idc == 1 && !separate_colour_plane) ? 2 : 1) * frame_factor;
    const std::uint64_t coded_width = width_in_mbs * 16;
    const std::uint64_t coded_height = frame_factor * height_in_map_units * 16;
    const std::uint64_t crop_x = crop_unit_x * (left + right);
    const std::uint64_t crop_y = crop_unit_y * (top + bottom);
    // A crop that swallows the whole picture (or more) is refused, not wrapped.
    constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
    if (coded_width > u32_max || coded_height > u32_max || crop_x >= coded_width || crop_y >= coded_height) return {};

    SpsCrop crop;
    crop.valid = true;
    crop.width = static_cast<std::uint32_t>(coded_width - crop_x);
    crop.height = static_cast<std::uint32_t>(coded_height - crop_y);
    crop.x = static_cast<std::uint32_t>(crop_unit_x * left);
    crop.y = static_cast<std::uint32_t>(crop_unit_y * top);
    crop.coded_width = static_cast<std::uint32_t>(coded_width);
    crop.coded_height = static_cast<std::uint32_t>(coded_height);
    crop.colour = colour;
    return crop;
}

YuvSpace declared_space(const SpsColour& colour) {
    YuvSpace space;
    space.bt709 = colour.described && colour.matrix == 1;
    space.full_range = colour.signal_type && colour.full_range;
    return space;
}

std::span<const std::uint8_t> first_sps(const std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return {};
    for (std::size_t i = 0; i < size;) {
        const std::size_t code = start_code_at(data, size, i);
        if (code == 0) {
            ++i;
            continue;
        }
        const std::size_t header = i + code;
        if (header < size && (data[header] & 0x1f) == sps_nal_type) {
            std::size_t end = header + 1;
            while (end < size && start_code_at(data, size, end) == 0) ++end;
            return {data + header, end - header};
        }
        i = header;
    }
    return {};
}

}  // namespace qv::kernel
