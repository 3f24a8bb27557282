#pragma once
// The kernel's colour conversions between BGRA and the 4:2:0 layouts the
// codecs take and give. The encoders convert with BT.601 limited range (Y
// 16..235, U and V 16..240) and write that into the stream's colour
// description: a decoder that converts to another matrix on its own (Wine's
// does for HD sizes when the stream says nothing) then has nothing to change.
// Decoded pictures are read in the matrix and range their stream declares,
// BT.601 or BT.709, limited or full. Integer arithmetic only.
#include <cstdint>
#include <vector>

namespace qv::kernel {

// A BGRA picture as the kernel receives it: rows `stride` bytes apart.
struct BgraView {
    const std::uint8_t* pixels = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
};

struct Yuv {
    std::uint8_t y;
    std::uint8_t u;
    std::uint8_t v;
};

// One pixel's luma and one 2x2 block's average colour, as both encoders compute them.
std::uint8_t bt601_luma(int b, int g, int r);
std::uint8_t bt601_u(int b, int g, int r);
std::uint8_t bt601_v(int b, int g, int r);

// NV12 of encode size ew x eh (luma plane, then interleaved U/V), for a source
// no larger than it: the area beyond the source is black. The source's width
// and height are used rounded down to even. `nv12` holds ew * eh * 3 / 2 bytes.
void bgra_to_nv12(const BgraView& source, std::uint8_t* nv12, std::uint32_t ew, std::uint32_t eh);

// NV12 of a smaller encode size: luma by box filter, chroma by averaging the
// 2x2 pixels at each sample point.
void bgra_to_nv12_scaled(const BgraView& source, std::uint8_t* nv12, std::uint32_t ew, std::uint32_t eh);

// I420 (luma, then U plane, then V plane, each chroma row width / 2 bytes) of
// the source's own even size; `i420` holds width * height * 3 / 2 bytes.
void bgra_to_i420(const BgraView& source, std::uint8_t* i420);

// How a decoded picture's YUV is to be read: the matrix and the range its
// stream declares. The default is what the kernel's own encoders write.
struct YuvSpace {
    bool bt709 = false;       // else BT.601
    bool full_range = false;  // Y and U, V over 0..255, else 16..235 / 16..240
    bool operator==(const YuvSpace&) const = default;
};

// BGRA (stride width * 4, alpha 255) from NV12 planes in `space`; `out` is
// resized to width * height * 4 bytes and reused between pictures.
void nv12_to_bgra(const std::uint8_t* y_plane, const std::uint8_t* uv_plane, std::uint32_t width, std::uint32_t height,
                  std::uint32_t y_pitch, std::uint32_t uv_pitch, std::vector<std::uint8_t>& out, YuvSpace space = {});

// The same from I420 planes (U and V apart, each `uv_pitch` bytes a row), as
// OpenH264's decoder gives them.
void i420_to_bgra(const std::uint8_t* y_plane, const std::uint8_t* u_plane, const std::uint8_t* v_plane,
                  std::uint32_t width, std::uint32_t height, std::uint32_t y_pitch, std::uint32_t uv_pitch,
                  std::vector<std::uint8_t>& out, YuvSpace space = {});

}  // namespace qv::kernel
