/*
 * Turns the command line, the environment and remembered settings into the viewer's options and
 * its connection target. read_viewer_options first settles whether the run has a window, because
 * the time limit, the use of remembered settings and automatic reconnecting depend on it. Some
 * unreadable values end in an error, others in a printed note and a fallback. command_line_target
 * works separately from the same arguments and checks the code and address before anything
 * connects. All outside input comes through OptionSources, whose functions may be left unset.
 */
#include "core/options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "qv/core/decoder_choice.hpp"
#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/tcppunch.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/client.hpp"
#include "qv/signal/rendezvous.hpp"
#include "qv/winui/log_setup.hpp"

namespace qv::viewer {
namespace {

constexpr std::uint32_t kernel_abi_version = 2;

// An unsigned decimal as the command line writes it: an optional "+", then
// digits only, within the width of T.
template <class T>
std::optional<T> read_unsigned(std::string_view text) {
    // The largest T is passed as the limit, so the cast below cannot cut a value short: 4294967296
    // read as 32 bits gives nothing rather than 0.
    const auto value = cli::read_unsigned(text, std::numeric_limits<T>::max());
    if (!value) return std::nullopt;
    return static_cast<T>(*value);
}

// Trimmed in the Unicode sense, ASCII letters lower-cased; other letters stay.
std::string fold_word(std::string_view text) {
    std::string word(trim_white_space(text));
    // Going byte by byte is harmless to UTF-8, as the bytes of other letters all lie above the
    // ASCII range.
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return word;
}

// `explicit_choice` is also set for a usable remembered setting, so it tells a user's wish, now or
// earlier, from the built-in default.
struct Choice {
    std::uint8_t value = 0;
    bool explicit_choice = false;
};

// Option, else the remembered setting (windowed runs only), else the default;
// an option counts as the user's choice even when its word is unknown.
Choice choose(ArgSpan args, const OptionSources& sources, bool window, std::string_view option, std::string_view key,
              std::uint8_t (*parse)(std::string_view), std::uint8_t unrecognised, std::uint8_t fallback,
              std::string_view note_format, std::string_view accepted, std::string_view instead) {
    // The setting is read even when the option is given, so an unusable stored word is reported in
    // either case. Runs without a window do not look at settings at all.
    std::optional<std::uint8_t> from_setting;
    if (window && sources.setting) {
        if (auto stored = sources.setting(key)) {
            if (const auto parsed = parse(*stored); parsed != unrecognised) {
                from_setting = parsed;
            } else if (sources.unusable_setting) {
                sources.unusable_setting(key, *stored, accepted, instead);
            }
        }
    }
    std::optional<std::uint8_t> from_option;
    const auto given = arg_value(args, option);
    if (given) {
        if (const auto parsed = parse(*given); parsed != unrecognised) {
            from_option = parsed;
        } else if (sources.eprint) {
            sources.eprint(fmt::format(fmt::runtime(note_format), cli::shown_value(*given)));
        }
    }
    // With "low" on the command line and "high" remembered, the option wins. With no option and an
    // unusable setting the fallback is used and does not count as a choice.
    return Choice{from_option.value_or(from_setting.value_or(fallback)), given.has_value() || from_setting.has_value()};
}

// A source without an environment function behaves as if no variable were set.
std::optional<std::string> env(const OptionSources& sources, const char* name) {
    return sources.env ? sources.env(name) : std::nullopt;
}

// Four decimal parts of 0-255 without leading zeros; checked here because the
// system's own reader also takes short forms such as "1.2.3" on Windows.
bool is_dotted_quad(std::string_view text) {
    // Takes one part per round; without a further dot, substr takes the rest and the loop ends.
    // "1.2.3" stops at three parts and is refused by the count, "1.2.3.4." by its empty last part.
    // At most three digits get as far as std::stoi, so it cannot overflow.
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
        if (!std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts == 4;
}

}  // namespace

// Everything here is static because the table is returned by reference and used after the call. An
// option that takes a value belongs in the first list, a bare switch in the second.
const cli::OptionTable& viewer_option_table() {
    using cli::ValueKind;
    static constexpr cli::ValueOption values[] = {
        {"--connect", "<ip:端口>"},
        {"--code", "<连接码>"},
        {"--server", "<主机:端口>", ValueKind::server},
        {"--password", "<密码>"},
        {"--pin-fp", "<指纹>"},
        {"--trust-file", "<路径>", ValueKind::path},
        {"--reconnect-max", "<次数>"},
        {"--quality", "<档位>"},
        {"--fps", "<取向>"},
        {"--send-keys", "<按键脚本>"},
        {"--send-file", "<路径>", ValueKind::path},
        {"--out", "<文件>", ValueKind::path},
        {"--seconds", "<秒>"},
    };
    static constexpr std::string_view flags[] = {
        "--version", "-V",           "--help",         "-h",       "--lan",    "--no-server",
        "--tcp",     "--no-relay",   "--strict-identity", "--auto-reconnect", "--no-auto-reconnect",
        "--window",  "--decode",     "--no-clipboard", "--input-test",
    };
    static const cli::OptionTable table{values, flags};
    return table;
}

Result<void> check_values_present(ArgSpan args) { return cli::check_option_values(args, viewer_option_table()); }

// The row's position is the value returned: high 0, low 1, std 2, highfps 3. Reordering the rows
// would change what each word means. Words are compared after folding, so the table must hold
// ASCII letters in lower case; "1080P高清" then matches "1080p高清".
std::uint8_t parse_quality(std::string_view text) {
    static const std::array<std::vector<std::string_view>, 4> words = {{
        {"high", "1080p", "高清", "1080p高清"},
        {"low", "720p", "标清", "标清720", "720p标清"},
        {"std", "std1080", "standard", "标清1080", "1080p标清"},
        {"highfps", "high_fps", "高帧率", "1080p高帧", "1080p高帧率"},
    }};
    const std::string word = fold_word(text);
    for (std::size_t plan = 0; plan < words.size(); ++plan) {
        if (std::ranges::find(words[plan], word) != words[plan].end()) return static_cast<std::uint8_t>(plan);
    }
    return quality_unrecognised;
}

// Gives 1 for smooth and 0 for sharpen, with the same folding as the quality words.
std::uint8_t parse_priority(std::string_view text) {
    const std::string word = fold_word(text);
    if (word == "smooth" || word == "流畅" || word == "流畅优先") return 1;
    if (word == "sharpen" || word == "清晰" || word == "文字" || word == "文字优先") return 0;
    return priority_unrecognised;
}

bool wants_version(ArgSpan args) { return flag_present(args, "-V") || flag_present(args, "--version"); }

std::string version_line() { return fmt::format("qv-viewer 6.0.7 (ABI v{})", kernel_abi_version); }

std::string default_signal_server() { return signal::built_in_signal_address(); }

// A missing option value is refused before anything else is read, so the code below can rely on a
// value following its option.
Result<ViewerOptions> read_viewer_options(ArgSpan args, const OptionSources& sources) {
    if (auto present = check_values_present(args); !present) return std::unexpected(present.error());
    ViewerOptions options;
    const auto seconds_given = arg_value(args, "--seconds");
    const auto out_given = arg_value(args, "--out");
    // Any of --decode, --out and --seconds means a run without a window, unless --window asks for
    // one as well. "--seconds 5" alone gives neither window nor decoding; with "--window" added it
    // gives both, still limited to 5 seconds.
    const bool headless = flag_present(args, "--decode") || out_given.has_value() || seconds_given.has_value();
    options.window = !headless || flag_present(args, "--window");
    options.decode = options.window || flag_present(args, "--decode");
    // No default stands in for a limit that does not read: a windowed run's
    // would be none at all, a longer run than anyone asked for.
    const auto seconds = seconds_given ? read_unsigned<std::uint64_t>(*seconds_given) : std::nullopt;
    if (seconds_given && !seconds) {
        // Tells a number too large for 64 bits from text that is no number, so that each gets a
        // message that fits.
        if (cli::is_whole_number(*seconds_given)) {
            return fail(fmt::format("--seconds 的值「{}」太大：最多 {} 秒（0 表示不限时）",
                                    cli::shown_value(*seconds_given), std::numeric_limits<std::uint64_t>::max()));
        }
        return fail(fmt::format("--seconds 只认不带符号的整数秒数（0 表示不限时），收到「{}」",
                                cli::shown_value(*seconds_given)));
    }
    // Without --seconds a windowed run gets 0, which stands for no limit, while a run without a
    // window gets its own default and so ends by itself.
    options.seconds = seconds.value_or(options.window ? 0 : headless_default_seconds);

    // The quality note comes before the priority note.
    const Choice quality = choose(args, sources, options.window, "--quality", "quality", parse_quality,
                                  quality_unrecognised, default_quality,
                                  "--quality 只认 high / std1080 / low（也接受 1080p高清 / 1080p标清 / 720p标清），"
                                  "收到「{}」，按 1080P 标清处理",
                                  "high / std1080 / low / highfps", "按 1080P 标清处理");
    const Choice priority =
        choose(args, sources, options.window, "--fps", "fps", parse_priority, priority_unrecognised, default_priority,
               "--fps 只认 smooth / sharpen（也接受 流畅 / 文字），收到「{}」，按流畅优先处理", "smooth / sharpen",
               "按流畅优先处理");
    options.quality = quality.value;
    options.quality_explicit = quality.explicit_choice;
    options.priority = priority.value;
    options.priority_explicit = priority.explicit_choice;

    if (auto server = arg_value(args, "--server")) {
        options.server = std::move(*server);
        // Records that the user named a server, which the address alone cannot show when it equals
        // the built-in one.
        options.server_named = true;
    } else if (auto from_env = cli::trimmed_value(env(sources, "QV_SIGNAL"))) {
        // Trimmed, and an empty QV_SIGNAL counts as unset, as the host reads it: the build's server.
        options.server = std::move(*from_env);
        options.server_named = true;
    } else {
        options.server = default_signal_server();
    }
    // Gathers every occurrence in order: "--send-file a --send-file b" queues a, then b. Stopping
    // one short of the end keeps args[i + 1] inside the list.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--send-file") options.send_files.push_back(args[i + 1]);
    }
    options.out_path = out_given;
    options.password = arg_value(args, "--password");
    // The variable is asked only when the option is absent, and its text is kept as it comes,
    // without the trimming QV_SIGNAL gets.
    if (!options.password) options.password = env(sources, "QV_PASSWORD");
    options.send_keys = arg_value(args, "--send-keys");
    options.pin_fp = arg_value(args, "--pin-fp");
    if (auto trust = arg_value(args, "--trust-file")) options.trust_file = path_from_utf8(*trust);
    if (const auto reconnect_max = arg_value(args, "--reconnect-max")) {
        // Unlike --seconds, an unreadable count does not stop the run: it is noted and the default
        // takes its place. 0 is a valid count and is kept.
        const auto count = read_unsigned<std::uint32_t>(*reconnect_max);
        if (!count && sources.eprint) {
            sources.eprint(fmt::format("--reconnect-max 只认 0 到 {} 的整数，收到「{}」，按 {} 次处理",
                                       std::numeric_limits<std::uint32_t>::max(), cli::shown_value(*reconnect_max),
                                       default_reconnect_max));
        }
        options.reconnect_max = count.value_or(default_reconnect_max);
    }
    options.input_test = flag_present(args, "--input-test");
    options.no_server = flag_present(args, "--no-server");
    options.lan = flag_present(args, "--lan");
    options.tcp = flag_present(args, "--tcp");
    options.no_relay = flag_present(args, "--no-relay");
    options.no_prompt = cli::switch_on(env(sources, "QV_NO_PROMPT"));
    options.clipboard = !flag_present(args, "--no-clipboard");
    // The flag or the variable is enough to turn this on, and no option turns it off again.
    options.strict_identity =
        flag_present(args, "--strict-identity") || cli::switch_on(env(sources, "QV_STRICT_IDENTITY"));
    // On by default with a window, on request without one; --no-auto-reconnect wins even when both
    // flags are given.
    options.auto_reconnect =
        !flag_present(args, "--no-auto-reconnect") && (options.window || flag_present(args, "--auto-reconnect"));
    // Whatever the target: --connect needs no signalling, but --tcp would
    // otherwise be dropped without a word.
    if (options.tcp && options.no_server) return fail(std::string(signal::tcp_without_server_text));
    // These notes come last, so a command line refused above does not print them. Each goes to the
    // log as well as to the user, and none changes the options.
    if (sources.eprint) {
        const auto from_sources = [&sources](const char* name) { return env(sources, name); };
        const std::optional<std::string> notes[] = {
            winui::log_filter_note(env(sources, winui::log_filter_variable)),
            net::tcp_port_base_setting(from_sources).note,
            signal::force_relay_unused_note(env(sources, "QV_FORCE_RELAY"), options.no_server,
                                            signal::built_in_signal_server().has_value()),
            decoder_choice_note(env(sources, "QV_DECODER")),
            app_data_note(env(sources, "APPDATA")),
        };
        for (const auto& note : notes) {
            if (!note) continue;
            log::warn("qv_viewer", "{}", *note);
            sources.eprint(*note);
        }
    }
    return options;
}

// Accepts only what the host can be reached at: a full IPv4 address or "localhost", with a port.
// IPv6 forms are recognised just to give them a message of their own.
Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
    const std::string shown = cli::shown_value(text);
    const auto ipv6_refused = [&] {
        return fail(fmt::format("「{}」是 IPv6 地址：被控端只在 IPv4 上等待连接，请用它的 IPv4 地址", shown));
    };
    const auto form_refused = [&] {
        return fail(fmt::format("「{}」的写法不对：要 IPv4 地址:端口（如 192.168.1.20:47777）或 localhost:端口", shown));
    };
    // A bracket can only open an IPv6 address here, so the rest is not read.
    if (text.starts_with('[')) return ipv6_refused();
    const auto colon = text.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? text : text.substr(0, colon);
    if (colon == std::string_view::npos || host.find(':') != std::string_view::npos) {
        if (asio::error_code code; asio::ip::make_address_v6(std::string(text), code), !code) return ipv6_refused();
        return form_refused();
    }
    const std::string_view port_text = text.substr(colon + 1);
    const auto port = cli::read_port(port_text);
    if (!port || port_text.starts_with('+')) {
        return fail(fmt::format("「{}」的端口不对：要 1 到 65535 之间的整数", shown));
    }
    // Compared exactly, without folding case: "Localhost" goes on to the four-part check and is
    // refused there.
    if (host == "localhost") return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), *port);
    // Four decimal parts, checked here because the system's own reader also
    // takes short forms such as "1.2.3" on Windows.
    if (!is_dotted_quad(host)) return form_refused();
    asio::error_code code;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(std::string(host), code);
    if (code) return form_refused();
    // Addresses no host has: a connection to them would wait out its time-out.
    const std::uint32_t bits = address.to_uint();
    if (bits >> 24 == 0) return fail(fmt::format("{} 不是哪台主机的地址（0.x.x.x 表示“本网络/未指定”）", host));
    if (address.is_multicast()) return fail(fmt::format("{} 是组播地址，不是哪台主机的地址", host));
    if (bits >> 28 == 0xF) return fail(fmt::format("{} 是广播或保留地址，不是哪台主机的地址", host));
    return asio::ip::udp::endpoint(address, *port);
}

