// The toast service under Windows (Wine with Xvfb): notices and requests
// shown, answered by the buttons, Alt+V and time-outs, and pictures of them
// saved beside the test program.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/window_picture.hpp"
#include "qv/winui/settings.hpp"
#include "qv/winui/toast.hpp"
#include "qv/winui/toast_win.hpp"

namespace {

using namespace qv::winui;
using namespace std::chrono_literals;
using qv::testing::Picture;

constexpr std::uint32_t background_rgb = 0x1C2029;
constexpr std::uint32_t amber_rgb = 0xF0B429;
constexpr std::uint32_t blue_rgb = 0x4C8DFF;

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One request's answer, kept alive by its completion as long as needed.
struct Answer {
    std::atomic<int> value{-1};  // -1 none yet, 0 false, 1 true
    std::atomic<DWORD> thread{0};
    std::atomic<int> calls{0};
    bool wait() {
        return wait_until([this] { return value.load() >= 0; });
    }
};

ToastRequest request_toast(const std::shared_ptr<Answer>& answer, std::string title, std::uint32_t timeout = 60) {
    ToastRequest r{
        std::move(title), "剪贴板里有 3 个文件：报告.docx 等\n传输会占用上行带宽，远程画面可能变卡", "发送", "取消", {},
        timeout};
    r.on_result = ToastCompletion([answer](bool confirmed) {
        answer->thread = GetCurrentThreadId();
        answer->calls++;
        answer->value = confirmed ? 1 : 0;
    });
    return r;
}

ToastRequest notice_toast(std::string title, std::uint32_t timeout = 60) {
    return ToastRequest{std::move(title), "已连接到 192.168.1.20 · 画面 1920×1080 · 60 帧", {}, {}, {}, timeout};
}

int scale() { return toast_scale(GetDpiForSystem()); }

RECT window_rect() {
    RECT rect{};
    GetWindowRect(toast_window(), &rect);
    return rect;
}

// Shown and at rest at the work area's top right with the given layout.
bool holding_with(const ToastLayout& layout) {
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const ToastPlacement place =
        toast_placement(scale(), layout.width, layout.compact, {area.left, area.top, area.right, area.bottom});
    return wait_until([&] {
        const RECT r = window_rect();
        return IsWindowVisible(toast_window()) && r.left == place.target_x && r.top == place.y &&
               r.right - r.left == layout.width && r.bottom - r.top == layout.height;
    });
}

bool hidden() {
    return wait_until([] { return !IsWindowVisible(toast_window()); });
}

void click(int x, int y, int release_x, int release_y) {
    SendMessageW(toast_window(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(toast_window(), WM_LBUTTONUP, 0, MAKELPARAM(release_x, release_y));
}

void click(const ToastRect& rect) {
    const int x = (rect.left + rect.right) / 2;
    const int y = (rect.top + rect.bottom) / 2;
    click(x, y, x, y);
}

LRESULT alt_v(WPARAM message, DWORD flags) {
    KBDLLHOOKSTRUCT key{};
    key.vkCode = 'V';
    key.flags = flags;
    return toast_alt_v_hook(HC_ACTION, message, reinterpret_cast<LPARAM>(&key));
}

std::filesystem::path picture_path(const char* name) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, n)).parent_path() / "toast-pictures" / name;
}

Picture save_picture(const ToastLayout& layout, const char* name) {
    Picture picture = qv::testing::capture_window(toast_window(), layout.width, layout.height);
    std::filesystem::create_directories(picture_path(name).parent_path());
    EXPECT_TRUE(qv::testing::write_png(picture, picture_path(name)));
    return picture;
}

std::filesystem::path trace_file() { return std::filesystem::temp_directory_path() / "quillvane-toast-trace.log"; }

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The service lives for the whole process; settings go to a folder of this run.
class ToastEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / "qv-winui-toast-test";
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        qv::testing::set_env("APPDATA", qv::path_text(folder_));
        qv::testing::set_env("QV_TOAST_TRACE", std::nullopt);
        std::error_code ignored;
        std::filesystem::remove(trace_file(), ignored);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::filesystem::path folder_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new ToastEnvironment);

