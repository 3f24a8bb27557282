// Remote control with both programs under Wine: the viewer's key script and
// its picture window's mouse and keys reach a window on the host's screen
// through the host's injection, a key still held when the viewer goes away is
// released by the host, and clipboard text crosses both ways once. For the
// clipboard the viewer runs as a machine of its own (its own Wine prefix and
// display, so its own clipboard), started through peer_wine.sh.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_window_win.hpp"
#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/core/win/unique_handle.hpp"
#include "qv/testing/temp_folder.hpp"
#include "test_window.hpp"
#include "two_programs_win.hpp"

namespace {

using namespace std::chrono_literals;
using qv::kernel::test::pump_for;
using qv::kernel::test::pump_until;
using qv::testing::ControlWindow;
using qv::testing::PipedProcess;
using qv::testing::quit_host_from_tray;
namespace e2e = qv::testing::two_programs;

using ControlOfTheHost = e2e::ViewerAndHost;

// How the host's screen lies in the viewer's picture window: the picture
// letterboxed into the client area; a screen point's place in that area.
POINT client_point(HWND viewer, double screen_x, double screen_y) {
    RECT client{};
    GetClientRect(viewer, &client);
    const double screen_width = GetSystemMetrics(SM_CXSCREEN);
    const double screen_height = GetSystemMetrics(SM_CYSCREEN);
    const double scale = std::min(client.right / screen_width, client.bottom / screen_height);
    return {static_cast<LONG>((client.right - screen_width * scale) / 2 + screen_x * scale),
            static_cast<LONG>((client.bottom - screen_height * scale) / 2 + screen_y * scale)};
}

// Nearest-rank percentile of `values` (sorted here); 0 for none.
double nearest_rank(std::vector<double> values, int p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(values.size() * p / 100.0));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The left half of the screen, where the host's capture sees the target whole;
// the viewer's picture window goes on the right half.
RECT left_half() { return {0, 0, GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN)}; }

// Dispatches this thread's messages with a wake-up on every message (no
// polling sleep), so that arrival times are measured to the millisecond.
bool pump_closely_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

std::size_t count_keys(const ControlWindow& target, UINT message, WPARAM vk) {
    std::size_t n = 0;
    for (const auto& key : target.keys()) n += key.message == message && key.virtual_key == vk;
    return n;
}

// A key message as the system posts it to the focused window: repeat count 1,
// and for a release the previous-state and transition bits.
void post_key(HWND window, WPARAM vk, bool released) {
    const LPARAM lparam = released ? static_cast<LPARAM>(0xC0000001u) : 1;
    PostMessageW(window, released ? WM_KEYUP : WM_KEYDOWN, vk, lparam);
}

void post_click(HWND window, POINT at) {
    const LPARAM position = MAKELPARAM(at.x, at.y);
    PostMessageW(window, WM_MOUSEMOVE, 0, position);
    PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, position);
    PostMessageW(window, WM_LBUTTONUP, 0, position);
}

TEST_F(ControlOfTheHost, TheKeyScriptTypesIntoTheFocusedWindowOnTheHost) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"t4n8r2"));
    ControlWindow target(left_half());
    const auto host = start_host();
    ASSERT_TRUE(host);

    // Letters in both cases, digits and shifted punctuation typed as text, a
    // Backspace taking back the stray x, and a combination (Shift+Q).
    qv::testing::ScopedEnv password{"QV_PASSWORD", "t4n8r2"};
    const auto started_viewer =
        start_viewer(L"--seconds 20 --send-keys \"text:Hello, World! 1+2=3 (ok)x|bs|shift+q|wait:300\"");
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    const std::wstring expected = L"Hello, World! 1+2=3 (ok)Q";
    // The test's own thread owns the target: its messages are pumped while waiting.
    const bool typed = pump_until([&] { return target.text() == expected; }, 120s);
    EXPECT_TRUE(typed) << "got \"" << qv::wide_to_utf8(target.text()) << "\"\n"
                       << viewer.out() << viewer.err() << host->out();
    EXPECT_TRUE(viewer.wait_for_out("按键脚本结束", 30s)) << viewer.out();
    EXPECT_TRUE(host->wait_for_out("输入通道已建立", 1s)) << host->out();
    EXPECT_TRUE(viewer.ends_with(0, 60s));
    EXPECT_TRUE(quit_host_from_tray(*host));
}

