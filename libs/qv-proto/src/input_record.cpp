#include "qv/proto/input_record.hpp"

#include <fmt/format.h>

namespace qv::proto {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// C++20 deduces aggregate bases by itself; clang 16 does not yet.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string InvalidInput::reason() const {
    if (kind == input_kind_mouse_button) return fmt::format("非法的鼠标按键 {}", value);
    return fmt::format("未知的输入记录类型 {}", kind);
}

InputParse decode_input_record(std::span<const std::uint8_t> buffer) {
    if (buffer.empty()) return NeedMore{};
    const std::uint8_t kind = buffer[0];
    const auto whole = [&](std::size_t size) { return buffer.size() >= size; };
    switch (kind) {
    case input_kind_mouse_position:
        if (!whole(5)) return NeedMore{};
        return DecodedInput{MousePosition{get_u16_le(buffer.subspan(1)), get_u16_le(buffer.subspan(3))}, 5};
    case input_kind_mouse_button:
        if (!whole(3)) return NeedMore{};
        if (buffer[1] < mouse_button_left || buffer[1] > mouse_button_middle) return InvalidInput{kind, buffer[1]};
        return DecodedInput{MouseButton{buffer[1], buffer[2] != 0}, 3};
    case input_kind_wheel:
        if (!whole(3)) return NeedMore{};
        return DecodedInput{Wheel{static_cast<std::int16_t>(get_u16_le(buffer.subspan(1)))}, 3};
    case input_kind_key:
        if (!whole(4)) return NeedMore{};
        return DecodedInput{KeyRecord{get_u16_le(buffer.subspan(1)), buffer[3]}, 4};
    default: return InvalidInput{kind, kind};
    }
}

void append_input_record(Bytes& out, const InputRecord& record) {
    std::visit(Overloaded{
                   [&](const MousePosition& r) {
                       out.push_back(input_kind_mouse_position);
                       put_u16_le(out, r.x);
                       put_u16_le(out, r.y);
                   },
                   [&](const MouseButton& r) {
                       out.push_back(input_kind_mouse_button);
                       out.push_back(r.button);
                       out.push_back(r.down ? 1 : 0);
                   },
                   [&](const Wheel& r) {
                       out.push_back(input_kind_wheel);
                       put_u16_le(out, static_cast<std::uint16_t>(r.delta));
                   },
                   [&](const KeyRecord& r) {
                       out.push_back(input_kind_key);
                       put_u16_le(out, r.vk);
                       out.push_back(r.flags);
                   },
               },
               record);
}

Bytes encode_input_record(const InputRecord& record) {
    Bytes out;
    append_input_record(out, record);
    return out;
}

}  // namespace qv::proto
