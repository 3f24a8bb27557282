// The viewer's preference tasks against the host's real control reader over
// loopback QUIC: what the host takes from each menu choice, what settings.ini
// keeps, what the viewer prints, and choices that outlive a connection.
#include "prefs/preferences.hpp"
#include "prefs/preferences_session.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

// The host's headers first: the test helpers below name "core/output.hpp",
// which in this program is the viewer's, and need the host's output type.
#include "../../../qv-host/tests/fake_kernel.hpp"
#include "../../../qv-host/tests/printed_lines.hpp"
#include "../../../qv-host/tests/quic_pair.hpp"
#include "qv/testing/temp_folder.hpp"
#include "streams/control_reader.hpp"
#include "streams/session_task.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

// Waits until `lines()` holds at least `count` lines, then a moment more for
// any line that should not come.
template <class F>
std::vector<std::string> settle(F lines, std::size_t count) {
    // Polls every 20 ms for up to 250 rounds, about 5 s, and then returns whatever is there. A
    // timeout is not reported here, so the caller's comparison has to catch it. When `count` is
    // already reached, only the 150 ms pause remains.
    for (int i = 0; i < 250 && lines().size() < count; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(150ms);
    return lines();
}

// Takes its argument by value and sorts that copy, so two lists can be compared where the arrival
// order is not fixed but duplicates still count.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::ranges::sort(lines);
    return lines;
}

// Fixture joining the viewer's preference tasks to a running host control reader over one
// connection pair. Choices enter through the process-wide command sender, cross the connection and
// show up in `host_lines_`, while the viewer's own messages gather in `viewer_lines_`. Plans,
// modes and the seeding state are globals shared by all tests in the process, so SetUp puts them
// back to known values.
class Preferences : public host::testing::QuicPair {
protected:
    // Both sides start at plan 2 (1080P standard) and priority 1 (smooth), with clipboard files
    // accepted automatically. The kernel must be in `kernel_` before `start_reader` runs, because
    // that dereferences it.
    void SetUp() override {
        host::testing::fake_kernel().reset();
        host::plan_state().quality_plan.store(2);
        host::plan_state().plan_priority.store(1);
        host::plan_state().clip_file_mode.store(host::ClipFileMode::Auto);
        current_plan = 2;
        current_priority = 1;
        ask_before_clip_files = false;
        reset_preference_seeding();
        QuicPair::SetUp();
        MediaKernel* made = nullptr;
        ASSERT_EQ(kernel_create(&made, nullptr, 0), QV_KERNEL_OK);
        kernel_.emplace(made);
        reader_ = start_reader(host);
    }
    void TearDown() override {
        host::plan_state().clip_file_mode.store(host::ClipFileMode::Auto);
        // The process-wide cell outlives this test's runtime: close its queue while the runtime exists.
        publish_menu_command_sender(MenuCommandSender(nullptr));
    }

    // Each reader gets a keyframe limiter of its own but shares the fixture's kernel and
    // `host_lines_`. `kernel_` must already hold a value.
    host::SessionTask start_reader(net::Connection connection) {
        return host::SessionTask::spawn(
            io.get_executor(),
            host::control_reader_task(std::move(connection), *kernel_, std::make_shared<net::KeyframeRequestLimiter>(),
                                      host_lines_.output()));
    }
    // Both callbacks of the ViewerOutput are the same lambda, so their lines land in one list in
    // the order they were printed. The result points at `settings_` and captures `this`, so it is
    // only valid while the fixture lives.
    PreferenceSinks sinks() {
        auto keep = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            viewer_lines_.emplace_back(line);
        };
        return PreferenceSinks{&settings_, ViewerOutput{keep, keep}};
    }
    // Returns a copy made under the lock that the sink also takes, so a caller can inspect it
    // while the tasks go on printing.
    std::vector<std::string> viewer_lines() {
        std::lock_guard lock(mutex_);
        return viewer_lines_;
    }
    // The settings as the next start reads them: from the file, not the memory.
    std::optional<std::string> saved(std::string_view key) {
        // Parses the file afresh on each call. A missing key gives nothing, which keeps "never
        // saved" distinct from a saved empty value.
        const auto map = winui::settings_load(settings_file_);
        const auto found = map.find(key);
        if (found == map.end()) return std::nullopt;
        return found->second;
    }

    // Declaration order matters from here: the settings path is built from `folder_` and the store
    // from that path. Destruction runs in reverse, so `reader_` goes before the `host_lines_` and
    // `kernel_` it was given.
    qv::testing::TempFolder folder_;
    std::filesystem::path settings_file_ = folder_.path / "Quillvane" / "settings.ini";
    winui::SettingsStore settings_{settings_file_};
    std::optional<kernel::KernelHandle> kernel_;
    host::testing::Printed host_lines_;
    std::optional<host::SessionTask> reader_;
    std::mutex mutex_;
    std::vector<std::string> viewer_lines_;
};

