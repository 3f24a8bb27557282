/*
 * Carries a fixed set of environment variables across an elevated relaunch as one command-line
 * argument. On the starting side the set variables are collected, encoded and placed in the new
 * argument list by elevated_relaunch_args. On the started side take_handover checks that option,
 * removes it and decodes its value, and apply_handed_environment then writes the result to the
 * process environment. Both sides go by handed_variables, so a name outside that list is neither
 * collected nor accepted.
 */
#include "system/relaunch_environment.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"

namespace qv::host {

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

bool is_handed(std::string_view name) {
    return std::find(handed_variables.begin(), handed_variables.end(), name) != handed_variables.end();
}

// Reads digits in pairs, high half first, and knows only the lower case the encoder writes: "4a"
// gives 4 * 16 + 10 = 74, while "4A" or an odd length gives nothing. Empty text gives an empty
// string, which stands for a variable set to an empty value.
std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto high = hex_digits.find(text[i]);
        const auto low = hex_digits.find(text[i + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::string refusal() { return fmt::format("{} 只由被控端提权重启时自己加上，不能手动给出", handover_option); }

}  // namespace

HandedEnvironment environment_to_hand_over() {
    HandedEnvironment environment;
    for (const std::string_view name : handed_variables) {
        if (auto value = env_var(std::string(name).c_str())) environment.emplace(name, std::move(*value));
    }
    return environment;
}

// QV_LOG set to "hi" becomes QV_LOG=6869. The map's ordering gives the same text for the same
// variables each time.
std::string encode_handed_environment(const HandedEnvironment& environment) {
    std::string text;
    for (const auto& [name, value] : environment) {
        if (!text.empty()) text += ',';
        text += name;
        text += '=';
        for (const char c : value) {
            // Without this cast a byte from 0x80 up could be negative and index outside the
            // digits.
            const auto byte = static_cast<unsigned char>(c);
            text += hex_digits[byte >> 4];
            text += hex_digits[byte & 0x0F];
        }
    }
    return text;
}

Result<HandedEnvironment> decode_handed_environment(std::string_view text) {
    HandedEnvironment environment;
    while (!text.empty()) {
        const auto cut = text.find(',');
        const std::string_view entry = text.substr(0, cut);
        // Without a comma the entry is the whole rest, and emptying the text ends the loop.
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        const auto equals = entry.find('=');
        const std::string_view name = entry.substr(0, equals);
        // This test has to come before equals + 1 is used below, since npos + 1 wraps to 0.
        if (equals == std::string_view::npos || !is_handed(name)) {
            return fail(fmt::format("「{}」不是交接的变量", name));
        }
        auto value = from_hex(entry.substr(equals + 1));
        if (!value || !is_valid_utf8(*value)) return fail(fmt::format("{} 的值读不出来", name));
        // An environment value ends at its first NUL: setting it would cut the value silently.
        if (value->find('\0') != std::string::npos) return fail(fmt::format("{} 的值里有 NUL 字符", name));
        if (!environment.emplace(name, std::move(*value)).second) return fail(fmt::format("{} 给了两次", name));
        // The encoder never ends on a comma: one there means the text was cut or made by hand.
        if (cut != std::string_view::npos && text.empty()) return fail("末尾多了一个逗号");
    }
    return environment;
}

Args elevated_relaunch_args(ArgSpan arguments_after_program, const HandedEnvironment& environment) {
    Args args{std::string(handover_option), encode_handed_environment(environment)};
    for (std::size_t i = 0; i < arguments_after_program.size(); ++i) {
        const std::string& argument = arguments_after_program[i];
        if (argument == handover_option) {
            // If the option is the last argument, this step simply ends the loop.
            ++i;  // and its value
        } else if (argument != "--takeover") {
            args.push_back(argument);
        }
    }
    args.push_back("--takeover");
    return args;
}

Result<Handover> take_handover(Args args, const std::function<bool()>& is_elevated) {
    const auto count = std::count(args.begin(), args.end(), handover_option);
    if (count == 0) return Handover{std::move(args), std::nullopt};
    // Four is the smallest valid count: program path, option, value and --takeover.
    if (count > 1 || args.size() < 4 || args[1] != handover_option || args.back() != "--takeover") {
        return fail(refusal(), "不在提权重启给出的位置上");
    }
    if (!is_elevated()) return fail(refusal(), "这个进程没有管理员权限");
    auto environment = decode_handed_environment(args[2]);
    if (!environment) return fail(refusal(), environment.error());
    // Drops indexes 1 and 2, the option and its value; the closing --takeover stays in the
    // arguments.
    args.erase(args.begin() + 1, args.begin() + 3);
    return Handover{std::move(args), std::move(*environment)};
}

void apply_handed_environment(const HandedEnvironment& environment) {
    for (const std::string_view name : handed_variables) {
        const auto found = environment.find(name);
        set_env_var(std::string(name).c_str(),
                    found == environment.end() ? std::nullopt : std::optional<std::string>(found->second));
    }
}

}  // namespace qv::host
