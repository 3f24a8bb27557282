// Both programs under Wine meet by connection code through the project's own
// signalling server, as users beyond one network do: the host registers its
// code, the viewer types it, and the server pairs them. The programs are the
// shipped ones pinned to the test certificate the server runs with
// (tests/pinned), the server runs natively beside this test on loopback
// (with_server.py --real names it in QV_TEST_SIGNAL_SERVER), and each road the
// rendezvous knows ends in a session whose frames the viewer decodes: the UDP
// punch, the relay (QV_FORCE_RELAY) and TCP simultaneous open (--tcp).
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
using qv::testing::two_programs::programs;

// The pinned pair sits in <build>/tests/pinned.
std::filesystem::path pinned(const wchar_t* program) {
    return programs().parent_path() / L"tests" / L"pinned" / program;
}

struct Road {
    const char* name;
    bool forced_relay;
    bool tcp;
    // What both programs print once the road is open.
    const char* viewer_line;
    const char* host_line;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

// The frames the viewer's decoder put out ("解码统计：N 帧"); 0 without the line.
long decoded_frames(const std::string& out) {
    std::smatch found;
    if (!std::regex_search(out, found, std::regex("解码统计：([0-9]+) 帧"))) return 0;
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

TEST_P(ByCodeThroughTheServer, TheViewerTypesTheHostsCodeAndDecodesItsScreen) {
    const Road& road = GetParam();
    ScopedEnv relay{"QV_FORCE_RELAY", road.forced_relay ? std::optional<std::string>("1") : std::nullopt};
    const std::wstring tcp = road.tcp ? L" --tcp" : L"";
    const std::string code = qv::proto::new_connection_code();

    PipedProcess setting(pinned(L"qv-host-pinned.exe"), L"--set-password k7m2q9", DETACHED_PROCESS);
    ASSERT_TRUE(setting.started()) << setting.start_failure();
    ASSERT_EQ(setting.wait(60s), 0u) << setting.out() << setting.err();

    // Each side its own ports for TCP simultaneous open: both run on this machine.
    std::optional<ScopedEnv> host_ports;
    host_ports.emplace("QV_TCP_PORT_BASE", "48320");
    PipedProcess host(pinned(L"qv-host-pinned.exe"),
                      L"--no-elevate --listen " + std::to_wstring(qv::testing::two_programs::free_udp_port()) +
                          L" --server " + server_ + L" --code " + qv::utf8_to_wide(code) + tcp,
                      DETACHED_PROCESS);
    host_ports.reset();
    ASSERT_TRUE(host.started()) << host.start_failure();
    // The host has registered its code with the server.
    ASSERT_TRUE(host.wait_for_out("信令已连接：", 120s)) << host.out() << host.err();

    ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    ScopedEnv viewer_ports{"QV_TCP_PORT_BASE", "48340"};
    PipedProcess viewer(pinned(L"qv-viewer-pinned.exe"),
                        L"--server " + server_ + L" --code " + qv::utf8_to_wide(qv::proto::code_to_string(code)) +
                            L" --decode --seconds 4" + tcp,
                        DETACHED_PROCESS);
    ASSERT_TRUE(viewer.started()) << viewer.start_failure();
    EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err() << host.out() << host.err();
    const std::string out = viewer.out();
    EXPECT_NE(out.find(road.viewer_line), std::string::npos) << out;
    EXPECT_NE(out.find("访问密码：校验通过"), std::string::npos) << out;
    EXPECT_GT(decoded_frames(out), 0) << out << viewer.err();
    EXPECT_TRUE(host.wait_for_out(road.host_line, 20s)) << host.out() << host.err();
    EXPECT_TRUE(qv::testing::quit_host_from_tray(host));
}

INSTANTIATE_TEST_SUITE_P(Roads, ByCodeThroughTheServer,
                         ::testing::Values(Road{"UdpPunch", false, false, "P2P 直连已建立：", "P2P 直连已建立："},
                                           Road{"Relay", true, false, "服务器中转已建立：", "服务器中转已建立："},
                                           Road{"TcpSimultaneousOpen", false, true, "TCP 直连已建立：",
                                                "TCP 直连已建立："}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
