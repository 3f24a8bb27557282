/*
 * Decides what to make of the fingerprint a host presents, by comparing it with the known-hosts
 * store, and words the questions, refusals and notices that follow. look_up_host takes a store
 * that read_known_hosts loaded earlier and returns a HostSighting without changing anything. For a
 * Changed, Unreadable or Damaged sighting, identity_doubt and identity_refusal build the texts for
 * asking and refusing. Once the host is accepted, record_host takes the same sighting and writes
 * the connection into a freshly read store, and notice_closed later clears the pending notice. The
 * fingerprint in hex is the key that ties these steps to one store entry.
 */
#include "session/pinning.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "qv/proto/code.hpp"
#include "trust/trust_store.hpp"
#include "ui/first_connection_notice.hpp"

namespace qv::viewer {
namespace {

// Takes only 0-9 and lowercase a-f: 'f' gives 'f' - 'a' + 10 = 15, while an uppercase 'A' would
// come out as -22. The text must be in lowercase before it gets here.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Codes are compared in their normal form, so "abcd-efg-hjk" and "abcdefghjk" match.
std::string code_key(std::string_view code) {
    // A text that does not normalise stands for itself, so it can still match an entry that holds
    // exactly the same text.
    auto normal = proto::normalize_code(code);
    return normal ? *normal : std::string(code);
}

// The entry the route was last recorded under, for each way it was dialled
// (the code, the address), when that is another identity than `fp`.
const HostEntry* other_identity_on_route(const Stored& store, const HostRoute& route, std::string_view fp) {
    // An empty key means the route has no code, and the loop then leaves by_code null.
    const std::string code = route.code.empty() ? std::string() : code_key(route.code);
    const HostEntry* by_code = nullptr;
    const HostEntry* by_address = nullptr;
    // One pass finds two independent winners, since the entry that last held the code need not be
    // the one that last held the address. The pointers lead into store.hosts, so the result holds
    // only while that list is unchanged.
    for (const HostEntry& entry : store.hosts) {
        // The latest sighting speaks for a code or an address.
        if (!code.empty() && !entry.last_code.empty() && code_key(entry.last_code) == code &&
            (by_code == nullptr || entry.last_seen >= by_code->last_seen)) {
            // With >= a tie goes to the entry further down the list: for last_seen values 100,
            // 200, 200 the third one wins.
            by_code = &entry;
        }
        if (!route.address.empty() && entry.last_addr == route.address &&
            (by_address == nullptr || entry.last_seen >= by_address->last_seen)) {
            by_address = &entry;
        }
    }
    // Either way of dialling is enough to raise the doubt. If the code was last seen with A and
    // the address with B, a host showing A passes the first test and is still reported with B's
    // entry by the second. When both disagree, the code's entry is returned.
    if (by_code != nullptr && by_code->fp != fp) return by_code;
    if (by_address != nullptr && by_address->fp != fp) return by_address;
    return nullptr;
}

// Once a changed identity is accepted the route is its alone: the code or
// address it was dialled by comes off every other entry, so that no clock
// (one set back, say) gives the route back to the old identity.
void give_route_to(Stored& store, const HostRoute& route, std::string_view fp) {
    const std::string code = route.code.empty() ? std::string() : code_key(route.code);
    for (HostEntry& entry : store.hosts) {
        if (entry.fp == fp) continue;
        // Only the matching field is cleared and the entry stays, so the old identity can still be
        // found by its fingerprint on another route. Comparing through code_key, as
        // other_identity_on_route does, catches a code that was typed in another form.
        if (!code.empty() && !entry.last_code.empty() && code_key(entry.last_code) == code) entry.last_code.clear();
        if (!route.address.empty() && entry.last_addr == route.address) entry.last_addr.clear();
    }
}

std::string route_text(const HostRoute& route) {
    // A route can carry both, as when an address was dialled with a code beside it; the address is
    // then the one named.
    if (!route.address.empty()) return fmt::format("地址 {}", route.address);
    return fmt::format("连接码 {}", proto::code_to_string(code_key(route.code)));
}

// A stored fingerprint in the form the host's tray shows.
std::string stored_fingerprint_text(std::string_view fp_hex) {
    // An entry whose text does not parse is shown as stored, so the message can still be built
    // around it.
    const auto parsed = parse_fingerprint(fp_hex);
    return parsed ? net::fingerprint_text(*parsed) : std::string(fp_hex);
}

}  // namespace

std::optional<net::Fingerprint> parse_fingerprint(std::string_view text) {
    // fingerprint_key does the checking, so the loop below indexes the digits without testing them
    // and relies on getting two for each byte.
    const auto digits = fingerprint_key(text);
    if (!digits) return std::nullopt;
    net::Fingerprint fingerprint{};
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        // The high half comes first: "7f" becomes 7 * 16 + 15 = 127.
        fingerprint[i] = static_cast<std::uint8_t>(hex_value((*digits)[2 * i]) * 16 + hex_value((*digits)[2 * i + 1]));
    }
    return fingerprint;
}