class Toasts : public ::testing::Test {
protected:
    void SetUp() override {
        if (toast_window()) {
            ASSERT_TRUE(hidden());
        }
    }
    void TearDown() override {
        // Leave nothing on screen for the next test.
        if (toast_window() && IsWindowVisible(toast_window())) {
            alt_v(WM_SYSKEYDOWN, LLKHF_ALTDOWN);
            click(toast_layout(scale(), false, false).collapse.left - 1, 0, 0, 0);
            EXPECT_TRUE(hidden());
        }
    }
};

TEST_F(Toasts, NoticeSlidesInHoldsAndLeavesOnItsOwn) {
    show_toast(notice_toast("已连接 · 控制端 小明的电脑", 2));
    ASSERT_NE(toast_window(), nullptr);
    const ToastLayout layout = toast_layout(scale(), false, false);
    ASSERT_TRUE(holding_with(layout));
    const Picture picture = save_picture(layout, "toast-notice.png");
    EXPECT_EQ(picture.at(1, layout.height / 2), blue_rgb);
    EXPECT_EQ(picture.at(layout.width / 2, toast_px(40, scale()) - 2), background_rgb);

    // Click-through everywhere except the "缩小" button.
    const RECT r = window_rect();
    EXPECT_EQ(SendMessageW(toast_window(), WM_NCHITTEST, 0, MAKELPARAM(r.left + 40, r.top + 60)), HTTRANSPARENT);
    EXPECT_EQ(SendMessageW(toast_window(), WM_NCHITTEST, 0,
                           MAKELPARAM(r.left + layout.collapse.left + 2, r.top + layout.collapse.top + 2)),
              HTCLIENT);
    EXPECT_TRUE(hidden());
    EXPECT_FALSE(std::filesystem::exists(trace_file()));  // QV_TOAST_TRACE is not set
}

TEST_F(Toasts, RequestAnsweredByTheAcceptButtonOnTheToastThread) {
    auto answer = std::make_shared<Answer>();
    show_toast(request_toast(answer, "发送 3 个文件给控制端？"));
    const ToastLayout layout = toast_layout(scale(), true, false);
    ASSERT_TRUE(holding_with(layout));
    const Picture picture = save_picture(layout, "toast-request.png");
    EXPECT_EQ(picture.at(1, layout.height / 2), amber_rgb);
    EXPECT_EQ(picture.at(layout.accept.left + 1, layout.accept.top + 1), 0x2E68C8u);
    EXPECT_EQ(picture.at(layout.cancel.left + 1, layout.cancel.top + 1), 0x3A404Du);
    EXPECT_EQ(picture.at(layout.width / 2, layout.height - 1), amber_rgb);  // the progress bar

    const RECT r = window_rect();
    EXPECT_EQ(SendMessageW(toast_window(), WM_NCHITTEST, 0,
                           MAKELPARAM(r.left + layout.accept.left + 1, r.top + layout.accept.top + 1)),
              HTCLIENT);

    // Pressed on one button and released on the other: nothing.
    click(layout.accept.left + 2, layout.accept.top + 2, layout.cancel.left + 2, layout.cancel.top + 2);
    EXPECT_EQ(answer->value, -1);
    click(layout.accept);
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->value, 1);
    EXPECT_NE(answer->thread, GetCurrentThreadId());
    EXPECT_TRUE(hidden());
    EXPECT_EQ(answer->calls, 1);
}

TEST_F(Toasts, RequestCancelledByTheCancelButton) {
    auto answer = std::make_shared<Answer>();
    show_toast(request_toast(answer, "以管理员身份重新启动？"));
    const ToastLayout layout = toast_layout(scale(), true, false);
    ASSERT_TRUE(holding_with(layout));
    click(layout.cancel);
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->value, 0);
    EXPECT_TRUE(hidden());
}

TEST_F(Toasts, AltVConfirmsButInjectedKeysPassThrough) {
    auto answer = std::make_shared<Answer>();
    show_toast(request_toast(answer, "发送 1 个文件给控制端？"));
    ASSERT_TRUE(holding_with(toast_layout(scale(), true, false)));

    // Keys sent by a program are neither swallowed nor taken as an answer.
    EXPECT_EQ(alt_v(WM_SYSKEYDOWN, LLKHF_ALTDOWN | LLKHF_INJECTED), 0);
    EXPECT_EQ(alt_v(WM_SYSKEYDOWN, 0), 0);  // V without Alt
    EXPECT_EQ(alt_v(WM_SYSKEYUP, LLKHF_ALTDOWN), 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(answer->value, -1);

    // The same keys sent through SendInput are marked injected: they confirm nothing.
    std::vector<INPUT> keys(4);
    for (auto& input : keys) input.type = INPUT_KEYBOARD;
    keys[0].ki.wVk = VK_MENU;
    keys[1].ki.wVk = 'V';
    keys[2].ki.wVk = 'V';
    keys[2].ki.dwFlags = KEYEVENTF_KEYUP;
    keys[3].ki.wVk = VK_MENU;
    keys[3].ki.dwFlags = KEYEVENTF_KEYUP;
    EXPECT_EQ(SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT)), keys.size());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(answer->value, -1);

    EXPECT_EQ(alt_v(WM_SYSKEYDOWN, LLKHF_ALTDOWN), 1);
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->value, 1);
    EXPECT_TRUE(hidden());
}

