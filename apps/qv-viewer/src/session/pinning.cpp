#include "session/pinning.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qv/proto/code.hpp"
#include "trust/trust_store.hpp"
#include "ui/first_connection_notice.hpp"

namespace qv::viewer {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A stored fingerprint in the grouped form users compare with the host's tray.
std::string grouped(std::string_view fp_hex) {
    if (fp_hex.size() != 64) return std::string(fp_hex);
    return fmt::format("{}-{}-{}-{}", fp_hex.substr(0, 16), fp_hex.substr(16, 16), fp_hex.substr(32, 16),
                       fp_hex.substr(48, 16));
}

// Codes are compared in their normal form, so "abcd-efg-hjk" and "abcdefghjk" match.
std::string code_key(std::string_view code) {
    auto normal = proto::normalize_code(code);
    return normal ? *normal : std::string(code);
}

// An entry for another identity that was reached the same way as this
// connection: the same connection code, or the same direct address.
const HostEntry* same_route_entry(const Stored& store, const HostRoute& route) {
    const std::string code = route.code.empty() ? std::string() : code_key(route.code);
    // The latest sighting speaks for the route.
    const HostEntry* match = nullptr;
    for (const HostEntry& entry : store.hosts) {
        const bool by_code = !code.empty() && !entry.last_code.empty() && code_key(entry.last_code) == code;
        const bool by_address = !route.address.empty() && entry.last_addr == route.address;
        if ((by_code || by_address) && (match == nullptr || entry.last_seen >= match->last_seen)) match = &entry;
    }
    return match;
}

std::string route_text(const HostRoute& route) {
    if (!route.address.empty()) return fmt::format("地址 {}", route.address);
    return fmt::format("连接码 {}", proto::code_to_string(code_key(route.code)));
}

std::string changed_warning(const net::Fingerprint& fingerprint, const HostEntry& before, const HostRoute& route) {
    return fmt::format(
        "警告：经{}连到的被控端换了身份指纹！\n\n以前记下的指纹是：\n{}\n这次它出示的指纹是：\n{}\n\n"
        "可能是被控端重置了身份，也可能有人在冒充它。\n"
        "请和被控端托盘「显示连接码」里的指纹核对 —— 必须完全一致，不一致请立即断开。",
        route_text(route), grouped(before.fp), net::fingerprint_text(fingerprint));
}

std::string changed_refusal(const net::Fingerprint& fingerprint, const HostEntry& before, const HostRoute& route) {
    return fmt::format(
        "经{}连到的被控端换了身份指纹：{}\n以前记下的是：{}\n已开启严格模式（--strict-identity），拒绝连接。\n"
        "确认被控端确实重置了身份后：先不加该选项连一次把新指纹记住，或用 --pin-fp 指定这个指纹。",
        route_text(route), net::fingerprint_text(fingerprint), grouped(before.fp));
}

}  // namespace

std::optional<net::Fingerprint> parse_fingerprint(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-' || c == ':') continue;
        digits.push_back(c);
    }
    if (digits.size() != 64) return std::nullopt;
    net::Fingerprint fingerprint{};
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        const int high = hex_value(digits[2 * i]);
        const int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        fingerprint[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return fingerprint;
}

Error pin_fp_error(std::string_view value) {
    return Error(fmt::format("--pin-fp 需要 64 位十六进制指纹（可带 - 或 : 分隔），实际给的是「{}」", value));
}

std::string seen_ago(std::uint64_t previous, std::uint64_t now) {
    if (previous == 0) return "未知";
    const std::uint64_t s = now > previous ? now - previous : 0;
    if (s < 60) return fmt::format("{} 秒前", s);
    if (s < 3600) return fmt::format("{} 分钟前", s / 60);
    if (s < 86400) return fmt::format("{} 小时前", s / 3600);
    return fmt::format("{} 天前", s / 86400);
}

std::string first_sight_text(const net::Fingerprint& fingerprint) {
    return first_connection_message(net::fingerprint_text(fingerprint));
}

Result<PinReport> check_known_host(const net::Fingerprint& fingerprint, const HostRoute& route,
                                   const PinSettings& settings, const ViewerOutput& out) {
    out.print(fmt::format("被控端身份指纹：{}", net::fingerprint_text(fingerprint)));
    const std::string fp = fingerprint_hex(fingerprint);
    const NoteWriter note = [&out](std::string_view line) { out.eprint(line); };

    bool found = false;
    std::optional<HostEntry> changed_from;
    if (auto stored = load_trust_store(settings.store_path, note); stored) {
        found = find_host(*stored, fp) != nullptr;
        if (!found) {
            if (const HostEntry* before = same_route_entry(*stored, route)) changed_from = *before;
        }
    } else {
        out.eprint(fmt::format("读取被控端列表失败（不影响本次连接）：{}", stored.error().display()));
    }

    if (!found && settings.strict_identity) {
        if (changed_from) return fail(changed_refusal(fingerprint, *changed_from, route));
        return fail(
            fmt::format("遇到没见过的被控端指纹：{}\n已开启严格模式（--strict-identity），拒绝连接。\n"
                        "确认是你要连的机器后：先不加该选项连一次把它记住，或用 --pin-fp 指定这个指纹。",
                        net::fingerprint_text(fingerprint)));
    }

    // Read again right before the change, so a store another viewer saved meanwhile is kept.
    std::optional<Error> store_failure;
    std::optional<HostEntry> previous;
    if (auto stored = load_trust_store(settings.store_path, note); stored) {
        if (const HostEntry* known = find_host(*stored, fp)) previous = *known;
        record_connection(*stored, fp, route.code, settings.now, route.address);
        if (auto saved = save_trust_store(settings.store_path, *stored); !saved) store_failure = saved.error();
    } else {
        store_failure = stored.error();
    }

    // A changed identity is told whatever became of the store: it is the one
    // warning the first-sight text promises.
    if (changed_from) {
        if (store_failure) out.eprint(fmt::format("记不住这台被控端（不影响本次连接）：{}", store_failure->display()));
        const std::string warning = changed_warning(fingerprint, *changed_from, route);
        out.print(warning);
        return PinReport{Sighting::Changed, warning};
    }
    if (store_failure) {
        out.eprint(fmt::format("记不住这台被控端（不影响本次连接）：{}", store_failure->display()));
        return PinReport{Sighting::StoreFailed, {}};
    }
    if (previous) {
        const std::uint32_t connects = previous->connects == UINT32_MAX ? previous->connects : previous->connects + 1;
        out.print(fmt::format("已识别这台被控端（第 {} 次连接，上次 {}）", connects,
                              seen_ago(previous->last_seen, settings.now)));
        return PinReport{Sighting::Known, {}};
    }
    const std::string text = first_sight_text(fingerprint);
    out.print(text);
    return PinReport{Sighting::New, text};
}

}  // namespace qv::viewer