TEST_F(Preferences, EachMenuChoiceReachesTheHostInOrderAndIsSaved) {
    MenuCommandChannel channel = make_menu_command_queue(io.get_executor());
    // `apply_preference_choice` takes no channel, so the sender has to be published before the
    // first choice is made.
    publish_menu_command_sender(channel.sender);
    asio::co_spawn(io, prefs_task(viewer, std::move(channel.receiver), sinks()), asio::detached);

    // One step of the sequence. `quality` and `fps` are what the file must hold after the step,
    // including values that the step itself leaves alone.
    struct Choice {
        MenuCommand id;
        std::optional<std::string> host_line;  // what the host's reader printed, nothing: no message
        std::optional<std::string> viewer_line;
        std::string quality, fps;
    };
    // The rows build on each other and cannot be reordered. Sharpen, for instance, is reported
    // with 720P because low was chosen before it, and the clipboard row appears twice because the
    // command toggles: first to asking, then back to automatic.
    const std::vector<Choice> choices = {
        {menu_plan_low, "画面计划切换：720P 标清 / 流畅优先（码率上限 50%）",
         "画面已切换到：720P 标清 / 流畅优先（被控端下一帧起按新计划编码，实际分辨率/码率见窗口标题）", "low",
         "smooth"},
        {menu_plan_low, "画面计划切换：720P 标清 / 流畅优先（码率上限 50%）",  // the current plan again: sent again
         "画面已切换到：720P 标清 / 流畅优先（被控端下一帧起按新计划编码，实际分辨率/码率见窗口标题）", "low",
         "smooth"},
        {menu_priority_sharpen, "画面计划切换：720P 标清 / 文字优先（码率上限 50%）",
         "画面已切换到：720P 标清 / 文字优先（被控端下一帧起按新计划编码，实际分辨率/码率见窗口标题）", "low",
         "sharpen"},
        {menu_plan_highfps, "画面计划切换：1080P 高帧率 / 文字优先（码率上限 100%）",
         "画面已切换到：1080P 高帧率 / 文字优先（被控端下一帧起按新计划编码，实际分辨率/码率见窗口标题）", "highfps",
         "sharpen"},
        {menu_plan_high, "画面计划切换：1080P 高清 / 文字优先（码率上限 100%）",
         "画面已切换到：1080P 高清 / 文字优先（被控端下一帧起按新计划编码，实际分辨率/码率见窗口标题）", "high",
         "sharpen"},
        {menu_priority_smooth, "画面计划切换：1080P 高清 / 流畅优先（码率上限 100%）",
         "画面已切换到：1080P 高清 / 流畅优先（被控端下一帧起按新计划编码，实际分辨率/码率见窗口标题）", "high",
         "smooth"},
        {menu_plan_std1080, "画面计划切换：1080P 标清 / 流畅优先（码率上限 60%）",
         "画面已切换到：1080P 标清 / 流畅优先（被控端下一帧起按新计划编码，实际分辨率/码率见窗口标题）", "std1080",
         "smooth"},
        {menu_ask_clip_files, "剪贴板文件模式：传输前先询问控制端", "剪贴板文件模式：接收前先询问（已保存）", "std1080",
         "smooth"},
        {menu_ask_clip_files, "剪贴板文件模式：自动接收", "剪贴板文件模式：自动接收（已保存）", "std1080", "smooth"},
        // Not preferences: nothing reaches the host.
        {menu_toggle_window, std::nullopt, std::nullopt, "std1080", "smooth"},
        {menu_compact_toasts, std::nullopt, std::nullopt, "std1080", "smooth"},
        {menu_nothing, std::nullopt, std::nullopt, "std1080", "smooth"},
    };
    std::vector<std::string> host_expected;
    std::vector<std::string> viewer_expected;
    for (const Choice& choice : choices) {
        // A choice with a host line must be accepted as a preference; for the other rows the
        // return value is left open.
        ASSERT_TRUE(apply_preference_choice(choice.id) || !choice.host_line) << choice.id;
        // Puts the command straight into the queue, so the preference task itself has to ignore it
        // rather than relying on a filter before it.
        if (!choice.host_line) post_pref_command(choice.id);
        if (choice.host_line) host_expected.push_back(*choice.host_line);
        if (choice.viewer_line) viewer_expected.push_back(*choice.viewer_line);
        // Compares the whole history, so a stray or repeated message fails at the step that caused
        // it. Rows without a host line already meet the count and just wait out the pause.
        EXPECT_EQ(settle([&] { return host_lines_.now(); }, host_expected.size()), host_expected) << choice.id;
        // Has no wait of its own; it relies on the `settle` call above having given the viewer
        // time to print.
        EXPECT_EQ(viewer_lines(), viewer_expected) << choice.id;
        EXPECT_EQ(saved("quality"), choice.quality) << choice.id;
        EXPECT_EQ(saved("fps"), choice.fps) << choice.id;
    }
    // Two toggles starting from automatic end at automatic again.
    EXPECT_EQ(saved("clip_file_mode"), "auto");
    // Plan 2 is 1080P standard, the last plan picked. The host's value and the viewer's must
    // agree.
    EXPECT_EQ(host::plan_state().quality_plan.load(), 2);
    EXPECT_EQ(current_plan.load(), 2);
}