Error pin_fp_error(std::string_view value) {
    return Error(
        fmt::format("--pin-fp 需要 64 位十六进制指纹（可带 - 或 : 分隔），实际给的是「{}」", cli::shown_value(value)));
}

std::string seen_ago(std::uint64_t previous, std::uint64_t now) {
    if (previous == 0) return "未知";
    // If the clock was set back, the unsigned subtraction would wrap to a huge age, so a sighting
    // that lies in the future counts as 0 seconds ago.
    const std::uint64_t s = now > previous ? now - previous : 0;
    // Each test relies on the smaller units having returned already, and the divisions round down:
    // 7199 seconds reads as 1 hour.
    if (s < 60) return fmt::format("{} 秒前", s);
    if (s < 3600) return fmt::format("{} 分钟前", s / 60);
    if (s < 86400) return fmt::format("{} 小时前", s / 3600);
    return fmt::format("{} 天前", s / 86400);
}

std::string first_sight_text(const net::Fingerprint& fingerprint) {
    return first_connection_message(net::fingerprint_text(fingerprint));
}

Result<Stored> read_known_hosts(const PinSettings& settings, const ViewerOutput& out) {
    return load_trust_store(settings.store_path, [&out](std::string_view line) { out.eprint(line); });
}

HostSighting look_up_host(const net::Fingerprint& fingerprint, const HostRoute& route, const Result<Stored>& known,
                          const fs::path& store_path, const ViewerOutput& out) {
    // Printed before the store is consulted, so the user has the fingerprint to compare even when
    // the list could not be read.
    out.print(fmt::format("被控端身份指纹：{}", net::fingerprint_text(fingerprint)));
    // Has to return before `known` is dereferenced below. The cause travels in `unreadable`, which
    // identity_doubt and identity_refusal dereference for this sighting.
    if (!known) return HostSighting{.sighting = Sighting::Unreadable, .unreadable = known.error()};
    HostSighting sighting;
    // Filled before the route is checked, so that a Changed result carries the damage too and
    // identity_doubt can add it to its question.
    if (known->is_damaged() || known->later_version()) sighting.damage = store_damage_text(store_path, *known);
    sighting.later_version = known->later_version();
    const std::string fp = fingerprint_hex(fingerprint);
    if (const HostEntry* other = other_identity_on_route(*known, route, fp)) {
        sighting.sighting = Sighting::Changed;
        // Copied, because `other` points into the caller's store.
        sighting.before = *other;
        return sighting;
    }
    // What a later viewer's entries mean this one cannot tell (a list of
    // hosts turned away would read like one of pins): none vouches for a host.
    const bool found = !known->later_version() &&
                       std::ranges::any_of(known->hosts, [&fp](const HostEntry& entry) { return entry.fp == fp; });
    if (found) {
        sighting.sighting = Sighting::Known;
    } else {
        // Not finding the host proves little when part of the list did not read, so New is given
        // only if there is no damage text.
        sighting.sighting = sighting.damage.empty() ? Sighting::New : Sighting::Damaged;
    }
    return sighting;
}

Error stranger_refusal(const net::Fingerprint& fingerprint) {
    return Error(
        fmt::format("遇到没见过的被控端指纹：{}\n已开启严格模式（--strict-identity），拒绝连接。\n"
                    "确认是你要连的机器后：先不加该选项连一次把它记住，或用 --pin-fp 指定这个指纹。",
                    net::fingerprint_text(fingerprint)));
}