TEST_F(ControlOfTheHost, PictureWindowClicksAButtonAndTypesAndAHeldKeyIsReleasedWhenTheViewerIsGone) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"c9w3k5"));
    const int screen_width = GetSystemMetrics(SM_CXSCREEN);
    const int screen_height = GetSystemMetrics(SM_CYSCREEN);
    ControlWindow target(left_half());
    const auto host = start_host();
    ASSERT_TRUE(host);

    qv::testing::ScopedEnv password{"QV_PASSWORD", "c9w3k5"};
    qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
    const auto started_viewer = start_viewer();
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    const HWND window = picture_window(viewer);
    ASSERT_NE(window, nullptr) << viewer.out() << viewer.err();
    SetWindowPos(window, HWND_TOPMOST, screen_width / 2, 0, screen_width / 2, screen_height * 2 / 3, SWP_SHOWWINDOW);
    pump_for(500ms);

    // A click in the picture at the button's place lands on the button. Moves
    // before the first decoded picture are dropped, so the click is repeated
    // until the picture is there.
    const RECT button = target.button_on_screen();
    const auto on_button = [&] {
        return client_point(window, (button.left + button.right) / 2.0, (button.top + button.bottom) / 2.0);
    };
    const bool clicked = pump_until(
        [&] {
            if (target.clicks() > 0) return true;
            post_click(window, on_button());
            pump_for(1s);
            return target.clicks() > 0;
        },
        90s);
    ASSERT_TRUE(clicked) << viewer.out() << viewer.err() << host->out();
    // A click beside the button (above it, on the target's background) is no click on it.
    const int clicks = target.clicks();
    post_click(window, client_point(window, (button.left + button.right) / 2.0,
                                    button.top - (button.bottom - button.top) / 2.0));
    pump_for(2s);
    EXPECT_EQ(target.clicks(), clicks);

    // Keys pressed in the picture window reach the focused window on the host;
    // the time from the viewer's key message to its arrival there is printed.
    target.take_focus();
    pump_for(500ms);
    std::vector<double> latency_ms;
    for (int i = 0; i < 30; ++i) {
        const std::size_t downs = count_keys(target, WM_KEYDOWN, 'K');
        const std::size_t ups = count_keys(target, WM_KEYUP, 'K');
        const auto sent = std::chrono::steady_clock::now();
        post_key(window, 'K', false);
        if (pump_closely_until([&] { return count_keys(target, WM_KEYDOWN, 'K') > downs; }, 5s)) {
            latency_ms.push_back(std::chrono::duration<double, std::milli>(target.keys().back().at - sent).count());
        }
        post_key(window, 'K', true);
        pump_closely_until([&] { return count_keys(target, WM_KEYUP, 'K') > ups; }, 5s);
        pump_for(50ms);
    }
    std::printf(
        "input latency under Wine (viewer key message to the host window): %zu of 30 keys arrived, "
        "median %.1f ms, p95 %.1f ms\n",
        latency_ms.size(), nearest_rank(latency_ms, 50), nearest_rank(latency_ms, 95));
    EXPECT_EQ(latency_ms.size(), 30u) << viewer.out() << host->out();
    EXPECT_NE(qv::wide_to_utf8(target.text()).find("kkkkk"), std::string::npos) << qv::wide_to_utf8(target.text());

    // Q held down, then the viewer is gone without a word (as in a crash or a
    // lost network): the host releases what its input stream left pressed.
    post_key(window, 'Q', false);
    ASSERT_TRUE(pump_until([&] { return count_keys(target, WM_KEYDOWN, 'Q') > 0; }, 10s)) << host->out();
    pump_for(500ms);
    ASSERT_EQ(count_keys(target, WM_KEYUP, 'Q'), 0u);
    {
        const qv::win::unique_handle process{OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, viewer.id())};
        ASSERT_TRUE(process);
        ASSERT_TRUE(TerminateProcess(process.get(), 9));
    }
    EXPECT_TRUE(viewer.ends_with(9, 10s));
    // The host notices at its connection's idle time-out and ends the session,
    // which cuts its input stream's handler short.
    EXPECT_TRUE(pump_until([&] { return count_keys(target, WM_KEYUP, 'Q') > 0; }, 90s)) << host->out();
    EXPECT_TRUE(host->wait_for_out("控制端断开（", 10s)) << host->out();
    EXPECT_TRUE(quit_host_from_tray(*host));
}

