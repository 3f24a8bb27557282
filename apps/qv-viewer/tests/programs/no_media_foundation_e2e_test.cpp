// Both programs under Wine on a Windows without Media Foundation, as on an N
// edition without the Media Feature Pack (Media Foundation switched off for
// one program at a time): the host serves with OpenH264 and says in its log
// what is missing when it has no encoder at all; the viewer still reaches the
// host and proves the password, and then fails naming the missing decoder.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qv/core/files.hpp"
#include "qv/testing/program_test.hpp"
#include "two_programs_win.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;
using qv::testing::quit_host_from_tray;
using qv::testing::WithoutMediaFoundation;
using qv::testing::two_programs::ViewerAndHost;

// The count of the viewer's "解码统计：N 帧" line, or -1 without one.
long decoded_frames(const std::string& out) {
    const std::string mark = "解码统计：";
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

TEST_F(ViewerAndHost, AViewerWithoutMediaFoundationProvesThePasswordThenNamesTheMissingDecoder) {
    const WithoutMediaFoundation no_media_foundation(L"qv-viewer.exe");
    Both both;
    ASSERT_NO_FATAL_FAILURE(start_both(both, L"m4f7x2", L"--seconds 180", L"--decode --seconds 30"));
    PipedProcess& host = *both.host;
    PipedProcess& viewer = *both.viewer;
    EXPECT_EQ(viewer.wait(120s), 1u) << viewer.out() << viewer.err();
    EXPECT_NE(viewer.out().find("访问密码：校验通过"), std::string::npos) << viewer.out() << viewer.err();
    EXPECT_NE(
        viewer.err().find("打开解码器失败: 这台 Windows 没有 Media Foundation，无法解码画面（N 版需安装“媒体功能包”"),
        std::string::npos)
        << viewer.out() << viewer.err();
    EXPECT_TRUE(host.wait_for_out("访问密码：校验通过", 20s)) << host.out() << host.err();
    EXPECT_TRUE(quit_host_from_tray(host));
}

}  // namespace