std::string changed_identity_question(const net::Fingerprint& fingerprint, const HostEntry& before,
                                      const HostRoute& route) {
    // The old fingerprint goes through stored_fingerprint_text so that it appears in the same form
    // as the new one and the two can be compared by eye.
    return fmt::format(
        "警告：经{}连到的被控端换了身份指纹！\n\n以前记下的指纹是：\n{}\n这次它出示的指纹是：\n{}\n\n"
        "可能是被控端重置了身份，也可能有人在冒充它。\n"
        "请和被控端托盘「显示连接码」里的指纹核对 —— 必须完全一致。\n\n"
        "一致：点「确定」记下新指纹并继续连接。\n不一致或拿不准：点「取消」，不会发出访问密码。",
        route_text(route), stored_fingerprint_text(before.fp), net::fingerprint_text(fingerprint));
}

Error changed_identity_refusal(const net::Fingerprint& fingerprint, const HostEntry& before, const HostRoute& route,
                               std::string_view why) {
    // The same text is shown as the fingerprint and offered as the --pin-fp argument, so it has to
    // stay a form that parse_fingerprint accepts.
    const std::string now = net::fingerprint_text(fingerprint);
    return Error(
        fmt::format("经{}连到的被控端换了身份指纹：{}\n以前记下的是：{}\n{}，拒绝连接（没有发出访问密码）。\n"
                    "确认被控端确实重置了身份后，用 --pin-fp {} 连一次即可接受这个新指纹。",
                    route_text(route), now, stored_fingerprint_text(before.fp), why, now));
}

std::string unreadable_store_question(const net::Fingerprint& fingerprint, const Error& cause) {
    return fmt::format(
        "读不出已知被控端列表，没法确认这台被控端是不是以前连过的那台：\n{}\n\n它出示的身份指纹是：\n{}\n\n"
        "请和被控端托盘「显示连接码」里的指纹核对 —— 必须完全一致。\n\n"
        "一致：点「确定」继续连接。\n不一致或拿不准：点「取消」，不会发出访问密码。",
        cause.display(), net::fingerprint_text(fingerprint));
}

Error unreadable_store_refusal(const net::Fingerprint& fingerprint, const Error& cause, std::string_view why) {
    const std::string now = net::fingerprint_text(fingerprint);
    return Error(
        fmt::format("读不出已知被控端列表，没法确认被控端的身份指纹：{}\n原因：{}\n"
                    "{}，拒绝连接（没有发出访问密码）。\n"
                    "确认这就是你要连的机器后，用 --pin-fp {} 连接即可，不必读这个列表。",
                    now, cause.display(), why, now));
}

std::string damaged_store_question(const net::Fingerprint& fingerprint, const HostSighting& sighting) {
    // The two questions promise different things about the file: a later version's list stays as
    // it is and the host is not recorded, while a damaged one is rewritten after consent. The
    // words must stay in step with the DamagedStore value handed to record_host.
    if (sighting.later_version) {
        return fmt::format(
            "已知被控端列表是新版本的程序写的，本程序读不懂它，没法确认这台被控端是不是以前连过的那台：\n{}\n\n"
            "它出示的身份指纹是：\n{}\n\n请和被控端托盘「显示连接码」里的指纹核对 —— 必须完全一致。\n\n"
            "一致：点「确定」继续连接（这个列表不会被改动，也不会记下这台被控端）。\n"
            "不一致或拿不准：点「取消」，不会发出访问密码。",
            sighting.damage, net::fingerprint_text(fingerprint));
    }
    return fmt::format(
        "第一次连到这台被控端？已知被控端列表损坏了，读得出的记录里没有它：\n{}\n"
        "它也许就在读不出的部分里，以前记下的也许是另一个指纹。\n\n它出示的身份指纹是：\n{}\n\n"
        "请和被控端托盘「显示连接码」里的指纹核对 —— 必须完全一致。\n\n"
        "一致：点「确定」记下它并继续连接（列表会重写，读得出的记录都保留，原文件留底）。\n"
        "不一致或拿不准：点「取消」，不会发出访问密码。",
        sighting.damage, net::fingerprint_text(fingerprint));
}

