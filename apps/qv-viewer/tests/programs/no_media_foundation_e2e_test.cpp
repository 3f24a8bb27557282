// Both programs under Wine on a Windows without Media Foundation, as on an N
// edition without the Media Feature Pack (Media Foundation switched off for
// one program at a time): the host serves with OpenH264 and says in its log
// what is missing when it has no encoder at all; the viewer still reaches the
// host and proves the password, and then fails naming the missing decoder.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "qv/core/files.hpp"
#include "qv/testing/program_test.hpp"
#include "two_programs_win.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;
using qv::testing::WithoutMediaFoundation;
using qv::testing::two_programs::ViewerAndHost;

// The count of the viewer's "解码统计：N 帧" line, or -1 without one.
long decoded_frames(const std::string& out) {
    const std::string mark = "解码统计：";
    const auto at = out.find(mark);
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + mark.size());
}

TEST_F(ViewerAndHost, AHostWithoutMediaFoundationServesWithOpenH264) {
    const WithoutMediaFoundation no_media_foundation(L"qv-host.exe");
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"m4f7x2"));
    const auto started_host = start_host(L"--seconds 180");
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;

    qv::testing::ScopedEnv password{"QV_PASSWORD", "m4f7x2"};
    const auto started_viewer = start_viewer(L"--decode --seconds 6");
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err();
    EXPECT_GT(decoded_frames(viewer.out()), 0) << viewer.out() << viewer.err();
    EXPECT_TRUE(host.wait_for_out("编码器就绪：OpenH264", 20s)) << host.out() << host.err();
    // The host really ran without Media Foundation: its log says so.
    const auto log = qv::read_file(home.path / "Quillvane" / "log" / "qv-host.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("这台 Windows 没有 Media Foundation"), std::string::npos) << *log;
}

TEST_F(ViewerAndHost, AHostWithoutMediaFoundationOrOpenH264EndsTheSessionAndSaysWhy) {
    const WithoutMediaFoundation no_media_foundation(L"qv-host.exe");
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"m4f7x2"));
    std::unique_ptr<PipedProcess> started_host;
    {
        // No OpenH264 asked for: Media Foundation is the only encoder left.
        const qv::testing::ScopedEnv no_openh264{"QV_ENCODER", std::nullopt};
        started_host = start_host(L"--seconds 180");
    }
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;

    qv::testing::ScopedEnv password{"QV_PASSWORD", "m4f7x2"};
    const auto started_viewer = start_viewer(L"--decode --seconds 30");
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    EXPECT_EQ(viewer.wait(120s), 1u) << viewer.out() << viewer.err();
    EXPECT_NE(viewer.err().find("被控端未能开始会话: 被控端打不开视频编码器"), std::string::npos)
        << viewer.out() << viewer.err();
    EXPECT_TRUE(host.wait_for_err("会话启动失败：", 20s)) << host.out() << host.err();
    const auto log = qv::read_file(home.path / "Quillvane" / "log" / "qv-host.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("这台 Windows 没有 Media Foundation"), std::string::npos) << *log;
}

TEST_F(ViewerAndHost, AViewerWithoutMediaFoundationProvesThePasswordThenNamesTheMissingDecoder) {
    const WithoutMediaFoundation no_media_foundation(L"qv-viewer.exe");
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"m4f7x2"));
    const auto started_host = start_host(L"--seconds 180");
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;

    qv::testing::ScopedEnv password{"QV_PASSWORD", "m4f7x2"};
    const auto started_viewer = start_viewer(L"--decode --seconds 30");
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    EXPECT_EQ(viewer.wait(120s), 1u) << viewer.out() << viewer.err();
    EXPECT_NE(viewer.out().find("访问密码：校验通过"), std::string::npos) << viewer.out() << viewer.err();
    EXPECT_NE(
        viewer.err().find("打开解码器失败: 这台 Windows 没有 Media Foundation，无法解码画面（N 版需安装“媒体功能包”"),
        std::string::npos)
        << viewer.out() << viewer.err();
    EXPECT_TRUE(host.wait_for_out("访问密码：校验通过", 20s)) << host.out() << host.err();
}

}  // namespace
