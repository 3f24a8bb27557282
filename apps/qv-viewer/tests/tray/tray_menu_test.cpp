// The tray menu's contents and commands, and where toasts are placed: logic
// tables that hold on every platform.
#include "tray/tray_menu.hpp"
#include "tray/toast_anchor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace qv::viewer {
namespace {

// Checks pure functions against expected values, without opening a menu or a toast. The menu tests
// call tray_menu_entries with explicit arguments, then run command ids through
// menu_command_action, which changes process-wide values and posts preference ids to the published
// queue. A coroutine on a local io_context reads that queue back. The toast test feeds
// toast_anchor_point's result into anchored_placement, so the anchor and the final place are
// checked both apart and together.
TEST(TrayMenu, ShowsTheCurrentChoicesChecked) {
    // Plan numbers are not menu positions: 2 checks the third item, but 1 is menu_plan_low, listed
    // fourth, and 3 is menu_plan_highfps, listed second.
    const auto entries = tray_menu_entries(true, 2, false, true);
    std::vector<std::string> plans;
    bool inside = false;
    for (const auto& entry : entries) {
        if (entry.kind == TrayMenuEntry::Kind::SubmenuStart) inside = true;
        if (entry.kind == TrayMenuEntry::Kind::SubmenuEnd) inside = false;
        if (inside && entry.kind == TrayMenuEntry::Kind::Item)
            plans.push_back(entry.text + (entry.checked ? " ✓" : ""));
    }
    EXPECT_EQ(plans, (std::vector<std::string>{
                         "1080P 高清（码率 100%，画质优先）", "1080P 高帧率（码率 100%，最高 35 帧）",
                         "1080P 标清（分辨率不变，码率约 60%） ✓", "720P 标清（降到 720p，码率约 25%）"}));
    EXPECT_EQ(entries.front().text, "隐藏画面窗口");
    EXPECT_EQ(tray_menu_entries(false, 0, true, false).front().text, "显示画面窗口");
    for (const auto& entry : tray_menu_entries(false, 0, true, false)) {
        if (entry.id == menu_ask_clip_files) EXPECT_TRUE(entry.checked);
        if (entry.id == menu_compact_toasts) EXPECT_FALSE(entry.checked);
        if (entry.id == menu_plan_high) EXPECT_TRUE(entry.checked);
    }
    EXPECT_EQ(entries.back().text, "退出");
    EXPECT_EQ(entries.back().id, menu_quit);
}

// What each command changes at once and what it leaves queued for the session.
TEST(TrayMenu, CommandsChangeTheChoicesAndQueueOnlyPreferences) {
    asio::io_context io;
    MenuCommandChannel channel = make_menu_command_queue(io.get_executor());
    publish_menu_command_sender(channel.sender);
    current_plan = 2;
    current_priority = 1;
    ask_before_clip_files = false;

    struct Case {
        MenuCommand id;
        MenuAction action;
        std::uint8_t plan, priority;
        bool ask;
    };
    const std::vector<Case> cases = {
        {menu_plan_low, MenuAction::None, 1, 1, false},
        {menu_priority_sharpen, MenuAction::None, 1, 0, false},
        {menu_ask_clip_files, MenuAction::None, 1, 0, true},
        {menu_ask_clip_files, MenuAction::None, 1, 0, false},  // twice: back where it started, queued twice
        {menu_plan_highfps, MenuAction::None, 3, 0, false},
        {menu_priority_smooth, MenuAction::None, 3, 1, false},
        {menu_toggle_window, MenuAction::ToggleWindow, 3, 1, false},
        {menu_quit, MenuAction::Quit, 3, 1, false},
        {menu_compact_toasts, MenuAction::ToggleCompactToasts, 3, 1, false},
        {menu_nothing, MenuAction::None, 3, 1, false},
        {999, MenuAction::None, 3, 1, false},
    };
    // The rows build on each other, since nothing is reset between them: plan 2 becomes 1 in the
    // first row and stays 1 until menu_plan_highfps makes it 3. Reordering or inserting a row
    // changes what the later ones must expect.
    for (const Case& c : cases) {
        EXPECT_EQ(menu_command_action(c.id), c.action) << c.id;
        EXPECT_EQ(current_plan.load(), c.plan) << c.id;
        EXPECT_EQ(current_priority.load(), c.priority) << c.id;
        EXPECT_EQ(ask_before_clip_files.load(), c.ask) << c.id;
    }

    std::vector<MenuCommand> queued;
    // The coroutine reaches its captures through this closure, so drain has to stay a named local
    // that outlives io.run(); a temporary lambda would leave it with dangling references.
    auto drain = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto taking = channel.receiver.next();
            auto id = co_await std::move(taking);
            if (!id) co_return;
            queued.push_back(*id);
        }
    };
    asio::co_spawn(io, drain(), asio::detached);
    // The time limit is needed because the reader does not finish on an empty queue: it takes the
    // six ids, then waits for another.
    io.run_for(std::chrono::milliseconds(200));
    // A later session's queue replaces this one and closes it.
    publish_menu_command_sender(MenuCommandSender(nullptr));
    // Returns only when drain has ended, which takes an empty result from next(). If replacing the
    // sender did not close the old queue, the test would hang here.
    io.run();
    EXPECT_EQ(queued, (std::vector<MenuCommand>{menu_plan_low, menu_priority_sharpen, menu_ask_clip_files,
                                                menu_ask_clip_files, menu_plan_highfps, menu_priority_smooth}));
    post_pref_command(menu_plan_low);  // no queue: dropped without harm
    // These values outlive the test, and the rows leave the plan at 3. The clipboard choice needs
    // no reset, as its two toggles end at false.
    current_plan = 2;
    current_priority = 1;
}

