#pragma once
// How one queued InputEvent becomes SendInput records. Kept free of Win32
// types so the tables can be checked anywhere; the values are SendInput's.
#include <array>
#include <cstddef>
#include <cstdint>

#include "qv/media_kernel.h"

namespace qv::kernel {

inline constexpr std::uint32_t mouse_move = 0x0001;
inline constexpr std::uint32_t mouse_left_down = 0x0002;
inline constexpr std::uint32_t mouse_left_up = 0x0004;
inline constexpr std::uint32_t mouse_right_down = 0x0008;
inline constexpr std::uint32_t mouse_right_up = 0x0010;
inline constexpr std::uint32_t mouse_middle_down = 0x0020;
inline constexpr std::uint32_t mouse_middle_up = 0x0040;
inline constexpr std::uint32_t mouse_wheel = 0x0800;
inline constexpr std::uint32_t mouse_hwheel = 0x1000;
inline constexpr std::uint32_t mouse_virtual_desk = 0x4000;
inline constexpr std::uint32_t mouse_absolute = 0x8000;
inline constexpr std::uint32_t key_extended = 0x0001;
inline constexpr std::uint32_t key_up = 0x0002;

// The virtual desktop in screen coordinates (SM_[XY]VIRTUALSCREEN, SM_C[XY]VIRTUALSCREEN).
struct VirtualScreen {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct SyntheticInput {
    bool keyboard = false;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::int32_t mouse_data = 0;
    std::uint32_t flags = 0;
    std::uint16_t virtual_key = 0;

    bool operator==(const SyntheticInput&) const = default;
};

// Each record is sent with its own SendInput call, in order.
struct SyntheticInputs {
    std::array<SyntheticInput, 2> records{};
    std::size_t count = 0;
};

SyntheticInputs translate_input(const InputEvent& event, const VirtualScreen& screen);

// A release that must never be dropped: a lost one leaves a key or button held.
bool is_release(const InputEvent& event);
bool is_plain_move(const InputEvent& event);

}  // namespace qv::kernel
