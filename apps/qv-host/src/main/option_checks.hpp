#pragma once
// The options that can be refused before the host does anything: checked
// right after the command line is read, ahead of the single-instance check,
// the elevated relaunch, the code file, the tray and the kernel, so that a
// start that could never serve says why and exits 1 wherever it stands
// (also with a host already running, and before an elevated copy takes over).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.hpp"
#include "qv/core/error.hpp"

namespace qv::host {

// What the host's user can do when the build cannot use the signalling
// server named for it.
inline constexpr std::string_view without_signalling_hint =
    "请去掉 --server / QV_SIGNAL，或加 --no-server：控制端按地址（--connect）或在局域网内按连接码连过来；"
    "要经信令服务器连接，需要内置并固定了信令服务器证书的版本（构建设置 QV_SIGNAL_SERVER 和 QV_SIGNAL_PINS）。";

// Refused: an option that takes a value given as the last argument; a
// --listen port outside 1 to 65535; a --seconds that does not read as a
// number (no limit would be more than was asked); --kbps below the least
// the encoder can use; --tcp together with --no-server; a server named by
// --server or QV_SIGNAL that the build's `signal_pins` can never trust (not
// checked with --no-server, which uses none).
// Otherwise the warnings, one line each: a number option whose value does
// not read, with the default used in its place.
Result<std::vector<std::string>> check_options(ArgSpan args, std::span<const std::string> signal_pins);

}  // namespace qv::host