TEST_F(Toasts, RequestTimesOutAsNotConfirmed) {
    auto answer = std::make_shared<Answer>();
    show_toast(request_toast(answer, "发送 2 个文件给控制端？", 1));
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->value, 0);
    EXPECT_TRUE(hidden());
}

TEST_F(Toasts, NoticesNeverCoverARequestAndARequestReplacesANotice) {
    show_toast(notice_toast("剪贴板已同步"));
    ASSERT_TRUE(holding_with(toast_layout(scale(), false, false)));
    auto answer = std::make_shared<Answer>();
    show_toast(request_toast(answer, "发送 4 个文件给控制端？"));
    const ToastLayout layout = toast_layout(scale(), true, false);
    ASSERT_TRUE(holding_with(layout));

    notify("不该出现的通知", "它被丢弃");
    // Handled after the notice's turn: the request is still the one on screen.
    EXPECT_EQ(alt_v(WM_SYSKEYDOWN, LLKHF_ALTDOWN), 1);
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->value, 1);
    EXPECT_TRUE(hidden());
}

// A program's own placement and request flag (the viewer's, at its picture window).
std::atomic<int> request_flag{-1};
std::optional<ToastPlacement> fixed_place(int, int, bool) { return ToastPlacement{120, 900, 210}; }
void record_request(bool shown) { request_flag = shown ? 1 : 0; }

TEST_F(Toasts, AProgramsAnchorPlacesTheToastAndHearsOfRequests) {
    set_toast_anchor_hooks(ToastAnchorHooks{fixed_place, record_request});
    show_toast(notice_toast("已连接"));
    const ToastLayout notice = toast_layout(scale(), false, false);
    ASSERT_TRUE(wait_until([&] {
        const RECT r = window_rect();
        return IsWindowVisible(toast_window()) && r.left == 120 && r.top == 210 && r.right - r.left == notice.width;
    }));
    EXPECT_EQ(request_flag.load(), 0) << "a notice is no request";

    auto answer = std::make_shared<Answer>();
    show_toast(request_toast(answer, "发送 1 个文件给被控端？"));
    ASSERT_TRUE(wait_until([] { return request_flag.load() == 1; }));
    EXPECT_EQ(alt_v(WM_SYSKEYDOWN, LLKHF_ALTDOWN), 1);
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->value, 1);
    EXPECT_EQ(request_flag.load(), 0) << "down again once the request concluded";
    EXPECT_TRUE(hidden());
    set_toast_anchor_hooks({});
}

TEST_F(Toasts, DroppedAndDisplacedRequestsAreAnsweredFalse) {
    // Keep the toast thread busy inside a completion while five requests arrive.
    auto blocker = std::make_shared<Answer>();
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    ToastRequest first = request_toast(blocker, "占住");
    first.on_result = ToastCompletion([&](bool) {
        entered = true;
        while (!release) std::this_thread::sleep_for(5ms);
    });
    show_toast(std::move(first));
    ASSERT_TRUE(holding_with(toast_layout(scale(), true, false)));
    alt_v(WM_SYSKEYDOWN, LLKHF_ALTDOWN);
    ASSERT_TRUE(wait_until([&] { return entered.load(); }));

    std::vector<std::shared_ptr<Answer>> answers;
    for (const char* name : {"A", "B", "C", "D", "E"}) {
        answers.push_back(std::make_shared<Answer>());
        show_toast(request_toast(answers.back(), name));
    }
    // A made room for E: answered at once, on this thread.
    EXPECT_EQ(answers[0]->value, 0);
    EXPECT_EQ(answers[0]->thread, GetCurrentThreadId());
    release = true;

    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(answers[i]->wait()) << i;
        EXPECT_EQ(answers[i]->value, 0) << i;
    }
    const ToastLayout layout = toast_layout(scale(), true, false);
    ASSERT_TRUE(holding_with(layout));
    EXPECT_EQ(answers[4]->value, -1);
    click(layout.accept);
    ASSERT_TRUE(answers[4]->wait());
    EXPECT_EQ(answers[4]->value, 1);
    for (const auto& a : answers) EXPECT_EQ(a->calls, 1);
}

