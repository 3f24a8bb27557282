// The keyboard hook's decisions: what passes, what is swallowed and what the
// host gets, with the toast's Alt+V and the paste guard while clipboard files
// are sent; then the same on the process-wide cells.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "window/hook_cells.hpp"
#include "window/input_events.hpp"
#include "window/key_hook.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

const HookClock::time_point t0 = HookClock::time_point{} + 100s;

KeyHookInput key(std::uint16_t vk, bool released = false) {
    KeyHookInput input;
    input.vk = vk;
    input.released = released;
    input.now = t0;
    return input;
}

template <class F>
KeyHookInput with(KeyHookInput input, F change) {
    change(input);
    return input;
}

TEST(KeyHookDecision, Table) {
    const auto sending = [](KeyHookInput& in) {
        in.send_in_progress = true;
        in.bytes_sent = 512 * 1024;
        in.bytes_total = 2 * 1024 * 1024;
    };
    const auto ctrl = [](KeyHookInput& in) { in.ctrl_down = true; };
    const auto asked = [](KeyHookInput& in) {
        in.request_shown = true;
        in.alt_down = true;
    };
    const BusyNotice busy{"文件还在传输", "25%（512 KB / 2.0 MB），传完会提示"};
    struct Case {
        const char* name;
        KeyHookInput input;
        KeyHookAction action;
        std::optional<bool> paste_swallowed;
        std::optional<BusyNotice> notice;
    };
    const Case cases[] = {
        {"not HC_ACTION", with(key(0x41), [](auto& in) { in.action = false; }), KeyHookAction::Pass, {}, {}},
        {"another window in front",
         with(key(0x41), [](auto& in) { in.foreground = false; }),
         KeyHookAction::Pass,
         {},
         {}},
        {"typed key", key(0x41), KeyHookAction::Forward, {}, {}},
        {"injected key", with(key(0x41), [](auto& in) { in.injected = true; }), KeyHookAction::Pass, {}, {}},
        {"injected with QV_FORWARD_INJECTED",
         with(key(0x41), [](auto& in) { in.injected = in.forward_injected = true; }),
         KeyHookAction::Forward,
         {},
         {}},
        {"Alt+V press while a toast asks", with(key(vk_v), asked), KeyHookAction::Swallow, {}, {}},
        {"V release while a toast asks", with(key(vk_v, true), asked), KeyHookAction::Forward, {}, {}},
        {"Alt+V without a toast",
         with(key(vk_v), [](auto& in) { in.alt_down = true; }),
         KeyHookAction::Forward,
         {},
         {}},
        {"V while a toast asks, no Alt",
         with(key(vk_v), [](auto& in) { in.request_shown = true; }),
         KeyHookAction::Forward,
         {},
         {}},
        {"Ctrl+V while sending", with(with(key(vk_v), sending), ctrl), KeyHookAction::Swallow, true, busy},
        {"Shift+Insert while sending", with(with(key(vk_insert), sending), [](auto& in) { in.shift_down = true; }),
         KeyHookAction::Swallow, true, busy},
        {"Ctrl+V within 1.2 s of the last notice",
         with(with(key(vk_v), sending),
              [](auto& in) {
                  in.ctrl_down = true;
                  in.last_busy_notice = t0 - 1199ms;
              }),
         KeyHookAction::Swallow,
         true,
         {}},
        {"Ctrl+V 1.2 s after the last notice",
         with(with(key(vk_v), sending),
              [](auto& in) {
                  in.ctrl_down = true;
                  in.last_busy_notice = t0 - 1200ms;
              }),
         KeyHookAction::Swallow, true, busy},
        {"V release after a swallowed paste",
         with(with(key(vk_v, true), sending), [](auto& in) { in.paste_swallowed = true; }),
         KeyHookAction::Swallow,
         false,
         {}},
        {"Insert release after a swallowed paste",
         with(with(key(vk_insert, true), sending), [](auto& in) { in.paste_swallowed = true; }),
         KeyHookAction::Swallow,
         false,
         {}},
        {"V release with nothing swallowed", with(key(vk_v, true), sending), KeyHookAction::Forward, {}, {}},
        {"V press without Ctrl while sending", with(key(vk_v), sending), KeyHookAction::Forward, {}, {}},
        {"Insert without Shift while sending", with(key(vk_insert), sending), KeyHookAction::Forward, {}, {}},
        {"Ctrl+V release while sending", with(with(key(0xA2, true), sending), ctrl), KeyHookAction::Forward, {}, {}},
        {"Ctrl+V when nothing is sent", with(key(vk_v), ctrl), KeyHookAction::Forward, {}, {}},
        {"injected Ctrl+V while sending passes",
         with(with(with(key(vk_v), sending), ctrl), [](auto& in) { in.injected = true; }),
         KeyHookAction::Pass,
         {},
         {}},
    };
    for (const Case& c : cases) {
        const KeyHookDecision decision = decide_key_hook(c.input);
        EXPECT_EQ(decision.action, c.action) << c.name;
        EXPECT_EQ(decision.paste_swallowed, c.paste_swallowed) << c.name;
        EXPECT_EQ(decision.notice, c.notice) << c.name;
    }
}

