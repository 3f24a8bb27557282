// The input task against the host's real input channel on loopback QUIC, the
// host injecting into the recording kernel: what the key script, the
// self-test and the forwarded window events become on the host.
#include "input/input_task.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The host's output first: both programs have a "core/output.hpp".
#include "../../../qv-host/tests/served_pair.hpp"
#include "base/output.hpp"
#include "channels/input_channel.hpp"
#include "viewer_lines.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using host::testing::fake_kernel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsSupersetOf;

constexpr std::size_t modifier_release_count = 11;

// The host's injections after the modifier release its channel starts with.
std::vector<std::string> applied() {
    std::vector<std::string> out;
    for (auto& call : fake_kernel().calls_now()) {
        if (call.starts_with("inject_")) out.push_back(call);
    }
    if (out.size() < modifier_release_count) return {};
    return {out.begin() + modifier_release_count, out.end()};
}

// The local machine: which keys are down, and the clipboard's writes.
struct FakeDesk {
    std::mutex mutex;
    std::set<std::uint16_t> down;
    std::vector<std::string> clipboard;
    bool hook = false;

    InputEdges edges() {
        InputEdges e;
        e.key_down = [this](std::uint16_t vk) {
            std::lock_guard lock(mutex);
            return down.contains(vk);
        };
        e.hook_installed = [this] { return hook; };
        e.set_clipboard_text = [this](std::string_view text) {
            std::lock_guard lock(mutex);
            clipboard.emplace_back(text);
            return true;
        };
        return e;
    }
};

class InputTask : public host::testing::ServedPair {
protected:
    void SetUp() override {
        ServedPair::SetUp();
        serve({{host::tag_input, [this](host::ChannelStream channel) {
                    return host::input_channel(std::move(channel), host::InputDesktop{}, printed.output());
                }}});
        video->width = 1920;
        video->height = 1080;
        // Nothing of another test's window input.
        (void)take_held_keys_if([](const HeldKey&) { return true; });
        (void)take_held_buttons_if([](std::uint8_t) { return true; });
    }
    InputTaskArgs args(InputEventReceiver queue) {
        return InputTaskArgs{.key_script = std::nullopt,
                             .connection = viewer,
                             .queue = std::move(queue),
                             .video_size = video,
                             .edges = desk.edges(),
                             .out = lines.output(),
                             .sweep_interval = 100ms};
    }

    bool wait_for_applied(std::size_t count) {
        return wait_for([count] { return applied().size() >= count; });
    }

    testing::ViewerLines lines;
    FakeDesk desk;
    std::shared_ptr<VideoSize> video = std::make_shared<VideoSize>();
};

TEST_F(InputTask, TheKeyScriptAndTheSelfTestReachTheHostAndTheStreamEndsWithoutASender) {
    auto [sender, receiver] = make_input_queue(io.get_executor());
    sender.close();  // no window: nothing feeds the queue
    InputTaskArgs task = args(std::move(receiver));
    task.key_script = "ctrl+a|wait:30|text:Hi! 中|bogus+x|wait:abc|clip:你好|win";
    task.input_test = true;
    run(input_task(std::move(task)));

    EXPECT_TRUE(host_printed("输入通道关闭（累计注入 22 条）")) << ::testing::PrintToString(printed.now());
    EXPECT_THAT(applied(), ElementsAreArray<std::string>({
                               "inject_key 162 0",
                               "inject_key 65 0",
                               "inject_key 65 2",
                               "inject_key 162 2",
                               // H, i, !, space
                               "inject_key 160 0",
                               "inject_key 72 0",
                               "inject_key 72 2",
                               "inject_key 160 2",
                               "inject_key 73 0",
                               "inject_key 73 2",
                               "inject_key 160 0",
                               "inject_key 49 0",
                               "inject_key 49 2",
                               "inject_key 160 2",
                               "inject_key 32 0",
                               "inject_key 32 2",
                               // the Windows key as an extended key
                               "inject_key 91 1",
                               "inject_key 91 3",
                               // self-test: 20 % and 80 % of the 1920 x 1080 screen, then A
                               "inject_mouse 383 215 0 0",
                               "inject_mouse 1535 863 0 0",
                               "inject_key 65 0",
                               "inject_key 65 2",
                           }));
    EXPECT_EQ(desk.clipboard, std::vector<std::string>{"你好"});
    EXPECT_THAT(lines.now(), ElementsAre("输入通道已打开（点击窗口后即可操作远端）",
                                         "按键脚本开始：ctrl+a|wait:30|text:（已隐藏）|bogus+x|wait:abc|clip:你好|win",
                                         "按键脚本：跳过无法输入的字符「中」", "按键脚本：无法识别的键名「bogus」",
                                         "按键脚本：WAIT 参数无效「abc」",
                                         "按键脚本：写入本机剪贴板成功（随后由剪贴板同步推给被控端）", "按键脚本结束",
                                         "输入自检：发送 20% 位置 (13107,13107)",
                                         "输入自检：发送 80% 位置 (52428,52428)", "输入自检：发送 A 按下/抬起"))
        << "no closing line: nothing was forwarded";
}

