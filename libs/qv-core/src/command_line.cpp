#include "qv/core/command_line.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"

namespace qv::cli {

namespace {

// Long enough for any path or address a user types, short enough for one line.
constexpr std::size_t shown_chars = 80;

bool names_an_option(const OptionTable& table, std::string_view argument) {
    return std::ranges::find(table.flags, argument) != table.flags.end() ||
           std::ranges::any_of(table.values, [&](const ValueOption& option) { return option.name == argument; });
}

}  // namespace

std::optional<std::string> arg_value(ArgSpan args, std::string_view name) {
    const auto found = std::ranges::find(args, name);
    if (found == args.end() || std::next(found) == args.end()) return std::nullopt;
    return *std::next(found);
}

bool flag_present(ArgSpan args, std::string_view name) { return std::ranges::find(args, name) != args.end(); }

std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t limit) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > limit || number > (limit - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

bool is_whole_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint16_t> read_port(std::string_view text) {
    const auto port = read_unsigned(text, 65535);
    if (!port || *port == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*port);
}

std::string shown_value(std::string_view text) { return printable_text(text, shown_chars); }

Result<void> check_option_values(ArgSpan args, const OptionTable& table) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto option = std::ranges::find(table.values, args[i], &ValueOption::name);
        if (option == table.values.end()) continue;
        if (i + 1 == args.size()) {
            return fail(fmt::format("{} 后面要跟 {}，但它是最后一个参数，没有值", option->name, option->value));
        }
        const std::string& value = args[i + 1];
        if (names_an_option(table, value)) {
            return fail(fmt::format("{} 后面要跟 {}，但跟着的是另一个选项 {}（{} 的值漏掉了？）", option->name,
                                    option->value, value, option->name));
        }
        if (option->kind != ValueKind::text && trim_white_space(value).empty()) {
            return fail(fmt::format("{} 后面要跟 {}，但给的是空值（脚本里的变量没取到值？）", option->name,
                                    option->value));
        }
        ++i;  // the value is no option of its own
    }
    return {};
}

bool is_off_word(std::string_view value) {
    std::string word(trim_white_space(value));
    std::ranges::transform(word, word.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return word == "0" || word == "false" || word == "no" || word == "off";
}

bool switch_on(const std::optional<std::string>& value) { return value && !is_off_word(*value); }

bool env_switch(const char* name) { return switch_on(env_var(name)); }

std::optional<std::string> env_text(const char* name) { return trimmed_value(env_var(name)); }

std::optional<std::string> trimmed_value(const std::optional<std::string>& value) {
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string env_value_note(std::string_view name, std::string_view value, std::string_view why,
                           std::string_view instead) {
    return fmt::format("环境变量 {} 的值「{}」{}，{}", name, shown_value(value), why, instead);
}

}  // namespace qv::cli
