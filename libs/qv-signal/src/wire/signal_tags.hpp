#pragma once
// The tag each message carries on the wire, in the order of Signal's alternatives.
#include <array>
#include <string_view>
#include <variant>

#include "qv/signal/wire.hpp"

namespace qv::signal::detail {

inline constexpr std::array<std::string_view, 12> signal_tags = {
    "hello", "session", "candidates", "relay", "punch", "established", "refresh", "ctrl", "fb", "bye", "ping", "pong"};
static_assert(signal_tags.size() == std::variant_size_v<Signal>);

}  // namespace qv::signal::detail