TEST(ToastAnchor, AtThePictureWindowWhileItIsOnScreen) {
    const winui::WorkArea screen{0, 0, 2560, 1400};
    const AnchorWindow shown{true, false, winui::ToastRect{300, 200, 1580, 920}};
    // Each variant differs from the shown window in one field, so that field alone accounts for
    // the fall back to the screen corner.
    AnchorWindow minimised = shown;
    minimised.minimised = true;
    AnchorWindow hidden = shown;
    hidden.visible = false;
    AnchorWindow unreadable = shown;
    unreadable.client.reset();
    const AnchorWindow narrow{true, false, winui::ToastRect{300, 200, 492, 400}};  // 192 wide: half a 384 toast

    struct Case {
        const char* name;
        int scale;
        bool compact;
        winui::WorkArea area;
        std::optional<AnchorWindow> window;
        ToastAnchorPoint point;
    };
    // Offsets grow with the scale. At 100 % the window's top 200 plus the margin 16 gives 216, and
    // compact adds 36 for 252; at 150 % these are 24 and 54, giving 224 and 278. Without a usable
    // window the offset is 52 from the work area's top: at 125 % that is 65, and 40 + 65 = 105.
    const std::vector<Case> cases = {
        {"window", 100, false, screen, shown, {1580, 216, 16}},
        {"window, compact", 100, true, screen, shown, {1580, 252, 16}},
        {"window at 150 %", 150, false, screen, shown, {1580, 224, 24}},
        {"window, compact at 150 %", 150, true, screen, shown, {1580, 278, 24}},
        {"no window", 100, false, screen, std::nullopt, {2560, 52, 16}},
        {"minimised", 100, false, screen, minimised, {2560, 52, 16}},
        {"hidden", 100, true, screen, hidden, {2560, 88, 16}},
        {"client unreadable", 100, false, screen, unreadable, {2560, 52, 16}},
        {"window not wider than half the toast", 100, false, screen, narrow, {2560, 52, 16}},
        {"empty work area", 100, false, {0, 0, 0, 0}, std::nullopt, {1920, 52, 16}},
        {"work area below a top bar", 125, false, {0, 40, 1920, 1080}, std::nullopt, {1920, 105, 20}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toast_anchor_point(c.scale, 384, c.compact, c.area, c.window), c.point) << c.name;

    // The left edge is the anchor less margin and width: 1580 - 16 - 384 = 1180.
    const winui::ToastPlacement place = anchored_placement({1580, 216, 16}, 384);
    EXPECT_EQ(place, (winui::ToastPlacement{1580 - 400, 1588, 216}));
    // Without a window the place is the toolkit's own corner.
    for (const bool compact : {false, true}) {
        // The width is passed already scaled, 480 being 384 at 125 %. With a margin of 20 the
        // toast starts at 2560 - 20 - 480 = 2060.
        EXPECT_EQ(anchored_placement(toast_anchor_point(125, 480, compact, screen, std::nullopt), 480),
                  winui::toast_placement(125, 480, compact, screen));
    }
}

}  // namespace
}  // namespace qv::viewer
