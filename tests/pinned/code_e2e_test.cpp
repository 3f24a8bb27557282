// Both programs under Wine meet by connection code through the project's own
// signalling server, as users beyond one network do: the host registers its
// code, the viewer types it, and the server pairs them. The programs are the
// shipped ones pinned to the test certificate the server runs with
// (tests/pinned), the server runs natively beside this test on loopback
// (with_server.py --real names it in QV_TEST_SIGNAL_SERVER), and each road the
// rendezvous can take on one machine ends in a session whose frames the
// viewer receives and decodes: the UDP punch and the relay (QV_FORCE_RELAY).
// TCP simultaneous open (--tcp) cannot meet on loopback, where a SYN to a port
// not yet connecting is answered with a reset at once, so two SYNs never
// cross: the NAT lab runs that road through this server between networks
// (natlab-real-server-random-udp-tcp, natlab-wine-real-server-random-udp-tcp),
// and with these two programs by code (natlab-wine-programs-code-tcp).
// The server's STUN port is the one the pinned pair asks, 127.0.0.1:3478.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "two_programs_win.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/code.hpp"
#include "qv/testing/child_process.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/program_windows.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;
using qv::testing::ScopedEnv;

// The pinned pair sits beside this test, in <build>/tests/pinned.
std::filesystem::path pinned(const wchar_t* program) {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer).parent_path() / program;
}

struct Road {
    const char* name;
    bool forced_relay;
    // What both programs print once the road is open.
    const char* viewer_line;
    const char* host_line;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

// The frames the viewer received whole ("收到 N 帧"); 0 without the line.
long received_frames(const std::string& out) {
    std::smatch found;
    if (!std::regex_search(out, found, std::regex("收到 ([0-9]+) 帧"))) return 0;
    return std::atol(found[1].str().c_str());
}

class ByCodeThroughTheServer : public qv::testing::ProgramTest, public ::testing::WithParamInterface<Road> {
protected:
    // Wine has no Media Foundation H.264 encoder: the host encodes with OpenH264.
    ScopedEnv encoder{"QV_ENCODER", "openh264"};
    ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};

    void SetUp() override {
        ProgramTest::SetUp();
        const char* server = std::getenv("QV_TEST_SIGNAL_SERVER");
        if (server == nullptr) GTEST_FAIL() << "QV_TEST_SIGNAL_SERVER is not set: run through with_server.py --real";
        server_ = qv::utf8_to_wide(server);
    }

    std::wstring server_;
};

TEST_P(ByCodeThroughTheServer, TheViewerTypesTheHostsCodeAndGetsItsScreen) {
    const Road& road = GetParam();
    ScopedEnv relay{"QV_FORCE_RELAY", road.forced_relay ? std::optional<std::string>("1") : std::nullopt};
    const std::string code = qv::proto::new_connection_code();

    PipedProcess setting(pinned(L"qv-host-pinned.exe"), L"--set-password k7m2q9", DETACHED_PROCESS);
    ASSERT_TRUE(setting.started()) << setting.start_failure();
    ASSERT_EQ(setting.wait(60s), 0u) << setting.out() << setting.err();

    PipedProcess host(pinned(L"qv-host-pinned.exe"),
                      L"--no-elevate --listen " + std::to_wstring(qv::testing::two_programs::free_udp_port()) +
                          L" --server " + server_ + L" --code " + qv::utf8_to_wide(code),
                      DETACHED_PROCESS);
    ASSERT_TRUE(host.started()) << host.start_failure();
    // The host has registered its code with the server.
    ASSERT_TRUE(host.wait_for_out("信令已连接：", 120s)) << host.out() << host.err();

    ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    PipedProcess viewer(pinned(L"qv-viewer-pinned.exe"),
                        L"--server " + server_ + L" --code " + qv::utf8_to_wide(qv::proto::code_to_string(code)) +
                            L" --decode --seconds 4",
                        DETACHED_PROCESS);
    ASSERT_TRUE(viewer.started()) << viewer.start_failure();
    EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err() << host.out() << host.err();
    const std::string out = viewer.out();
    EXPECT_NE(out.find(road.viewer_line), std::string::npos) << out;
    EXPECT_NE(out.find("访问密码：校验通过"), std::string::npos) << out;
    // The host's screen came as H.264 frames, handed to the decoder.
    EXPECT_GT(received_frames(out), 0) << out << viewer.err();
    EXPECT_NE(out.find("解码统计："), std::string::npos) << out;
    EXPECT_TRUE(host.wait_for_out(road.host_line, 20s)) << host.out() << host.err();
    EXPECT_TRUE(qv::testing::quit_host_from_tray(host));
}

INSTANTIATE_TEST_SUITE_P(Roads, ByCodeThroughTheServer,
                         ::testing::Values(Road{"UdpPunch", false, "P2P 直连已建立：", "P2P 直连已建立："},
                                           Road{"Relay", true, "服务器中转已建立：", "服务器中转已建立："}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
