/*
 * Fits the picture into the client area, maps client pixels through that rectangle to wire
 * coordinates, and builds input records. Each move decides whether the pointer is inside the
 * picture. Later presses and wheel turns read that flag, so they are dropped until a move has
 * landed on the picture.
 */
#include "input/input_mapping.hpp"

#include <algorithm>

namespace qv::viewer {

std::size_t encode_input_event(const proto::InputRecord& record, Bytes& out) {
    const std::size_t before = out.size();
    proto::append_input_record(out, record);
    return out.size() - before;
}

std::optional<PictureArea> picture_area(std::int64_t cw, std::int64_t ch, std::uint32_t vw, std::uint32_t vh) {
    if (cw < 1 || ch < 1 || vw == 0 || vh == 0) return std::nullopt;
    const std::int64_t w64 = vw;
    const std::int64_t h64 = vh;
    PictureArea area;
    // Compares the aspects by cross-multiplying, so no division rounds the choice. For 1920x1080
    // in 1000x1000, 1920000 >= 1080000 holds: the height becomes 1000 * 1080 / 1920 = 562 and the
    // top (1000 - 562) / 2 = 219.
    if (w64 * ch >= cw * h64) {
        // Wider than the client area: bars above and below.
        const std::int64_t height = cw * h64 / w64;
        // An extremely wide picture can round to height 0; the floor of 1 keeps a row the pointer
        // can hit.
        area = {0, (ch - height) / 2, cw, std::max<std::int64_t>(height, 1)};
        if (ch - area.height < 3) area = {0, 0, cw, ch};
    } else {
        const std::int64_t width = w64 * ch / h64;
        area = {(cw - width) / 2, 0, std::max<std::int64_t>(width, 1), ch};
        if (cw - area.width < 3) area = {0, 0, cw, ch};
    }
    return area;
}

std::optional<proto::MousePosition> map_pointer(std::int32_t x, std::int32_t y, std::int64_t cw, std::int64_t ch,
                                                std::uint32_t vw, std::uint32_t vh) {
    const auto area = picture_area(cw, ch, vw, vh);
    if (!area) return std::nullopt;
    const std::int64_t px = std::int64_t(x) - area->left;
    const std::int64_t py = std::int64_t(y) - area->top;
    if (px < 0 || px >= area->width || py < 0 || py >= area->height) return std::nullopt;
    // The range check above keeps the result below 65535: px 999 in a width of 1000 gives 65469.
    return proto::MousePosition{static_cast<std::uint16_t>(px * 65535 / area->width),
                                static_cast<std::uint16_t>(py * 65535 / area->height)};
}

std::optional<proto::InputRecord> InputForwarding::moved(std::int32_t x, std::int32_t y, std::int64_t cw,
                                                         std::int64_t ch, std::uint32_t vw, std::uint32_t vh) {
    const auto position = map_pointer(x, y, cw, ch, vw, vh);
    pointer_inside_ = position.has_value();
    if (!position) return std::nullopt;
    return *position;
}

std::optional<proto::InputRecord> InputForwarding::button(bool down, std::uint32_t button) const {
    if (down && !pointer_inside_) return std::nullopt;
    // Any number other than 1 or 2 goes out as the middle button.
    const std::uint8_t wire = button == 1   ? proto::mouse_button_left
                              : button == 2 ? proto::mouse_button_right
                                            : proto::mouse_button_middle;
    return proto::MouseButton{wire, down};
}

std::optional<proto::InputRecord> InputForwarding::wheel(std::int16_t delta) const {
    if (!pointer_inside_) return std::nullopt;
    return proto::Wheel{delta};
}

proto::InputRecord InputForwarding::key(std::uint8_t flags, std::uint16_t vk) { return proto::KeyRecord{vk, flags}; }

}  // namespace qv::viewer
