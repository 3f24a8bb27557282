#pragma once
// The input stream's records, viewer to host, back to back with no framing:
// a kind byte, then a fixed number of little-endian fields per kind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "qv/core/bytes.hpp"
#include "qv/proto/need_more.hpp"

namespace qv::proto {

inline constexpr std::uint8_t input_kind_mouse_position = 1;
inline constexpr std::uint8_t input_kind_mouse_button = 2;
inline constexpr std::uint8_t input_kind_wheel = 3;
inline constexpr std::uint8_t input_kind_key = 4;

inline constexpr std::uint8_t mouse_button_left = 1;
inline constexpr std::uint8_t mouse_button_right = 2;
inline constexpr std::uint8_t mouse_button_middle = 3;

inline constexpr std::uint8_t key_flag_extended = 1;
inline constexpr std::uint8_t key_flag_released = 2;

// A position within the remote screen: 0 the left or top edge, 65535 the right or bottom one.
struct MousePosition {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const MousePosition&) const = default;
};

struct MouseButton {
    std::uint8_t button = mouse_button_left;  // 1 left, 2 right, 3 middle
    bool down = false;
    bool operator==(const MouseButton&) const = default;
};

struct Wheel {
    std::int16_t delta = 0;  // vertical, as the viewer's wheel reported it
    bool operator==(const Wheel&) const = default;
};

struct KeyRecord {
    std::uint16_t vk = 0;    // Windows virtual-key code
    std::uint8_t flags = 0;  // key_flag_extended, key_flag_released
    bool operator==(const KeyRecord&) const = default;
};

using InputRecord = std::variant<MousePosition, MouseButton, Wheel, KeyRecord>;

struct DecodedInput {
    InputRecord record;
    std::size_t consumed = 0;
    bool operator==(const DecodedInput&) const = default;
};

// Bytes that are no record: an unknown kind, or a button outside 1..3. The
// stream has no framing to find the next record by, so this ends it.
struct InvalidInput {
    std::uint8_t kind = 0;
    std::uint8_t value = 0;  // the kind again, or the bad button byte
    std::string reason() const;
    bool operator==(const InvalidInput&) const = default;
};

using InputParse = std::variant<NeedMore, DecodedInput, InvalidInput>;

// Decodes the record at the front of `buffer`. An unknown kind is reported as
// soon as its byte is there; a bad button once its record is whole.
InputParse decode_input_record(std::span<const std::uint8_t> buffer);

// Appends the record's bytes (a pressed button is written as 1).
void append_input_record(Bytes& out, const InputRecord& record);
Bytes encode_input_record(const InputRecord& record);

}  // namespace qv::proto