// The Unix path of a path in this prefix's drive C: or on Z: (the Unix root).
std::string unix_path(const std::filesystem::path& windows_path) {
    std::string text = qv::path_text(windows_path);
    for (char& c : text) c = c == '\\' ? '/' : c;
    if (text.size() >= 2 && (text[0] == 'Z' || text[0] == 'z') && text[1] == ':') return text.substr(2);
    if (text.size() >= 2 && (text[0] == 'C' || text[0] == 'c') && text[1] == ':') {
        return std::string(std::getenv("WINEPREFIX")) + "/drive_c" + text.substr(2);
    }
    return text;
}

std::filesystem::path windows_path(std::string_view unix) {
    std::wstring text = L"Z:" + qv::utf8_to_wide(unix);
    for (wchar_t& c : text) c = c == L'/' ? L'\\' : c;
    return text;
}

// The peer's application-data folder, as this prefix sees it.
std::filesystem::path peer_app_data() {
    const char* user = std::getenv("USERNAME");
    return windows_path(std::string(std::getenv("WINEPREFIX")) + "-peer/drive_c/users/" + (user ? user : "root") +
                        "/AppData/Roaming/Quillvane");
}

// A program run on the peer: `command` (the program's Unix path, then its
// arguments) goes through a file, one argument a line, and its output comes
// back through another (Wine gives a Unix process neither a handle nor pipes).
class PeerRun {
public:
    PeerRun(const qv::testing::TempFolder& folder, const std::string& name, const std::vector<std::string>& command)
        : name_(name), output_(folder.path / qv::path_from_utf8(name + ".out")) {
        std::string lines;
        for (const auto& argument : command) lines += argument + "\n";
        const auto file = folder.path / qv::path_from_utf8(name + ".args");
        std::filesystem::remove(output_);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << lines;
        // The launch only: its pipes stay empty.
        PipedProcess(windows_path(QV_PEER_WINE_SCRIPT), qv::utf8_to_wide(unix_path(file)));
    }
    PeerRun(const PeerRun&) = delete;
    PeerRun& operator=(const PeerRun&) = delete;
    // Waits for the program's end, as the destructor of a PipedProcess does;
    // a test that left early has not looked at its status: it must be 0.
    ~PeerRun() {
        if (status_) return;
        const auto code = wait_for_exit(std::chrono::seconds(200));
        EXPECT_EQ(code, 0) << "the status of the peer's " << name_ << " (none when it did not end within 200 s)\n"
                           << out();
    }

    std::string out() const { return qv::read_file(output_).value_or(std::string()); }
    bool wait_for_out(std::string_view text, std::chrono::milliseconds limit) const {
        return pump_until([&] { return out().find(text) != std::string::npos; }, limit);
    }
    // The program's exit status once it has ended (the whole line "peer: exit
    // <code>" is there), or nothing when it has not within the time. A crash
    // under Wine ends it with a non-zero one.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) const {
        std::optional<int> code;
        pump_until(
            [&] {
                const std::string text = out();
                const auto at = text.rfind(exit_line);
                const auto end = at == std::string::npos ? at : text.find('\n', at);
                if (end == std::string::npos) return false;
                code = std::atoi(text.substr(at + exit_line.size(), end - at - exit_line.size()).c_str());
                return true;
            },
            limit);
        if (code) status_ = code;
        return code;
    }

private:
    static constexpr std::string_view exit_line = "peer: exit ";
    std::string name_;
    std::filesystem::path output_;
    mutable std::optional<int> status_;  // once a caller has seen it
};

