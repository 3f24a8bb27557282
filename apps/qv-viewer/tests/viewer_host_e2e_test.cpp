// Both programs under Wine: qv-viewer.exe reaches qv-host.exe by its direct
// address (--no-server), pins it and proves the password from QV_PASSWORD.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/testing/program_test.hpp"
#include "qv/testing/child_process.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;

std::filesystem::path programs() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer).parent_path().parent_path().parent_path();
}

std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, {asio::ip::udp::v4(), 0});
    return socket.local_endpoint().port();
}

class ViewerAndHost : public qv::testing::ProgramTest {
protected:
    // Wine has no Media Foundation H.264 encoder: the host encodes with OpenH264.
    qv::testing::ScopedEnv encoder{"QV_ENCODER", "openh264"};
};

TEST_F(ViewerAndHost, ViewerAuthenticatesAgainstTheHostProgram) {
    const auto host_program = programs() / L"qv-host" / L"qv-host.exe";
    const auto viewer_program = programs() / L"qv-viewer" / L"qv-viewer.exe";
    {
        PipedProcess setting(host_program, L"--set-password k7m2q9", DETACHED_PROCESS);
        ASSERT_TRUE(setting.started()) << qv::path_text(host_program);
        ASSERT_EQ(setting.wait(60s), 0u) << setting.out() << setting.err();
    }
    const std::uint16_t port = free_udp_port();
    PipedProcess host(host_program, L"--no-server --no-elevate --listen " + std::to_wstring(port) + L" --seconds 180",
                      DETACHED_PROCESS);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.wait_for_out("等待控制端连接", 120s)) << host.out() << host.err();

    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    PipedProcess viewer(viewer_program, L"--connect 127.0.0.1:" + std::to_wstring(port) + L" --seconds 3",
                        DETACHED_PROCESS);
    ASSERT_TRUE(viewer.started()) << qv::path_text(viewer_program);
    EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err();
    EXPECT_NE(viewer.out().find("第一次连到这台被控端。"), std::string::npos) << viewer.out();
    EXPECT_NE(viewer.out().find("访问密码：校验通过"), std::string::npos) << viewer.out();
    EXPECT_TRUE(host.wait_for_out("访问密码：校验通过（控制端版本 6.0.7）", 20s)) << host.out() << host.err();
}

}  // namespace