TEST(KeyHookDecision, BusyPercentNeverShowsAHundred) {
    EXPECT_EQ(busy_notice_body(0, 0), "0%（0 B / 0 B），传完会提示");
    EXPECT_EQ(busy_notice_body(1023, 1024), "99%（1023 B / 1 KB），传完会提示");
    EXPECT_EQ(busy_notice_body(1024, 1024), "99%（1 KB / 1 KB），传完会提示");
    EXPECT_EQ(busy_notice_body(std::uint64_t{1} << 62, std::uint64_t{1} << 63).substr(0, 2), "1%");
}

asio::awaitable<std::vector<UiInputEvent>> drain(InputEventReceiver& receiver, std::size_t count) {
    std::vector<UiInputEvent> events;
    while (events.size() < count) {
        auto next = receiver.next();
        auto event = co_await std::move(next);
        if (!event) break;
        events.push_back(*event);
    }
    co_return events;
}

TEST(KeyHook, CtrlSwallowedByTheHookStillGuardsThePasteAndTheNoticeComesOnce) {
    release_held_input();
    asio::io_context io;
    auto channel = make_input_queue(io.get_executor());
    publish_input_sender(std::move(channel.sender));
    reset_last_busy_notice();
    clip_send_progress.in_progress = true;
    clip_send_progress.paste_swallowed = false;
    clip_send_progress.bytes_sent = 100;
    clip_send_progress.bytes_total = 400;
    std::vector<BusyNotice> shown;
    const auto show = [&](const BusyNotice& notice) { shown.push_back(notice); };
    const auto press = [&](std::uint16_t vk, bool released, HookClock::time_point at) {
        // The system's key state never sees Ctrl: the hook swallowed it.
        return handle_hook_key(KeyHookFacts{.released = released, .vk = vk}, at, show);
    };

    EXPECT_EQ(press(vk_lcontrol, false, t0), KeyHookAction::Forward);
    EXPECT_EQ(press(vk_v, false, t0), KeyHookAction::Swallow);
    EXPECT_TRUE(clip_send_progress.paste_swallowed);
    EXPECT_EQ(press(vk_v, true, t0 + 50ms), KeyHookAction::Swallow);
    EXPECT_FALSE(clip_send_progress.paste_swallowed);
    EXPECT_EQ(press(vk_v, false, t0 + 500ms), KeyHookAction::Swallow);
    EXPECT_EQ(press(vk_v, true, t0 + 550ms), KeyHookAction::Swallow);
    EXPECT_EQ(press(vk_lcontrol, true, t0 + 600ms), KeyHookAction::Forward);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].body, "25%（100 B / 400 B），传完会提示");

    // The host got Ctrl down and up, never the V.
    clip_send_progress.in_progress = false;
    EXPECT_EQ(press(vk_v, false, t0 + 700ms), KeyHookAction::Forward);
    auto future = asio::co_spawn(io, drain(channel.receiver, 3), asio::use_future);
    io.run();
    const std::vector<UiInputEvent> expected{UiInputEvent::key(false, false, vk_lcontrol),
                                             UiInputEvent::key(false, true, vk_lcontrol),
                                             UiInputEvent::key(false, false, vk_v)};
    EXPECT_EQ(future.get(), expected);
    EXPECT_EQ(held_keys_snapshot(), (std::vector<HeldKey>{{vk_v, false}}));
    release_held_input();
}

// An injected key the hook lets through is sent by the window procedure's
// key message alone: the hook queues nothing for it and holds nothing.
TEST(KeyHook, InjectedKeysLetThroughAreLeftToTheWindowProcedure) {
    release_held_input();
    asio::io_context io;
    auto channel = make_input_queue(io.get_executor());
    publish_input_sender(std::move(channel.sender));
    const auto noop = [](const BusyNotice&) {};
    EXPECT_EQ(handle_hook_key(KeyHookFacts{.injected = true, .vk = 0x41}, t0, noop), KeyHookAction::Pass);
    EXPECT_EQ(handle_hook_key(KeyHookFacts{.injected = true, .released = true, .vk = 0x41}, t0, noop),
              KeyHookAction::Pass);
    EXPECT_TRUE(held_keys_snapshot().empty());
    // With QV_FORWARD_INJECTED the hook sends it and swallows it: no message follows.
    EXPECT_EQ(handle_hook_key(KeyHookFacts{.injected = true, .vk = 0x43, .forward_injected = true}, t0, noop),
              KeyHookAction::Forward);
    push_input_event(UiInputEvent::wheel(1));  // the end of what the hook queued
    auto future = asio::co_spawn(io, drain(channel.receiver, 2), asio::use_future);
    io.run();
    EXPECT_EQ(future.get(), (std::vector<UiInputEvent>{UiInputEvent::key(false, false, 0x43), UiInputEvent::wheel(1)}));
    release_held_input();
}

}  // namespace
}  // namespace qv::viewer