Error damaged_store_refusal(const net::Fingerprint& fingerprint, const HostSighting& sighting, std::string_view why) {
    const std::string now = net::fingerprint_text(fingerprint);
    // The way out differs as well: a later version's list is left alone, so confirming in a box
    // would not be remembered, and --trust-file is offered in its place.
    if (sighting.later_version) {
        return Error(fmt::format(
            "已知被控端列表是新版本的程序写的，本程序没法凭它确认被控端的身份指纹：{}\n原因：{}\n"
            "{}，拒绝连接（没有发出访问密码）。\n"
            "确认这就是你要连的机器后，用 --pin-fp {} 连接；或用 --trust-file 给本程序另用一个列表。那个文件本程序不会改动。",
            now, sighting.damage, why, now));
    }
    return Error(fmt::format(
        "已知被控端列表损坏了，读得出的记录里没有这台被控端：{}\n原因：{}\n{}，拒绝连接（没有发出访问密码）。\n"
        "确认这就是你要连的机器后：有窗口时连一次，核对指纹后点「确定」（列表会重写，读得出的记录都保留，原文件留底）；"
        "或用 --pin-fp {} 连接。",
        now, sighting.damage, why, now));
}

IdentityDoubt identity_doubt(const net::Fingerprint& fingerprint, const HostSighting& sighting,
                             const HostRoute& route) {
    // The last case has no test of its own: whatever is neither Damaged nor Unreadable is handled
    // as Changed and dereferences `before`. look_up_host leaves that empty for Known and New, so
    // those must not be passed in.
    if (sighting.sighting == Sighting::Damaged) {
        // The string_view members refer to literals and constants with static lifetime, so the
        // returned struct can outlive this call; `question` is built at run time and is therefore
        // an owned string.
        return IdentityDoubt{
            .caption = sighting.later_version ? later_store_caption : first_connection_caption,
            .question = damaged_store_question(fingerprint, sighting),
            .no_window = "没有窗口可以确认它的指纹",
            .rerun = "自动重连不接受没有确认过的指纹",
            .cancelled = sighting.later_version
                             ? "已取消连接：已知被控端列表是新版本程序的，指纹没有被确认（没有发出访问密码）"
                             : "已取消连接：已知被控端列表损坏了，指纹没有被确认（没有发出访问密码）",
            .settled = sighting.later_version ? "已知被控端列表是新版本程序的" : "已知被控端列表损坏了"};
    }
    if (sighting.sighting == Sighting::Unreadable) {
        return IdentityDoubt{.caption = unreadable_store_caption,
                             .question = unreadable_store_question(fingerprint, *sighting.unreadable),
                             .no_window = "没有窗口可以确认它的指纹",
                             .rerun = "自动重连不接受没有确认过的指纹",
                             .cancelled = "已取消连接：读不出已知被控端列表，指纹没有被确认（没有发出访问密码）",
                             .settled = "读不出已知被控端列表"};
    }
    std::string question = changed_identity_question(fingerprint, *sighting.before, route);
    // The user who accepts it should know the rest of the list is damaged too.
    if (!sighting.damage.empty()) {
        question += fmt::format("\n\n另外：{}。{}", sighting.damage,
                                sighting.later_version ? "本程序不会改动它，也不会记下新指纹。"
                                                       : "确定后列表会重写，读得出的记录都保留，原文件留底。");
    }
    return IdentityDoubt{.caption = changed_identity_caption,
                         .question = std::move(question),
                         .no_window = "没有窗口可以确认新指纹",
                         .rerun = "自动重连不接受没有确认过的新指纹",
                         .cancelled = "已取消连接：被控端换了身份指纹，新指纹没有被确认（没有发出访问密码）",
                         .settled = "被控端换了身份指纹"};
}

Error identity_refusal(const net::Fingerprint& fingerprint, const HostSighting& sighting, const HostRoute& route,
                       std::string_view why) {
    // Shares the precondition of identity_doubt: look_up_host sets `unreadable` only for
    // Unreadable and `before` only for Changed, and each is dereferenced without a test.
    if (sighting.sighting == Sighting::Unreadable) {
        return unreadable_store_refusal(fingerprint, *sighting.unreadable, why);
    }
    if (sighting.sighting == Sighting::Damaged) return damaged_store_refusal(fingerprint, sighting, why);
    Error refusal = changed_identity_refusal(fingerprint, *sighting.before, route, why);
    // The pin that caught it is one of what still read of a damaged list.
    if (sighting.damage.empty()) return refusal;
    return Error(fmt::format("{}\n另外：{}。", refusal.message(), sighting.damage));
}

