#pragma once
// A rectangle in whole pixels, edges as Windows' RECT holds them: right and
// bottom lie just outside. The viewer's window geometry and the kernel's
// letterbox both measure in it.
#include <cstdint>

namespace qv {

struct PixelRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    bool operator==(const PixelRect&) const = default;
};

}  // namespace qv