TEST_F(Preferences, AChoiceOnAClosedConnectionIsSavedAndReportedAsFailed) {
    MenuCommandChannel channel = make_menu_command_queue(io.get_executor());
    publish_menu_command_sender(channel.sender);
    asio::co_spawn(io, prefs_task(viewer, std::move(channel.receiver), sinks()), asio::detached);
    // Closed before any choice is made, so both sends below meet a connection that is already
    // gone.
    viewer.close(0, "bye");
    std::this_thread::sleep_for(100ms);

    apply_preference_choice(menu_plan_low);
    apply_preference_choice(menu_ask_clip_files);
    const auto lines = settle([&] { return viewer_lines(); }, 2);
    ASSERT_EQ(lines.size(), 2u);
    // Only the prefix is compared, as the text after the colon gives the reason for the failure.
    EXPECT_TRUE(lines[0].starts_with("切换画质失败：")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("发送剪贴板文件偏好失败：")) << lines[1];
    EXPECT_EQ(saved("quality"), "low");
    // Only a plan was picked and the settings began empty, so this shows that a plan choice saves
    // the priority along with it.
    EXPECT_EQ(saved("fps"), "smooth");
    EXPECT_EQ(saved("clip_file_mode"), "ask");
    EXPECT_TRUE(host_lines_.now().empty());
}

TEST_F(Preferences, AMenuChoiceOutlivesTheConnection) {
    // The first session: a plan and a priority given on the command line.
    ViewerOptions options;
    // Plan 3 is 1080P high frame rate and priority 1 is smooth. Both are marked explicit, so the
    // start sends two plan messages, each carrying the full pair, which is why the same line is
    // expected twice.
    options.quality = 3;
    options.quality_explicit = true;
    options.priority = 1;
    options.priority_explicit = true;
    settings_.set("clip_file_mode", "auto");
    start_preference_tasks(io.get_executor(), viewer, options, true, sinks());
    // The mode goes on a task of its own, so it may arrive before or between the plans.
    EXPECT_EQ(sorted(settle([&] { return host_lines_.now(); }, 3)),
              sorted({"画面计划切换：1080P 高帧率 / 流畅优先（码率上限 100%）",
                      "画面计划切换：1080P 高帧率 / 流畅优先（码率上限 100%）", "剪贴板文件模式：自动接收"}));

    // The user picks another plan, priority and mode, then the connection is lost.
    apply_preference_choice(menu_plan_low);
    apply_preference_choice(menu_priority_sharpen);
    apply_preference_choice(menu_ask_clip_files);
    // Three lines from the start plus one for each of the three choices.
    EXPECT_EQ(settle([&] { return host_lines_.now(); }, 6).size(), 6u);
    viewer.close(0, "bye");
    host.close(0, "bye");

    // The reconnection, with the same options, tells a fresh host the user's choice.
    host::plan_state().quality_plan.store(2);
    host::plan_state().plan_priority.store(1);
    // Makes a second connection between the same two endpoints. Accept and connect are awaited
    // together because neither can finish without the other.
    auto [again_host, again_viewer] = run([this]() -> asio::awaitable<std::pair<net::Connection, net::Connection>> {
        using namespace asio::experimental::awaitable_operators;
        auto accepting = server.endpoint.accept();
        auto connecting = client.endpoint.connect(server.endpoint.local_endpoint(), std::string(net::quic_server_name),
                                                  std::chrono::steady_clock::now() + 10s);
        auto [accepted, connected] = co_await (std::move(accepting) && std::move(connecting));
        co_return std::pair{accepted.value(), connected.value()};
    }());
    host::testing::Printed again_lines;
    // Declared after `again_lines`, so it is destroyed before the list it prints to.
    const host::SessionTask again_reader = host::SessionTask::spawn(
        io.get_executor(),
        host::control_reader_task(again_host, *kernel_, std::make_shared<net::KeyframeRequestLimiter>(),
                                  again_lines.output()));
    // The options still say plan 3 and smooth, and seeding is deliberately not reset, so the lines
    // expected below can only come from the values the menu left behind.
    start_preference_tasks(io.get_executor(), again_viewer, options, true, sinks());
    EXPECT_EQ(sorted(settle([&] { return again_lines.now(); }, 3)),
              sorted({"画面计划切换：720P 标清 / 文字优先（码率上限 50%）",
                      "画面计划切换：720P 标清 / 文字优先（码率上限 50%）", "剪贴板文件模式：传输前先询问控制端"}));
    // Plan 1 is 720P and priority 0 is sharpen.
    EXPECT_EQ(current_plan.load(), 1);
    EXPECT_EQ(current_priority.load(), 0);
    EXPECT_TRUE(ask_before_clip_files.load());
    again_viewer.close(0, "bye");
}

