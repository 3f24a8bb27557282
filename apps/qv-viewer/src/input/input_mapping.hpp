#pragma once
// From what the picture window saw to the input records the host applies:
// pointer positions are mapped from the window's client area into the
// letterboxed picture, and clicks and wheel turns outside the picture stay
// local.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qv/core/bytes.hpp"
#include "qv/proto/input_record.hpp"

namespace qv::viewer {

// Appends the record's wire bytes; returns how many (5, 3, 3 or 4).
std::size_t encode_input_event(const proto::InputRecord& record, Bytes& out);

// Where the picture lies inside the client area, in client pixels.
struct PictureArea {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PictureArea&) const = default;
};

// The picture of vw x vh shown at its aspect in a client area of cw x ch,
// centred between bars; bars narrower than 3 pixels together are no bars.
// Nothing when either size is empty. 64-bit throughout: the products of two
// sizes leave 32 bits for large windows.
std::optional<PictureArea> picture_area(std::int64_t cw, std::int64_t ch, std::uint32_t vw, std::uint32_t vh);

// The position of client pixel (x, y) within the picture, 0..65535 on each
// axis, or nothing when the pixel lies on a bar or outside.
std::optional<proto::MousePosition> map_pointer(std::int32_t x, std::int32_t y, std::int64_t cw, std::int64_t ch,
                                                std::uint32_t vw, std::uint32_t vh);

// Turns one session's pointer, button, wheel and key events into records.
// A press or a wheel turn counts only when the last move was on the picture;
// releases always go, so nothing stays held on the host.
class InputForwarding {
public:
    std::optional<proto::InputRecord> moved(std::int32_t x, std::int32_t y, std::int64_t cw, std::int64_t ch,
                                            std::uint32_t vw, std::uint32_t vh);
    std::optional<proto::InputRecord> button(bool down, std::uint32_t button) const;
    std::optional<proto::InputRecord> wheel(std::int16_t delta) const;
    static proto::InputRecord key(std::uint8_t flags, std::uint16_t vk);

    bool pointer_inside() const { return pointer_inside_; }

private:
    bool pointer_inside_ = false;
};

}  // namespace qv::viewer
