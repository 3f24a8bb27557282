#include "input/input_translation.hpp"

#include <algorithm>

namespace qv::kernel {
namespace {

std::int32_t absolute_coordinate(std::int32_t value, std::int32_t origin, std::int32_t extent) {
    // A point off the desktop goes to its nearest edge: scaled as it is, a
    // far-off one would not fit in 32 bits and wrap around to the other side.
    const std::int64_t first = origin;
    const std::int64_t offset = std::clamp<std::int64_t>(value, first, first + extent - 1) - first;
    return static_cast<std::int32_t>(offset * 65535 / (extent - 1));
}

}  // namespace

SyntheticInputs translate_input(const InputEvent& event, const VirtualScreen& screen) {
    SyntheticInputs out;
    switch (event.kind) {
    case QV_INPUT_MOUSE: {
        SyntheticInput record;
        if (event.flags == 0) {
            record.flags = mouse_move | mouse_virtual_desk | mouse_absolute;
            if (screen.width > 1 && screen.height > 1) {
                record.dx = absolute_coordinate(event.a, screen.left, screen.width);
                record.dy = absolute_coordinate(event.b, screen.top, screen.height);
            }
        } else {
            const std::int32_t buttons = event.flags;
            if (buttons & QV_BUTTON_LEFT_DOWN) record.flags |= mouse_left_down;
            if (buttons & QV_BUTTON_LEFT_UP) record.flags |= mouse_left_up;
            if (buttons & QV_BUTTON_RIGHT_DOWN) record.flags |= mouse_right_down;
            if (buttons & QV_BUTTON_RIGHT_UP) record.flags |= mouse_right_up;
            if (buttons & QV_BUTTON_MIDDLE_DOWN) record.flags |= mouse_middle_down;
            if (buttons & QV_BUTTON_MIDDLE_UP) record.flags |= mouse_middle_up;
        }
        out.records[out.count++] = record;
        break;
    }
    case QV_INPUT_KEY: {
        SyntheticInput record;
        record.keyboard = true;
        record.virtual_key = static_cast<std::uint16_t>(event.c & 0xFF);
        if (event.flags & QV_KEY_EXTENDED) record.flags |= key_extended;
        if (event.flags & QV_KEY_UP) record.flags |= key_up;
        out.records[out.count++] = record;
        break;
    }
    case QV_INPUT_WHEEL:
        if (event.b != 0) out.records[out.count++] = SyntheticInput{.mouse_data = event.b, .flags = mouse_wheel};
        if (event.a != 0) out.records[out.count++] = SyntheticInput{.mouse_data = event.a, .flags = mouse_hwheel};
        break;
    default: break;
    }
    return out;
}

bool is_release(const InputEvent& event) {
    if (event.kind == QV_INPUT_KEY) return (event.flags & QV_KEY_UP) != 0;
    if (event.kind == QV_INPUT_MOUSE)
        return (event.flags & (QV_BUTTON_LEFT_UP | QV_BUTTON_RIGHT_UP | QV_BUTTON_MIDDLE_UP)) != 0;
    return false;
}

bool is_plain_move(const InputEvent& event) { return event.kind == QV_INPUT_MOUSE && event.flags == 0; }

}  // namespace qv::kernel