TEST(ClipModeStart, SettingsThenTheOlderJsonDecide) {
    qv::testing::TempFolder folder;
    const auto json = folder.path / "viewer-settings.json";
    struct Case {
        std::optional<std::string> setting;
        std::optional<std::string> json_text;  // nothing: no file
        bool ask;
    };
    // The first row shows a setting winning over a contradicting JSON file. In the JSON, trailing
    // whitespace is accepted, but trailing text or a value that is not a string falls back to
    // asking.
    const std::vector<Case> cases = {
        {"auto", R"({"clip_file_mode":"ask"})", false},
        {"ask", std::nullopt, true},
        {"Auto", std::nullopt, true},  // only exactly "auto" turns the question off
        {"", std::nullopt, true},
        {std::nullopt,
         R"({"clip_file_mode":"auto"})"
         "\n  ",
         false},
        {std::nullopt, R"({"clip_file_mode":"ask"})", true},
        {std::nullopt, R"({"clip_file_mode":0})", true},
        {std::nullopt, R"({"clip_file_mode":"auto"} x)", true},
        {std::nullopt, std::nullopt, true},
    };
    for (const Case& c : cases) {
        // Clears the previous row's file, which would otherwise decide a row meant to have none;
        // removing an absent file is no error.
        std::filesystem::remove(json);
        if (c.json_text) {
            // The temporary stream closes at the end of this statement, so the text is on disk
            // before the function reads it.
            std::ofstream(json) << *c.json_text;
        }
        EXPECT_EQ(starting_clip_mode_ask(c.setting, json), c.ask)
            << c.setting.value_or("(none)") << " / " << c.json_text.value_or("(no file)");
    }
}

TEST(PreferenceSeeding, TheFirstSessionTakesTheOptionsLaterOnesKeepTheChoices) {
    // The seeding state is process-wide, so it is reset here to make this call the first session,
    // and again at the end for tests that follow.
    reset_preference_seeding();
    current_plan = 2;
    current_priority = 1;
    ViewerOptions options;
    options.priority = 0;  // a priority is always stored, explicit or not
    auto first = seed_session_preferences(options, false);
    EXPECT_FALSE(first.run_task) << "headless without explicit values: no preference task";
    EXPECT_EQ(current_priority.load(), 0);

    options.quality = 1;
    options.quality_explicit = true;
    // Moved away from the option's 0, so that a second seeding from the options would be visible.
    current_priority = 1;
    auto later = seed_session_preferences(options, false);
    EXPECT_EQ(current_plan.load(), 2) << "a later session does not take the options over the current values";
    EXPECT_EQ(current_priority.load(), 1);
    EXPECT_TRUE(later.run_task);
    // Quality 1 in the options would mean the low plan; the queued command is for current plan 2
    // instead. There is just one, since only the quality is explicit.
    EXPECT_EQ(later.queued, std::vector<MenuCommand>{menu_plan_std1080});
    reset_preference_seeding();
}

}  // namespace
}  // namespace qv::viewer
