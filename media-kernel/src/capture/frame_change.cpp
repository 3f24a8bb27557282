#include "capture/frame_change.hpp"

#include <cstring>

namespace qv::kernel {

bool pictures_identical(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
    for (std::size_t offset = 0; offset + 4 <= size; offset += 64) {
        if (std::memcmp(a + offset, b + offset, 4) != 0) return false;
    }
    return std::memcmp(a, b, size) == 0;
}

void PreviousPicture::prepare(std::size_t size) {
    if (bytes_.size() == size) return;
    bytes_.assign(size, 0);
    has_previous_ = false;
}

bool PreviousPicture::same_as(const std::uint8_t* pixels) const {
    return has_previous_ && pictures_identical(bytes_.data(), pixels, bytes_.size());
}

void PreviousPicture::store(const std::uint8_t* pixels) {
    if (!bytes_.empty()) std::memcpy(bytes_.data(), pixels, bytes_.size());
    has_previous_ = true;
}

std::uint8_t gdi_tick_changed(PreviousPicture& previous, const std::uint8_t* pixels, bool resend_pending) {
    const bool identical = !resend_pending && previous.same_as(pixels);
    previous.store(pixels);
    return identical ? 0 : 1;
}

}  // namespace qv::kernel