std::unique_ptr<PeerRun> run_on_peer(const qv::testing::TempFolder& folder, const std::string& name,
                                     const std::vector<std::string>& command) {
    return std::make_unique<PeerRun>(folder, name, command);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::wstring clipboard_text() {
    std::wstring text;
    if (!OpenClipboard(nullptr)) return text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = chars;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

bool set_clipboard_text(const std::wstring& text) {
    if (!OpenClipboard(nullptr)) return false;
    EmptyClipboard();
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    qv::win::unique_global memory{GlobalAlloc(GMEM_MOVEABLE, bytes)};
    bool set = false;
    if (memory) {
        std::memcpy(GlobalLock(memory.get()), text.c_str(), bytes);
        GlobalUnlock(memory.get());
        // The clipboard owns the memory once it took it.
        set = SetClipboardData(CF_UNICODETEXT, memory.get()) != nullptr;
        if (set) (void)memory.release();
    }
    CloseClipboard();
    return set;
}

TEST_F(ControlOfTheHost, ClipboardTextCrossesBothWaysOnceAndChineseIsPastedOnTheHost) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"m6p2z8"));
    std::filesystem::remove_all(peer_app_data());
    ControlWindow target(left_half());
    // The clipboard events of both sides go to their logs.
    qv::testing::ScopedEnv log{"QV_LOG", "info,qv_host::channels=debug,qv_viewer=debug"};
    const auto host = start_host();
    ASSERT_TRUE(host);
    qv::testing::ScopedEnv password{"QV_PASSWORD", "m6p2z8"};
    qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
    const std::string viewer = unix_path(e2e::viewer_program());
    const std::string connect = "127.0.0.1:" + std::to_string(port);
    {
        // A first, windowless visit records the host, so that no first-connection
        // notice (which this side cannot answer) holds up the window below.
        auto visit = run_on_peer(home, "visit", {viewer, "--connect", connect, "--seconds", "2"});
        EXPECT_TRUE(visit->wait_for_out("访问密码：校验通过", 240s)) << visit->out();
        EXPECT_EQ(visit->wait_for_exit(60s), 0) << visit->out();
    }

    // The viewer's user copies a Chinese text, then presses Ctrl+V: the host's
    // clipboard gets the text and the focused window on the host its paste.
    const std::string from_viewer = "你好，世界 — 来自控制端";
    const std::string from_host = "host side: 被控端的文本";
    auto session = run_on_peer(home, "session",
                               {viewer, "--connect", connect, "--window", "--seconds", "30", "--send-keys",
                                "wait:5000|clip:" + from_viewer + "|wait:2500|ctrl+v|wait:500"});
    // Looked at only now and then: a clipboard held open by this test's
    // polling would keep the host's own write out.
    const bool arrived = pump_until(
        [&] {
            pump_for(300ms);
            return clipboard_text() == qv::utf8_to_wide(from_viewer);
        },
        120s);
    ASSERT_TRUE(arrived) << session->out() << host->out();
    EXPECT_TRUE(pump_until([&] { return target.text() == qv::utf8_to_wide(from_viewer); }, 30s))
        << qv::wide_to_utf8(target.text()) << "\n"
        << session->out();

    // The host's user copies a text: it reaches the viewer's clipboard.
    ASSERT_TRUE(set_clipboard_text(qv::utf8_to_wide(from_host)));
    bool shown = false;
    std::string printed;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        pump_for(1s);
        const auto print = run_on_peer(home, "print", {QV_CLIPBOARD_PRINT});
        EXPECT_EQ(print->wait_for_exit(120s), 0) << print->out();
        printed = print->out();
        // The whole line: the printer's C runtime ends it with "\r\n".
        shown = printed.find("clipboard: " + from_host + "\r\n") != std::string::npos;
    }
    EXPECT_TRUE(shown) << printed << session->out();

    // Neither text comes back: each was applied once on the other side and
    // never reported as a local change by the side that applied it.
    pump_for(3s);
    EXPECT_EQ(session->wait_for_exit(120s), 0) << session->out();
    session.reset();
    const auto host_log = qv::read_file(home.path / "Quillvane" / "log" / "qv-host.log");
    const auto viewer_log = qv::read_file(peer_app_data() / "log" / "qv-viewer.log");
    ASSERT_TRUE(host_log && viewer_log);
    const std::string len_viewer = " len=" + std::to_string(from_viewer.size()) + "\n";
    const std::string len_host = " len=" + std::to_string(from_host.size()) + "\n";
    EXPECT_EQ(occurrences(*viewer_log, "剪贴板：本机变化 → 被控端" + len_viewer), 1u) << *viewer_log;
    EXPECT_EQ(occurrences(*host_log, "剪贴板：应用控制端内容" + len_viewer), 1u) << *host_log;
    EXPECT_EQ(occurrences(*host_log, "剪贴板：本机变化 → 控制端" + len_viewer), 0u) << *host_log;
    EXPECT_EQ(occurrences(*viewer_log, "剪贴板：应用被控端内容" + len_viewer), 0u) << *viewer_log;
    EXPECT_EQ(occurrences(*host_log, "剪贴板：本机变化 → 控制端" + len_host), 1u) << *host_log;
    EXPECT_EQ(occurrences(*viewer_log, "剪贴板：应用被控端内容" + len_host), 1u) << *viewer_log;
    EXPECT_EQ(occurrences(*viewer_log, "剪贴板：本机变化 → 被控端" + len_host), 0u) << *viewer_log;
    EXPECT_EQ(occurrences(*host_log, "剪贴板：应用控制端内容" + len_host), 0u) << *host_log;
    // The visit and the session.
    EXPECT_TRUE(quit_host_from_tray(*host, 2));
}

