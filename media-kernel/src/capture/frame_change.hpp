#pragma once
// Whether a captured picture equals the one before it. One 4-byte word every
// 64 bytes is looked at first, so a changed picture is usually recognised
// after reading a sixteenth of it; only when all samples match are all bytes
// compared.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::kernel {

bool pictures_identical(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);

// The copy of the last picture kept for that comparison.
class PreviousPicture {
public:
    // Makes room for pictures of `size` bytes; a new size forgets the old picture.
    void prepare(std::size_t size);
    // Forgets the picture but keeps the buffer.
    void forget() { has_previous_ = false; }
    bool has_previous() const { return has_previous_; }
    std::size_t size() const { return bytes_.size(); }

    // True when a previous picture exists and `pixels` (size() bytes) equals it.
    bool same_as(const std::uint8_t* pixels) const;
    void store(const std::uint8_t* pixels);

private:
    std::vector<std::uint8_t> bytes_;
    bool has_previous_ = false;
};

// The GDI loop's `changed` flag for a tick: 1 after a re-send request, for
// the first picture and whenever the pixels differ. Stores the picture.
std::uint8_t gdi_tick_changed(PreviousPicture& previous, const std::uint8_t* pixels, bool resend_pending);

}  // namespace qv::kernel
