#pragma once
// The options that can be refused before the host does anything: checked
// right after the command line is read, ahead of the single-instance check,
// the elevated relaunch, the code file, the tray and the kernel, so that a
// start that could never serve says why and exits 1 wherever it stands
// (also with a host already running, and before an elevated copy takes over).
#include <cstdint>
#include <optional>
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

// Every option of the host, with what each value option takes.
const cli::OptionTable& host_option_table();

// Refused: an option that takes a value given as the last argument, followed
// by another option's name, or (a path, --server) given empty; --set-password together
// with --clear-password; a --listen value that is no port from 1 to 65535,
// however written; a --seconds that does not read as a number (no limit
// would be more than was asked); --kbps outside what the encoders can take;
// --tcp together with --no-server; a server named by --server or QV_SIGNAL
// that the build's `signal_pins` can never trust (not checked with
// --no-server, which uses none).
// Otherwise the warnings, one line each, with what runs instead: a number
// option whose value does not read, a frame rate of 0 or beyond the most,
// a value of QV_ENCODER, QV_LOG, QV_TCP_PORT_BASE, QV_FRAG_CHUNK or
// QV_DROP_RATE that is not used as given.
Result<std::vector<std::string>> check_options(ArgSpan args, std::span<const std::string> signal_pins);

// The frame rate asked of the capture: --fps, or the default in place of a
// value the warnings named.
std::uint32_t capture_fps_option(ArgSpan args);

// The line that says a --monitor beyond the machine's monitors runs on the
// primary one (the capture's own fallback); nothing when it exists.
std::optional<std::string> monitor_note(std::uint32_t monitor, std::int32_t monitor_count);

// The options among `args` (program path first) that the host started at
// log-on will not use, because the autostart command line (`kept`) leaves
// them out; each with its value, a password's excepted.
Args unused_startup_options(ArgSpan args, ArgSpan kept);

}  // namespace qv::host
