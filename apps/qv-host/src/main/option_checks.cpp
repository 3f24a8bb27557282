/*
 * Checks the command line and the environment before the host acts on them. host_option_table
 * describes the known options, and check_options goes through the values in two stages: first
 * whatever must stop the start, returned as an error at the first hit, then whatever can run with
 * a default, gathered as warnings. capture_fps_option and monitor_note deal later with values that
 * were let through. unused_startup_options uses the same two option arrays, so an option missing
 * from them is also missing from the autostart notes.
 */
#include "main/option_checks.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv/core/encoder_choice.hpp"
#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/tcppunch.hpp"
#include "qv/net/video_sender.hpp"
#include "qv/signal/client.hpp"
#include "qv/signal/rendezvous.hpp"
#include "qv/winui/log_setup.hpp"

namespace qv::host {

namespace {

using cli::shown_value;
using cli::ValueKind;

// Every option that takes the next argument as its value.
constexpr cli::ValueOption value_options[] = {
    {"--auth-file", "<密码文件的路径>", ValueKind::path},
    {"--set-password", "<新的访问密码>"},
    {"--identity-file", "<身份文件的路径>", ValueKind::path},
    {"--listen", "<端口>"},
    {"--code-file", "<连接码文件的路径>", ValueKind::path},
    {"--code", "<连接码>"},
    {"--send-file", "<要发送的文件的路径>", ValueKind::path},
    {"--seconds", "<秒数>"},
    {"--fps", "<帧率>"},
    {"--monitor", "<显示器编号>"},
    {"--kbps", "<码率（kbit/s）>"},
    {"--server", "<信令服务器（主机:端口）>", ValueKind::server},
};

// Every option that takes none.
constexpr std::string_view flag_options[] = {
    "--version",  "-V",          "--clear-password", "--reset-identity", "--fingerprint", "--install-startup",
    "--uninstall-startup", "--takeover", "--no-elevate", "--new-code", "--show-code", "--no-skip",
    "--no-server", "--tcp", "--no-relay", "--autostart",
};

// A number option whose value does not read falls back to this.
struct NumberDefault {
    std::string_view name;
    std::string_view read_as;  // what the value should have been
    std::string used_instead;  // what runs in its place
};

// Each entry's text must match what really runs when the value does not read; the frame rate is
// formatted from default_capture_fps for that reason, while the monitor and bit rate texts are
// written by hand.
std::vector<NumberDefault> number_defaults() {
    return {
        {"--fps", "整数", fmt::format("默认的 {} 帧/秒", default_capture_fps)},
        {"--monitor", "显示器编号（0 起的整数）", "默认的 0 号显示器"},
        {"--kbps", "整数", "默认码率（屏幕高度不超过 800 像素时 3000，否则 6000）"},
    };
}

// The variables the host reads whose values can be mistyped, each named by
// the reader the host uses during its run.
void environment_warnings(std::vector<std::string>& warnings) {
    // An unset variable gives no note; a set one is reported unless names_openh264 accepts it.
    if (const auto encoder = cli::env_text("QV_ENCODER"); encoder && !names_openh264(*encoder)) {
        warnings.push_back(cli::env_value_note("QV_ENCODER", *encoder, fmt::format("不认识（只认 {}）", openh264_encoder_word),
                                               "改用 Media Foundation 编码"));
    }
    std::optional<std::string> notes[] = {
        winui::log_filter_note(env_var(winui::log_filter_variable)),
        app_data_note(env_var("APPDATA")),
        net::tcp_port_base_setting(env_var).note,
        net::frag_chunk_setting().note,
        net::drop_rate_setting().note,
    };
    for (auto& note : notes) {
        if (note) warnings.push_back(std::move(*note));
    }
}

}  // namespace

const cli::OptionTable& host_option_table() {
    static const cli::OptionTable table{value_options, flag_options};
    return table;
}

Result<std::vector<std::string>> check_options(ArgSpan args, std::span<const std::string> signal_pins) {
    // Comes first so that the checks below can take the argument after a value option as its
    // value: `--fps --tcp`, for instance, is refused here and never read as a frame rate.
    if (auto values = cli::check_option_values(args, host_option_table()); !values) {
        return std::unexpected(values.error());
    }
    if (flag_present(args, "--clear-password") && arg_value(args, "--set-password")) {
        return fail("--set-password 和 --clear-password 不能一起用：要设新密码只给 --set-password，"
                    "要去掉密码只给 --clear-password");
    }
    if (const auto port = arg_value(args, "--listen"); port && !cli::read_port(*port)) {
        return fail(fmt::format("--listen 的值「{}」不是可用的端口：请给一个 1 到 65535 之间的端口",
                                shown_value(*port)));
    }
    // arg_value tells that the option was given and arg_u32 whether it reads, so only a value that
    // is present but unreadable is refused.
    if (const auto seconds = arg_value(args, "--seconds"); seconds && !arg_u32(args, "--seconds")) {
        return fail(fmt::format("--seconds 的值「{}」不是秒数：请给 0 到 4294967295 之间的整数（0 表示不限时）",
                                shown_value(*seconds)));
    }
    if (const auto kbps = arg_value(args, "--kbps")) {
        // Any number outside the range is refused, however many digits it has; what is no number at all is
        // named below and the default runs.
        const auto rate = cli::read_unsigned(*kbps);
        // `--kbps 99999999999999999999999` is a whole number too long to read, so `rate` is empty
        // and it is refused. `--kbps fast` is no whole number, passes here, and gets a warning in
        // the loop below.
        if (cli::is_whole_number(*kbps) && (!rate || *rate < minimum_kbps || *rate > maximum_kbps)) {
            return fail(fmt::format("--kbps 要在 {} 到 {} 之间（收到 {}）", minimum_kbps, maximum_kbps,
                                    shown_value(*kbps)));
        }
    }
    const bool no_server = flag_present(args, "--no-server");
    if (no_server && flag_present(args, "--tcp")) {
        return fail(std::string(signal::tcp_without_server_text));
    }
    // A named server that could never be trusted ends the start here, rather
    // than fail the TLS handshake of every attempt for ever.
    if (const auto named = server_from_env(arg_value(args, "--server")); named && !no_server) {
        if (auto usable = signal::check_named_server(*named, signal_pins, without_signalling_hint); !usable) {
            return std::unexpected(usable.error());
        }
    }
    std::vector<std::string> warnings;
    for (const NumberDefault& option : number_defaults()) {
        const auto value = arg_value(args, option.name);
        // Skips options that are absent or read well. Of the rest, `--fps 99999999999` is a whole
        // number beyond 32 bits and is called too big, while `--fps 12a` is called not an integer.
        // A --kbps that is too big was already refused above.
        if (!value || arg_u32(args, option.name)) continue;
        const std::string why = cli::is_whole_number(*value) ? std::string("太大") : fmt::format("不是{}", option.read_as);
        warnings.push_back(
            fmt::format("{} 的值「{}」{}，改用{}", option.name, shown_value(*value), why, option.used_instead));
    }
    // Handles only values that did read, so an unreadable --fps, named in the loop above, is not
    // warned about twice.
    if (const auto fps = arg_u32(args, "--fps"); fps && (*fps == 0 || *fps > maximum_capture_fps)) {
        warnings.push_back(fmt::format("--fps {} 不可用（要 1 到 {} 帧/秒），改用默认的 {} 帧/秒", *fps,
                                       maximum_capture_fps, default_capture_fps));
    }
    environment_warnings(warnings);
    if (auto note = signal::force_relay_unused_note(env_var("QV_FORCE_RELAY"), no_server, !signal_pins.empty())) {
        warnings.push_back(std::move(*note));
    }
    return warnings;
}

std::uint32_t capture_fps_option(ArgSpan args) {
    const auto fps = arg_u32(args, "--fps");
    // The same limits as the --fps warning in check_options; change both together, or the warning
    // will name a rate other than the one that runs.
    if (!fps || *fps == 0 || *fps > maximum_capture_fps) return default_capture_fps;
    return *fps;
}

std::optional<std::string> monitor_note(std::uint32_t monitor, std::int32_t monitor_count) {
    // A count of 0 or less gives no note, which also keeps the cast and the `monitor_count - 1`
    // below meaningful. With 2 monitors, number 1 passes, and number 2 gets a note giving the
    // range 0 to 1.
    if (monitor_count <= 0 || monitor < static_cast<std::uint32_t>(monitor_count)) return std::nullopt;
    return fmt::format("--monitor {}：这台机器只有 {} 个显示器（编号 0 到 {}），改用主显示器", monitor,
                       monitor_count, monitor_count - 1);
}

Args unused_startup_options(ArgSpan args, ArgSpan kept) {
    Args unused;
    // Starts at 1 to pass over the program path. For `--install-startup --fps 30 --seconds 60`
    // with a `kept` that holds only --fps and its value, the result is the single entry for
    // --seconds with its 60.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& argument = args[i];
        const auto value_option = std::ranges::find(value_options, argument, &cli::ValueOption::name);
        const bool takes_value = value_option != std::end(value_options);
        const bool is_flag = std::ranges::find(flag_options, argument) != std::end(flag_options);
        if (!takes_value && !is_flag) continue;
        // Compares the name alone; a kept option counts as carried whatever its value.
        const bool carried = std::ranges::find(kept, argument) != kept.end();
        // These two are about the registration itself, so telling the user they go unused would
        // only confuse.
        const bool the_command = argument == "--install-startup" || argument == "--autostart";
        if (!carried && !the_command) {
            // A password is never echoed, not even here.
            unused.push_back(takes_value && i + 1 < args.size() && argument != "--set-password"
                                 ? fmt::format("{} {}", argument, shown_value(args[i + 1]))
                                 : argument);
        }
        // Steps over the value, so that one spelled like an option, such as a password of `--tcp`,
        // is not listed as an option of its own.
        if (takes_value) ++i;
    }
    return unused;
}

}  // namespace qv::host