TEST_F(InputTask, WindowEventsAreForwardedAndHeldInputUpLocallyIsReleased) {
    auto [sender, receiver] = make_input_queue(io.get_executor());
    publish_input_sender(std::move(sender));
    // Held in the window's lists but no longer down here: the sweep releases
    // them. The right button is still down and stays held.
    track_key_state(17, false, false);
    set_button_held(button_bit_left, true);
    set_button_held(button_bit_right, true);
    desk.down = {2};

    // A 1920 x 1080 picture in a 1280 x 800 client area: 40-pixel bars.
    push_input_event(UiInputEvent::moved(640, 40, 1280, 800));
    push_input_event(UiInputEvent::mouse_button(true, button_middle));
    push_input_event(UiInputEvent::wheel(-120));
    push_input_event(UiInputEvent::key(true, false, 46));
    push_input_event(UiInputEvent::moved(640, 20, 1280, 800));        // on the bar
    push_input_event(UiInputEvent::mouse_button(true, button_left));  // dropped
    push_input_event(UiInputEvent::wheel(120));                       // dropped
    push_input_event(UiInputEvent::mouse_button(false, button_middle));

    InputTaskArgs task = args(std::move(receiver));
    task.forwarding = true;
    auto running = asio::co_spawn(io, input_task(std::move(task)), asio::use_future);

    ASSERT_TRUE(wait_for_applied(7));
    EXPECT_THAT(applied(), ElementsAre("inject_mouse 959 0 0 0", "inject_mouse 0 0 0 16", "inject_wheel 0 -120",
                                       "inject_key 46 1", "inject_mouse 0 0 0 32",
                                       // the first sweep: Ctrl, then the left button
                                       "inject_key 17 2", "inject_mouse 0 0 0 2"));
    EXPECT_EQ(held_buttons_mask(), button_bit_right);

    // Another session's window input takes over: this task ends.
    auto [next_sender, next_receiver] = make_input_queue(io.get_executor());
    publish_input_sender(std::move(next_sender));
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(host_printed("输入通道关闭（累计注入 7 条）"));
    EXPECT_THAT(lines.now(), ElementsAre("输入通道已打开（点击窗口后即可操作远端）", "输入通道关闭（已发送 7 条）"));
}

TEST_F(InputTask, KeysAreNotSweptWhileTheHookSwallowsThemAndALostConnectionEndsTheLoop) {
    auto [sender, receiver] = make_input_queue(io.get_executor());
    publish_input_sender(std::move(sender));
    desk.hook = true;
    track_key_state(17, false, false);

    InputTaskArgs task = args(std::move(receiver));
    task.forwarding = true;
    auto running = asio::co_spawn(io, input_task(std::move(task)), asio::use_future);
    push_input_event(UiInputEvent::key(false, false, 65));
    ASSERT_TRUE(wait_for_applied(1));
    std::this_thread::sleep_for(300ms);  // a few sweeps
    EXPECT_THAT(applied(), ElementsAre("inject_key 65 0"));
    EXPECT_EQ(held_keys_snapshot(), (std::vector<HeldKey>{HeldKey{17, false}}));

    viewer.close(0, "bye");
    push_input_event(UiInputEvent::key(false, true, 65));
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(lines.now(),
                ElementsAre("输入通道已打开（点击窗口后即可操作远端）", "输入通道断开", "输入通道关闭（已发送 1 条）"));
    // Leave no sender of this test behind for the next.
    auto [next_sender, next_receiver] = make_input_queue(io.get_executor());
    publish_input_sender(std::move(next_sender));
}

}  // namespace
}  // namespace qv::viewer