// Another program of the viewer's machine types into the picture window
// through SendInput (an on-screen keyboard, a password manager): the hook lets
// the injected keys through and the window's key messages send them, so each
// reaches the focused window on the host exactly once.
TEST_F(ControlOfTheHost, KeysInjectedIntoThePictureWindowReachTheHostOnceEach) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"j3v7q1"));
    std::filesystem::remove_all(peer_app_data());
    ControlWindow target(left_half());
    const auto host = start_host();
    ASSERT_TRUE(host);
    qv::testing::ScopedEnv password{"QV_PASSWORD", "j3v7q1"};
    qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
    const std::string viewer = unix_path(e2e::viewer_program());
    const std::string connect = "127.0.0.1:" + std::to_string(port);
    {
        // A first, windowless visit records the host: no first-connection notice in front.
        auto visit = run_on_peer(home, "visit", {viewer, "--connect", connect, "--seconds", "2"});
        EXPECT_TRUE(visit->wait_for_out("访问密码：校验通过", 240s)) << visit->out();
        EXPECT_EQ(visit->wait_for_exit(60s), 0) << visit->out();
    }
    auto session = run_on_peer(home, "session", {viewer, "--connect", connect, "--window", "--seconds", "60"});
    // The host sees the input stream only with its first key: the viewer's
    // side of it is what can be waited for.
    ASSERT_TRUE(session->wait_for_out("输入通道已打开", 120s)) << session->out() << host->out();
    target.take_focus();
    pump_for(500ms);

    constexpr int presses = 6;
    auto typing = run_on_peer(home, "type", {unix_path(QV_TYPE_KEYS), std::to_string(presses)});
    ASSERT_EQ(typing->wait_for_exit(120s), 0) << typing->out();
    ASSERT_NE(typing->out().find("typed: " + std::to_string(presses)), std::string::npos) << typing->out();
    pump_until([&] { return count_keys(target, WM_KEYUP, 'K') >= presses; }, 30s);
    pump_for(2s);  // a second copy of any key would be here by now
    EXPECT_EQ(count_keys(target, WM_KEYDOWN, 'K'), static_cast<std::size_t>(presses))
        << qv::wide_to_utf8(target.text()) << "\n"
        << session->out() << host->out();
    EXPECT_EQ(count_keys(target, WM_KEYUP, 'K'), static_cast<std::size_t>(presses));
    EXPECT_EQ(session->wait_for_exit(120s), 0) << session->out();
    // The visit and the session.
    EXPECT_TRUE(quit_host_from_tray(*host, 2));
}

}  // namespace
