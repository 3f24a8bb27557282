#include "main/option_checks.hpp"

#include <fmt/format.h>

#include "qv/core/utf.hpp"
#include "qv/signal/client.hpp"

namespace qv::host {

namespace {

constexpr std::uint32_t highest_port = 65535;

struct ValueOption {
    std::string_view name;
    std::string_view value;  // what the value is, in the words of a refusal
};

// Every option that takes the next argument as its value.
constexpr ValueOption value_options[] = {
    {"--auth-file", "密码文件的路径"},
    {"--set-password", "新的访问密码"},
    {"--identity-file", "身份文件的路径"},
    {"--listen", "端口"},
    {"--code-file", "连接码文件的路径"},
    {"--code", "连接码"},
    {"--send-file", "要发送的文件的路径"},
    {"--seconds", "秒数"},
    {"--fps", "帧率"},
    {"--monitor", "显示器编号"},
    {"--kbps", "码率（kbit/s）"},
    {"--server", "信令服务器（主机:端口）"},
};

// A number option whose value does not read falls back to this.
struct NumberDefault {
    std::string_view name;
    std::string_view read_as;  // what the value should have been
    std::string used_instead;  // what runs in its place
};

std::vector<NumberDefault> number_defaults() {
    return {
        {"--listen", "端口号（1 到 65535）", fmt::format("默认端口 {}", default_listen_port)},
        {"--fps", "整数", fmt::format("默认的 {} 帧/秒", default_capture_fps)},
        {"--monitor", "显示器编号（0 起的整数）", "默认的 0 号显示器"},
        {"--kbps", "整数", "默认码率（屏幕高度不超过 800 像素时 3000，否则 6000）"},
    };
}

std::string shown_value(std::string_view value) { return printable_text(value, 80); }

}  // namespace

Result<std::vector<std::string>> check_options(ArgSpan args, std::span<const std::string> signal_pins) {
    // Only the last argument can lack its value; the program path is no option.
    if (args.size() > 1) {
        for (const ValueOption& option : value_options) {
            if (args.back() == option.name) {
                return fail(fmt::format("{} 后面缺少{}：它要跟一个值，却是最后一个参数", option.name, option.value));
            }
        }
    }
    if (const auto port = arg_u32(args, "--listen"); port && (*port == 0 || *port > highest_port)) {
        return fail(fmt::format("--listen {} 不是可用的端口：请给一个 1 到 {} 之间的端口", *port, highest_port));
    }
    if (const auto seconds = arg_value(args, "--seconds"); seconds && !arg_u32(args, "--seconds")) {
        return fail(fmt::format("--seconds 的值「{}」不是秒数：请给 0 到 4294967295 之间的整数（0 表示不限时）",
                                shown_value(*seconds)));
    }
    if (const auto kbps = arg_u32(args, "--kbps"); kbps && *kbps < minimum_kbps) {
        return fail(fmt::format("--kbps 不能低于 {}（收到 {}）", minimum_kbps, *kbps));
    }
    const bool no_server = flag_present(args, "--no-server");
    if (no_server && flag_present(args, "--tcp")) {
        return fail("--tcp 依赖信令服务器交换候选，不能和 --no-server 一起用");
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
        if (!value || arg_u32(args, option.name)) continue;
        warnings.push_back(fmt::format("{} 的值「{}」不是{}，改用{}", option.name, shown_value(*value), option.read_as,
                                       option.used_instead));
    }
    return warnings;
}

}  // namespace qv::host