TEST_F(Toasts, CompactModeFromTheButtonAndTheSwitch) {
    auto answer = std::make_shared<Answer>();
    show_toast(request_toast(answer, "发送 5 个文件给控制端？"));
    ASSERT_TRUE(holding_with(toast_layout(scale(), true, false)));
    click(toast_layout(scale(), true, false).collapse);

    const ToastLayout compact = toast_layout(scale(), true, true);
    ASSERT_TRUE(holding_with(compact));
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(toast_window(), nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 51);
    const Picture picture = save_picture(compact, "toast-compact-request.png");
    EXPECT_EQ(picture.at(1, compact.height / 2), amber_rgb);
    EXPECT_EQ(answer->value, -1);  // laid out again, not answered
    EXPECT_EQ(settings_get("toast_compact"), "1");
    EXPECT_NE(read_text(process_settings().file()).find("toast_compact=1"), std::string::npos);

    ASSERT_TRUE(set_toast_compact(false).has_value());
    ASSERT_TRUE(holding_with(toast_layout(scale(), true, false)));
    EXPECT_EQ(settings_get("toast_compact"), "0");
    ASSERT_TRUE(set_toast_compact(true).has_value());
    ASSERT_TRUE(holding_with(compact));
    click(2, 2, 3, 3);  // anywhere on a compact request is its accept button
    ASSERT_TRUE(answer->wait());
    EXPECT_EQ(answer->value, 1);
    ASSERT_TRUE(hidden());

    show_toast(notice_toast("画质已切换为 流畅"));
    const ToastLayout compact_notice = toast_layout(scale(), false, true);
    ASSERT_TRUE(holding_with(compact_notice));
    save_picture(compact_notice, "toast-compact-notice.png");
    ASSERT_TRUE(set_toast_compact(false).has_value());
}

TEST_F(Toasts, TraceLinesWhileSwitchedOn) {
    qv::testing::ScopedEnv trace("QV_TOAST_TRACE", "1");
    auto answer = std::make_shared<Answer>();
    show_toast(request_toast(answer, "追踪"));
    const ToastLayout layout = toast_layout(scale(), true, false);
    ASSERT_TRUE(holding_with(layout));
    click(layout.cancel.left, layout.cancel.top, layout.cancel.left, layout.cancel.top);
    ASSERT_TRUE(answer->wait());
    const std::string text = read_text(trace_file());
    const std::string down =
        "DOWN 客户区=(" + std::to_string(layout.cancel.left) + "," + std::to_string(layout.cancel.top) + ") 窗口=(";
    EXPECT_NE(text.find(down), std::string::npos) << text;
    EXPECT_NE(text.find(" 命中=Some(Cancel)\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" 按下=Some(Cancel) 抬起=Some(Cancel)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("conclude confirmed=false slide_out=true\n"), std::string::npos) << text;
}

TEST_F(Toasts, NotifyJoinsLinesAndSuppressesARepeat) {
    std::error_code ignored;
    std::filesystem::remove(trace_file(), ignored);
    qv::testing::ScopedEnv trace("QV_TOAST_TRACE", "1");
    notify("传输完成", "报告.docx\n已保存到 下载/Quillvane");
    const ToastLayout layout = toast_layout(scale(), false, false);
    ASSERT_TRUE(holding_with(layout));
    save_picture(layout, "toast-notify.png");
    notify("传输完成", "报告.docx\n已保存到 下载/Quillvane");  // a repeat: not shown again
    EXPECT_TRUE(hidden());                                     // after its own 5 s
    EXPECT_FALSE(wait_until([] { return IsWindowVisible(toast_window()) != FALSE; }, 800ms));
    // Shown once and ended by its own hold: a repeat let through would have
    // taken the notice's place at once (a conclusion without slide-out).
    EXPECT_EQ(read_text(trace_file()), "conclude confirmed=false slide_out=true\n");
}

}  // namespace