PinReport record_host(const net::Fingerprint& fingerprint, const HostRoute& route, const HostSighting& sighting,
                      const PinSettings& settings, DamagedStore damaged, const ViewerOutput& out) {
    const std::string fp = fingerprint_hex(fingerprint);
    const NoteWriter note = [&out](std::string_view line) { out.eprint(line); };
    // The user compared this fingerprint in a box (or the pin named it): the
    // route is its own now, and no first-sight notice is owed for it.
    const bool confirmed = sighting.sighting == Sighting::Changed || sighting.sighting == Sighting::Unreadable ||
                           sighting.sighting == Sighting::Damaged;
    // Lives outside the callback because the choice of message after saving depends on it: it
    // tells what the store held before this connection.
    std::optional<HostEntry> previous;
    // Read again under the lock right before the change, so a store another
    // viewer saved meanwhile is kept.
    auto recorded = change_trust_store(settings.store_path, note, damaged, [&](Stored& store) {
        // Emptied first, so that it reflects only the store handed to this run of the callback.
        previous.reset();
        // The message below needs the count and time from before record_connection, so the copy
        // has to be taken first.
        if (const HostEntry* known = find_host(store, fp)) previous = *known;
        record_connection(store, fp, route.code, settings.now, route.address);
        // Looked up after recording, because a new host has no entry before that; the dereference
        // relies on record_connection having left one.
        HostEntry& entry = *find_host(store, fp);
        if (confirmed) {
            // Skips the entry of `fp`, so this host keeps the route just recorded while the others
            // lose it.
            give_route_to(store, route, fp);
            entry.notice_pending = false;
        } else {
            // Shown until its user closes it; printed, it was all a run without a box could show.
            entry.notice_pending = settings.notice_box && (!previous || previous->notice_pending);
        }
        return true;
    });
    if (!recorded) {
        const std::string why = recorded.error().display();
        out.eprint(fmt::format("记不住这台被控端（不影响本次连接）：{}", why));
        // A new host is shown all the same: its fingerprint is still the
        // user's to compare, and the next connection meets it as new again.
        if (sighting.sighting != Sighting::New) return PinReport{Sighting::StoreFailed, {}};
        const std::string text = unremembered_host_message(net::fingerprint_text(fingerprint), why);
        out.print(text);
        return PinReport{Sighting::StoreFailed, text};
    }
    // These cases go by the sighting, since it was settled before recording; the ones below go by
    // what the store held under the lock. A host looked up as New is thus greeted as known if
    // another viewer recorded it and its notice was closed in between.
    if (sighting.sighting == Sighting::Changed) {
        out.print(fmt::format("已记下新的身份指纹：{}", net::fingerprint_text(fingerprint)));
        return PinReport{Sighting::Changed, {}};
    }
    if (sighting.sighting == Sighting::Unreadable || sighting.sighting == Sighting::Damaged) {
        out.print(fmt::format("已记下这台被控端的身份指纹：{}", net::fingerprint_text(fingerprint)));
        return PinReport{sighting.sighting, {}};
    }
    if (previous && !previous->notice_pending) {
        // The count shown includes this connection: 4 before makes this the 5th. At UINT32_MAX it
        // stays put, as adding one would wrap to 0.
        const std::uint32_t connects = previous->connects == UINT32_MAX ? previous->connects : previous->connects + 1;
        out.print(fmt::format("已识别这台被控端（第 {} 次连接，上次 {}）", connects,
                              seen_ago(previous->last_seen, settings.now)));
        return PinReport{Sighting::Known, {}};
    }
    // Reached by a new host and by one whose earlier notice is still pending. Both get the full
    // text, and `previous` decides which of the two is reported.
    const std::string text = first_sight_text(fingerprint);
    out.print(text);
    return PinReport{previous ? Sighting::Known : Sighting::New, text};
}

void notice_closed(const net::Fingerprint& fingerprint, const PinSettings& settings, const ViewerOutput& out) {
    const NoteWriter note = [&out](std::string_view line) { out.eprint(line); };
    const std::string fp = fingerprint_hex(fingerprint);
    // Passes DamagedStore::leave, since closing a notice is no consent to rewriting a damaged
    // list.
    auto saved = change_trust_store(settings.store_path, note, DamagedStore::leave, [&fp](Stored& store) {
        HostEntry* entry = find_host(store, fp);
        // The entry may be gone or already settled by another viewer; returning false then says
        // that nothing was changed.
        if (entry == nullptr || !entry->notice_pending) return false;
        entry->notice_pending = false;
        return true;
    });
    if (!saved) out.eprint(fmt::format("记不住这台被控端（不影响本次连接）：{}", saved.error().display()));
}

}  // namespace qv::viewer
