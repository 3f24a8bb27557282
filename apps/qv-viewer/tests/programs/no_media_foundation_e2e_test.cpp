// Both programs under Wine on a Windows without Media Foundation, as on an N
// edition without the Media Feature Pack (Media Foundation switched off for
// one program at a time): the host serves with OpenH264 and says in its log
// what is missing when it has no encoder at all; the viewer decodes with
// OpenH264 from the DLL beside it and shows the host's screen.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv/core/files.hpp"
#include "qv/testing/program_test.hpp"
#include "qv/testing/window_picture.hpp"
#include "screen_in_picture_win.hpp"
#include "two_programs_win.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;
using qv::testing::quit_host_from_tray;
using qv::testing::WithoutMediaFoundation;
using qv::testing::two_programs::programs;
using qv::testing::two_programs::ViewerAndHost;
using namespace qv::testing::screen_in_picture;

// The count of the viewer's "解码统计：N 帧" line, or -1 without one.
long decoded_frames(const std::string& out) {
    const std::string mark = "解码统计：";
    const auto at = out.find(mark);
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + mark.size());
}

// The microseconds after `mark` in `out` ("解码延迟 p50 12345us"), or -1.
long figure_after(const std::string& out, const std::string& mark) {
    const auto at = out.find(mark);
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + mark.size());
}

// The line of `text` that holds `mark`, or "" without one.
std::string line_with(const std::string& text, std::string_view mark) {
    const auto at = text.find(mark);
    if (at == std::string::npos) return {};
    const auto newline = text.rfind('\n', at);
    const auto from = newline == std::string::npos ? 0 : newline + 1;
    return text.substr(from, text.find('\n', at) - from);
}

TEST_F(ViewerAndHost, AHostWithoutMediaFoundationServesWithOpenH264) {
    const WithoutMediaFoundation no_media_foundation(L"qv-host.exe");
    Both both;
    ASSERT_NO_FATAL_FAILURE(start_both(both, L"m4f7x2", L"--seconds 180", L"--decode --seconds 6"));
    PipedProcess& host = *both.host;
    PipedProcess& viewer = *both.viewer;
    EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err();
    EXPECT_GT(decoded_frames(viewer.out()), 0) << viewer.out() << viewer.err();
    EXPECT_TRUE(host.wait_for_out("编码器就绪：OpenH264", 20s)) << host.out() << host.err();
    // The host really ran without Media Foundation: its log says so.
    const auto log = qv::read_file(home.path / "Quillvane" / "log" / "qv-host.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("这台 Windows 没有 Media Foundation"), std::string::npos) << *log;
    EXPECT_TRUE(quit_host_from_tray(host));
}

TEST_F(ViewerAndHost, AHostWithoutMediaFoundationOrOpenH264EndsTheSessionAndSaysWhy) {
    const WithoutMediaFoundation no_media_foundation(L"qv-host.exe");
    // No OpenH264 asked for: Media Foundation is the only encoder left.
    const qv::testing::ScopedEnv no_openh264{"QV_ENCODER", std::nullopt};
    Both both;
    ASSERT_NO_FATAL_FAILURE(start_both(both, L"m4f7x2", L"--seconds 180", L"--decode --seconds 30"));
    PipedProcess& host = *both.host;
    PipedProcess& viewer = *both.viewer;
    EXPECT_EQ(viewer.wait(120s), 1u) << viewer.out() << viewer.err();
    EXPECT_NE(viewer.err().find("被控端未能开始会话: 被控端打不开视频编码器"), std::string::npos)
        << viewer.out() << viewer.err();
    // The session's own failure names the missing Media Foundation, on the
    // host's console and in its log (beside the warning of its start).
    const std::string_view failed = "会话启动失败：打开编码器失败: ";
    const std::string_view why = "这台 Windows 没有 Media Foundation（N 版需安装“媒体功能包”）";
    ASSERT_TRUE(host.wait_for_err(failed, 20s)) << host.out() << host.err();
    EXPECT_NE(line_with(host.err(), failed).find(why), std::string::npos) << host.err();
    const auto log = qv::read_file(home.path / "Quillvane" / "log" / "qv-host.log");
    ASSERT_TRUE(log);
    EXPECT_NE(line_with(*log, failed).find(why), std::string::npos) << *log;
    // No session began: the host goes on waiting after the failed start.
    EXPECT_TRUE(quit_host_from_tray(host, 1, failed));
}

// The viewer's picture window on a Windows without Media Foundation shows
// the host's screen, where a test window puts a known picture: the picture
// of the window is kept beside the test program, and the session's report
// names OpenH264 and its decoding delay (printed, never asserted).
TEST_F(ViewerAndHost, AViewerWithoutMediaFoundationShowsTheHostScreenWithOpenH264) {
    const WithoutMediaFoundation no_media_foundation(L"qv-viewer.exe");
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"m4f7x2"));
    const int screen_width = GetSystemMetrics(SM_CXSCREEN);
    const int screen_height = GetSystemMetrics(SM_CYSCREEN);
    const RECT known{0, 0, screen_width / 2, screen_height};
    qv::kernel::test::TestWindow screen(known.left, known.top, known.right - known.left, known.bottom - known.top,
                                        left_colour, right_colour);
    screen.bring_to_front();
    const auto started_host = start_host(L"--seconds 180");
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;
    const qv::testing::ScopedEnv password{"QV_PASSWORD", "m4f7x2"};
    const qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
    const auto started_viewer = start_viewer(L"--window --seconds 10");
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    const HWND window = picture_window(viewer);
    ASSERT_NE(window, nullptr) << viewer.out() << viewer.err();
    SetWindowPos(window, HWND_TOPMOST, screen_width / 2, 0, screen_width / 2, screen_height * 2 / 3, SWP_SHOWWINDOW);

    const auto [shown, seen, picture] = watch_for_screen(window, known, screen_width, screen_height, 8s);
    if (!picture.pixels.empty()) {
        const auto folder = programs() / L"qv-viewer" / L"tests" / L"viewer-pictures";
        std::filesystem::create_directories(folder);
        qv::testing::write_png(picture, folder / "no-media-foundation-viewer-window.png");
    }
    EXPECT_TRUE(shown) << seen.off << " of " << seen.blocks << " blocks off, first " << seen.first_miss << "\n"
                       << viewer.out() << viewer.err();

    // Its time limit ends the session and the program, normally.
    EXPECT_TRUE(viewer.ends_with(0, 60s));
    const std::string out = viewer.out();
    const std::string chosen = "解码器：OpenH264（Media Foundation 用不了：本机没有可用的 Media Foundation（mfplat.dll））";
    EXPECT_NE(out.find(chosen), std::string::npos) << out << viewer.err();
    EXPECT_GE(decoded_frames(out), 10) << out;
    const long p50 = figure_after(out, "解码延迟 p50 ");
    EXPECT_NE(line_with(out, "解码延迟 p50 ").find("（OpenH264）"), std::string::npos) << out;
    std::printf("[ figures ] OpenH264 under Wine without Media Foundation: %ld frames decoded, decoding delay p50 %ld us "
                "(%s)\n",
                decoded_frames(out), p50, line_with(out, "解码延迟 p50 ").c_str());
    const auto log = qv::read_file(home.path / "Quillvane" / "log" / "qv-viewer.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find(chosen), std::string::npos) << *log;
    EXPECT_TRUE(quit_host_from_tray(host));
}

}  // namespace