// Returns the code in its normal form, or an error that carries the reason the reader gave.
Result<std::string> checked_code(std::string_view typed) {
    auto normal = proto::normalize_code(typed);
    if (!normal) return fail(fmt::format("连接码不合法：{}", normal.error().display()));
    return std::move(*normal);
}

// Keeps the parser's error as the cause beneath a fixed sentence, so the user sees both which
// option was wrong and why.
Error connect_arg_error(const Error& parse_failure) { return Error("--connect 需要 ip:port", parse_failure); }

// Has three outcomes: an error for a bad code or address, a target, or an empty optional when
// neither option was given, which leaves the choice to the caller.
Result<std::optional<ConnectTarget>> command_line_target(ArgSpan args) {
    const auto code = arg_value(args, "--code");
    // Checked as the session checks a code of its own, so that a fallback
    // code is never carried (and remembered) unread.
    if (code) {
        // Only the verdict is used: the normal form is dropped and the target carries the code as
        // it was typed. A bad code is refused even when --connect gives a good address.
        if (auto normal = checked_code(*code); !normal) return std::unexpected(normal.error());
    }
    if (const auto connect = arg_value(args, "--connect")) {
        auto address = parse_socket_address(*connect);
        if (!address) return std::unexpected(connect_arg_error(address.error()));
        // With both options the address is the target and the code travels along as its fallback;
        // without --code that field stays empty.
        return ConnectTarget{DirectTarget{*address, code}};
    }
    if (code) return ConnectTarget{CodeTarget{*code}};
    return std::optional<ConnectTarget>{};
}

}  // namespace qv::viewer
