#include "prefs/preferences.hpp"

#include <fmt/format.h>

namespace qv::viewer {
namespace {

// One control message alone on a new unidirectional stream, written and
// finished; the error of whichever step failed.
asio::awaitable<Result<void>> send_control(net::Connection& connection, std::span<const std::uint8_t> message) {
    auto opening = connection.open_uni();
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::unexpected(stream.error());
    auto writing = stream->write_all(message);
    auto written = co_await std::move(writing);
    if (!written) co_return std::unexpected(written.error());
    auto finishing = stream->finish();
    auto finished = co_await std::move(finishing);
    if (!finished) co_return std::unexpected(finished.error());
    co_return Result<void>{};
}

void save(const PreferenceSinks& sinks, std::string_view key, std::string_view value) {
    // A failed write costs only the memory of the choice at the next start.
    if (sinks.settings != nullptr) (void)sinks.settings->set(key, value);
}

asio::awaitable<void> switch_plan(net::Connection& connection, const PreferenceSinks& sinks) {
    const std::uint8_t plan = current_plan.load();
    const std::uint8_t priority = current_priority.load();
    // Saved before sending: a choice made while the connection is down is still the next start's.
    save(sinks, "quality", plan_word(plan));
    save(sinks, "fps", priority_word(priority));
    const auto message = plan_message(plan, priority);
    auto sending = send_control(connection, message);
    auto sent = co_await std::move(sending);
    if (!sent) {
        sinks.out.print(fmt::format("切换画质失败：{}", sent.error().display()));
        co_return;
    }
    sinks.out.print(fmt::format("画面已切换到：{} / {}（被控端下一帧起按新计划编码，实际分辨率/码率见窗口标题）",
                                plan_display_name(plan), priority_display_name(priority)));
}

asio::awaitable<void> switch_clip_mode(net::Connection& connection, const PreferenceSinks& sinks) {
    const bool ask = ask_before_clip_files.load();
    save(sinks, "clip_file_mode", ask ? "ask" : "auto");
    auto sending = send_clip_pref(connection, ask, sinks.out);
    const bool sent = co_await std::move(sending);
    if (sent) sinks.out.print(fmt::format("剪贴板文件模式：{}（已保存）", clip_mode_display_name(ask)));
}

}  // namespace

std::string_view plan_word(std::uint8_t plan) {
    switch (plan) {
    case 0: return "high";
    case 1: return "low";
    case 3: return "highfps";
    default: return "std1080";
    }
}

std::string_view priority_word(std::uint8_t priority) { return priority == 0 ? "sharpen" : "smooth"; }

std::string_view plan_display_name(std::uint8_t plan) {
    switch (plan) {
    case 0: return "1080P 高清";
    case 1: return "720P 标清";
    case 3: return "1080P 高帧率";
    default: return "1080P 标清";
    }
}

std::string_view priority_display_name(std::uint8_t priority) { return priority == 0 ? "文字优先" : "流畅优先"; }

std::string_view clip_mode_display_name(bool ask) { return ask ? "接收前先询问" : "自动接收"; }

std::array<std::uint8_t, 6> plan_message(std::uint8_t plan, std::uint8_t priority) {
    return {'Q', 'V', 'Q', '1', plan, priority};
}

std::array<std::uint8_t, 5> clip_mode_message(bool ask) {
    return {'Q', 'V', 'C', 'A', static_cast<std::uint8_t>(ask ? 1 : 0)};
}

asio::awaitable<bool> send_clip_pref(net::Connection& connection, bool ask, const ViewerOutput& out) {
    const auto message = clip_mode_message(ask);
    auto sending = send_control(connection, message);
    auto sent = co_await std::move(sending);
    if (!sent) out.print(fmt::format("发送剪贴板文件偏好失败：{}", sent.error().display()));
    co_return sent.has_value();
}

asio::awaitable<void> prefs_task(net::Connection connection, MenuCommandReceiver receiver, PreferenceSinks sinks) {
    for (;;) {
        auto taking = receiver.next();
        const std::optional<MenuCommand> id = co_await std::move(taking);
        if (!id) break;
        if (const auto plan = plan_of_command(*id)) {
            current_plan.store(*plan);
        } else if (const auto priority = priority_of_command(*id)) {
            current_priority.store(*priority);
        }
        if (plan_of_command(*id) || priority_of_command(*id)) {
            auto switching = switch_plan(connection, sinks);
            co_await std::move(switching);
        } else if (*id == menu_ask_clip_files) {
            auto switching = switch_clip_mode(connection, sinks);
            co_await std::move(switching);
        }
    }
}

asio::awaitable<void> clip_pref_task(net::Connection connection, bool ask, ViewerOutput out) {
    auto sending = send_clip_pref(connection, ask, out);
    (void)co_await std::move(sending);
}

}  // namespace qv::viewer
