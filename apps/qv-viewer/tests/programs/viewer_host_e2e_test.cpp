// Both programs under Wine: qv-viewer.exe reaches qv-host.exe by its direct
// address (--no-server), or by its code on the local network in a build
// without signalling, pins it and proves the password from QV_PASSWORD;
// with its window it shows the host's screen, where a test window puts a
// known picture, and both end cleanly when the viewer's window is closed;
// strangers holding connections from another address do not keep it out. A
// viewer that lost its host shows its reconnection and stops when asked; one
// whose host quit ends with the host's reason.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/net/local_addresses.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/client.hpp"
#include "qv/testing/hostile_quic.hpp"
#include "qv/testing/window_picture.hpp"
#include "test_window.hpp"
#include "screen_in_picture_win.hpp"
#include "two_programs_win.hpp"

namespace {

using namespace std::chrono_literals;
using qv::kernel::test::Colour;
using qv::kernel::test::TestWindow;
using qv::testing::PipedProcess;
using qv::testing::quit_host_from_tray;
using qv::testing::two_programs::programs;
using qv::testing::two_programs::viewer_program;
using qv::testing::two_programs::ViewerAndHost;
using qv::testing::two_programs::wait_until;
using qv::testing::two_programs::window_of;
using namespace qv::testing::screen_in_picture;

TEST_F(ViewerAndHost, ViewerAuthenticatesAgainstTheHostProgram) {
    Both both;
    ASSERT_NO_FATAL_FAILURE(start_both(both, L"k7m2q9", L"--seconds 180", L"--seconds 3"));
    PipedProcess& host = *both.host;
    PipedProcess& viewer = *both.viewer;
    EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err();
    EXPECT_NE(viewer.out().find("第一次连到这台被控端。"), std::string::npos) << viewer.out();
    EXPECT_NE(viewer.out().find("访问密码：校验通过"), std::string::npos) << viewer.out();
    EXPECT_TRUE(host.wait_for_out("访问密码：校验通过（控制端版本 6.0.7）", 20s)) << host.out() << host.err();
    EXPECT_TRUE(quit_host_from_tray(host));
}

// A build without a signalling server looks for a code on the local network
// by itself: the code the connect dialog answers with, and the one --code
// gives, each find the host started with that code on this machine.
TEST_F(ViewerAndHost, ACodeFindsTheHostOnTheLanWithoutASignallingServer) {
    if (qv::signal::built_in_signal_server()) GTEST_SKIP() << "this build has a signalling server";
    // A code of its own: other hosts on the network answer only for theirs.
    const std::string code = qv::proto::new_connection_code();
    const std::string shown = qv::proto::code_to_string(code);
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"k7m2q9"));
    const auto started_host = start_host(L"--seconds 180 --code " + qv::utf8_to_wide(code));
    ASSERT_TRUE(started_host);
    // The dialog shows the code last typed into it.
    ASSERT_TRUE(qv::write_file_replacing(home.path / "Quillvane" / "last-code.txt", shown));

    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    for (const bool from_dialog : {true, false}) {
        SCOPED_TRACE(from_dialog ? "the connect dialog" : "--code");
        const std::wstring arguments = from_dialog ? L"--seconds 3" : L"--seconds 3 --code " + qv::utf8_to_wide(shown);
        PipedProcess viewer(viewer_program(), arguments, DETACHED_PROCESS);
        ASSERT_TRUE(viewer.started()) << viewer.start_failure();
        if (from_dialog) {
            HWND dialog = nullptr;
            ASSERT_TRUE(wait_until([&] { return (dialog = window_of(L"QvConnectDlg", viewer.id())) != nullptr; }, 60s))
                << viewer.out() << viewer.err();
            PostMessageW(dialog, WM_COMMAND, IDOK, 0);  // "连接"
        }
        EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err();
        const std::string out = viewer.out();
        EXPECT_NE(out.find("正在局域网内寻找持有 " + shown + " 的被控端"), std::string::npos) << out;
        EXPECT_NE(out.find("（局域网 "), std::string::npos) << out;
        EXPECT_NE(out.find("访问密码：校验通过"), std::string::npos) << out;
    }
    EXPECT_TRUE(quit_host_from_tray(*started_host, 2));
}

// One of this machine's own IPv4 addresses that is not loopback. Under Wine
// every loopback peer reaches the host as 127.0.0.1, whatever address its
// socket is bound to: a viewer from another address needs a real one.
std::optional<asio::ip::address_v4> own_address_beside_loopback() {
    for (const auto& address : qv::net::local_addresses()) {
        if (address.is_v4() && !address.is_loopback() && !address.is_unspecified()) return address.to_v4();
    }
    return std::nullopt;
}

// Eight strangers from 127.0.0.1 that finish the handshake, open the
// authentication stream and never prove anything, each made again as soon
// as the host drops it (the host keeps as many from one address as it lets
// one address hold): the viewer, reaching the host through another of this
// machine's addresses, still gets in within ten seconds.
TEST_F(ViewerAndHost, StrangersHoldingConnectionsDoNotKeepTheViewerOut) {
    const auto own = own_address_beside_loopback();
    if (!own) GTEST_SKIP() << "this machine has no IPv4 address besides loopback for the viewer to come from";
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"k7m2q9"));
    const auto started_host = start_host(L"--seconds 240");
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    const std::shared_ptr<void> joined(nullptr, [&](void*) {
        guard.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    });
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    qv::testing::HostilePeers strangers(io.get_executor(), {loopback, port}, loopback,
                                        qv::testing::HostileMode::stream_without_proof, 8);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (strangers.open_now() < qv::net::max_waiting_per_address && std::chrono::steady_clock::now() < until) {
        Sleep(50);
    }
    ASSERT_GE(strangers.open_now(), qv::net::max_waiting_per_address) << host.out() << host.err();

    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    const auto started = std::chrono::steady_clock::now();
    const auto started_viewer = start_viewer_to(qv::utf8_to_wide(own->to_string()), L"--seconds 3");
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    const bool in = viewer.wait_for_out("访问密码：校验通过", 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf(
        "[ figures ] qv-viewer.exe from %s authenticated %lld ms after its start beside %zu strangers' "
        "connections (%zu open)\n",
        own->to_string().c_str(), static_cast<long long>(took.count()), strangers.attempts(), strangers.open_now());
    EXPECT_TRUE(in) << viewer.out() << viewer.err() << host.out() << host.err();
    EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err();
    EXPECT_TRUE(host.wait_for_out("访问密码：校验通过（控制端版本 6.0.7）", 20s)) << host.out() << host.err();
    strangers.stop();
    EXPECT_TRUE(quit_host_from_tray(host));
}

// Presses OK on a first-connection notice of `viewer`: a new host's notice
// waits for the user before the session goes on.
void pass_first_notice(const PipedProcess& viewer) {
    if (HWND notice = window_of(L"#32770", viewer.id())) PostMessageW(notice, WM_COMMAND, IDOK, 0);
}

// Strangers from many addresses of other networks (tests/natlab/
// strangers_lab.sh runs this case in a network namespace joined to theirs,
// names the host's port in QV_LAB_STRANGERS_PORT, and checks that they held
// every place their addresses and networks may), each re-opening its
// connections as fast as the host lets it: a user who types the password 3 s
// after the prompt shows is let in.
TEST_F(ViewerAndHost, StrangersFromManyAddressesDoNotKeepOutAUserWhoTypesThePassword) {
    const char* lab_port = std::getenv("QV_LAB_STRANGERS_PORT");
    if (!lab_port) GTEST_SKIP() << "runs in the strangers' lab (ctest natlab-wine-strangers)";
    port = static_cast<std::uint16_t>(std::atoi(lab_port));
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"k7m2q9"));
    const auto started_host = start_host(L"--seconds 240");
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;
    // The strangers take their places: silent ones are only counted by the
    // host, so give them the time their lab needs to hold what they may.
    Sleep(15000);

    // No password at hand: the viewer asks its user, holding its connection
    // to the host meanwhile.
    qv::testing::ScopedEnv no_password{"QV_PASSWORD", std::nullopt};
    const auto started_viewer = start_viewer(L"--seconds 3");
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    HWND prompt = nullptr;
    ASSERT_TRUE(wait_until(
        [&] {
            pass_first_notice(viewer);
            return (prompt = window_of(L"QvPromptDlg", viewer.id())) != nullptr;
        },
        60s))
        << viewer.out() << viewer.err() << host.out() << host.err();
    Sleep(3000);
    const auto typed = std::chrono::steady_clock::now();
    SetDlgItemTextW(prompt, 100, L"k7m2q9");
    PostMessageW(prompt, WM_COMMAND, IDOK, 0);
    const bool in = viewer.wait_for_out("访问密码：校验通过", 15s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed);
    std::printf(
        "[ figures ] qv-viewer.exe authenticated %lld ms after its user typed the password, 3 s after the "
        "prompt, beside the strangers\n",
        static_cast<long long>(took.count()));
    EXPECT_TRUE(in) << viewer.out() << viewer.err() << host.out() << host.err();
    EXPECT_EQ(viewer.wait(120s), 0u) << viewer.out() << viewer.err();
    EXPECT_TRUE(host.wait_for_out("访问密码：校验通过（控制端版本 6.0.7）", 20s)) << host.out() << host.err();
    EXPECT_TRUE(quit_host_from_tray(host));
}

// A viewer that comes while another is in session is told at once that the
// host is busy, and gets in as soon as that session is over.
TEST_F(ViewerAndHost, AViewerDuringASessionIsToldTheHostIsBusyAndGetsInAfterIt) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"k7m2q9"));
    const auto started_host = start_host(L"--seconds 240");
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;
    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};

    const auto started_first = start_viewer(L"--seconds 25");
    ASSERT_TRUE(started_first);
    PipedProcess& first = *started_first;
    ASSERT_TRUE(wait_until(
        [&] {
            pass_first_notice(first);
            return first.out().find("访问密码：校验通过") != std::string::npos;
        },
        60s))
        << first.out() << first.err() << host.out() << host.err();

    const auto came = std::chrono::steady_clock::now();
    const auto started_second = start_viewer(L"--seconds 3");
    ASSERT_TRUE(started_second);
    PipedProcess& second = *started_second;
    const bool told = second.wait_for_err("被控端正忙，请稍后再试", 20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - came);
    std::printf("[ figures ] a second qv-viewer.exe heard that the host was busy %lld ms after its start\n",
                static_cast<long long>(took.count()));
    EXPECT_TRUE(told) << second.out() << second.err() << host.out() << host.err();
    // The program's own start under Wine takes its part of this.
    EXPECT_LT(took, 8s);
    EXPECT_EQ(second.wait(60s), 1u) << second.out() << second.err();

    EXPECT_EQ(first.wait(120s), 0u) << first.out() << first.err();
    ASSERT_TRUE(host.wait_for_out("本次会话结束（", 30s)) << host.out() << host.err();
    const auto started_third = start_viewer(L"--seconds 3");
    ASSERT_TRUE(started_third);
    PipedProcess& third = *started_third;
    EXPECT_TRUE(third.wait_for_out("访问密码：校验通过", 20s)) << third.out() << third.err() << host.out();
    EXPECT_EQ(third.wait(120s), 0u) << third.out() << third.err();
    // The busy viewer never had a session: two ended.
    EXPECT_TRUE(quit_host_from_tray(host, 2));
}

}  // namespace

namespace {

// Nearest-rank percentile of `values` (sorted here); 0 for none.
double nearest_rank(std::vector<double> values, int p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(values.size() * p / 100.0));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

bool close_to(COLORREF pixel, Colour colour, int tolerance) {
    return std::abs(GetRValue(pixel) - colour.r) <= tolerance && std::abs(GetGValue(pixel) - colour.g) <= tolerance &&
           std::abs(GetBValue(pixel) - colour.b) <= tolerance;
}

// Glass to glass: the host's screen changes (the test window takes the next
// colour of a counter) and the time until the viewer's window shows it; one
// sample per change, none for a change not seen within five seconds.
std::vector<double> glass_to_glass_ms(TestWindow& screen, HWND viewer, const Mapping& map, RECT known, int changes) {
    static constexpr Colour counter[] = {
        {220, 220, 40}, {40, 200, 60}, {200, 40, 200}, {40, 200, 200}, {240, 240, 240}};
    // The centre of the test window's left half, in the viewer window's surface.
    const int x = static_cast<int>(map.x0 + (known.left + (known.right - known.left) / 4.0) * map.scale);
    const int y = static_cast<int>(map.y0 + (known.top + known.bottom) / 2.0 * map.scale);
    std::vector<double> samples;
    for (int i = 0; i < changes; ++i) {
        const Colour next = counter[i % std::size(counter)];
        const auto changed = std::chrono::steady_clock::now();
        screen.set_colours(next, right_colour);
        HDC dc = GetWindowDC(viewer);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() - changed < 5s) {
            seen = close_to(GetPixel(dc, x, y), next, 40);
            if (!seen) qv::kernel::test::pump_for(2ms);
        }
        ReleaseDC(viewer, dc);
        if (seen)
            samples.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - changed).count());
    }
    return samples;
}

// The viewer's trace windows of 2 s: "fps≈N" in each statistics line.
std::vector<double> traced_fps(const std::string& out) {
    std::vector<double> values;
    const std::string mark = "fps≈";
    for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        values.push_back(std::atof(out.c_str() + at + mark.size()));
    }
    return values;
}

std::filesystem::path pictures_folder() { return programs() / L"qv-viewer" / L"tests" / L"viewer-pictures"; }

TEST_F(ViewerAndHost, TheViewerWindowShowsTheHostScreenAndBothEndCleanlyWhenItCloses) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"p3v8w1"));
    // The known picture on the left half of the host's screen; the viewer's
    // window goes on the right half, so the host's capture sees the picture
    // whole and the viewer's own window beside it.
    const int screen_width = GetSystemMetrics(SM_CXSCREEN);
    const int screen_height = GetSystemMetrics(SM_CYSCREEN);
    const RECT known{0, 0, screen_width / 2, screen_height};
    TestWindow screen(known.left, known.top, known.right - known.left, known.bottom - known.top, left_colour,
                      right_colour);
    screen.bring_to_front();

    const auto started_host = start_host();
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;

    qv::testing::ScopedEnv password{"QV_PASSWORD", "p3v8w1"};
    qv::testing::ScopedEnv no_prompt{"QV_NO_PROMPT", "1"};
    qv::testing::ScopedEnv trace{"QV_TRACE_VIDEO", "1"};  // frame rates every 2 s, for the figures below
    const auto started_viewer = start_viewer();
    ASSERT_TRUE(started_viewer);
    PipedProcess& viewer = *started_viewer;
    const HWND window = picture_window(viewer);
    ASSERT_NE(window, nullptr) << viewer.out() << viewer.err();
    EXPECT_NE(viewer.out().find("第一次连到这台被控端。"), std::string::npos) << viewer.out();
    SetWindowPos(window, HWND_TOPMOST, screen_width / 2, 0, screen_width / 2, screen_height * 2 / 3, SWP_SHOWWINDOW);

    const auto [shown, seen, picture] = watch_for_screen(window, known, screen_width, screen_height, 90s);
    if (!picture.pixels.empty()) {
        std::filesystem::create_directories(pictures_folder());
        qv::testing::write_png(picture, pictures_folder() / "e2e-viewer-window.png");
    }
    std::printf("viewer window vs screen: %d blocks, %d off, PSNR %.1f dB\n", seen.blocks, seen.off, seen.psnr);
    EXPECT_TRUE(shown) << seen.off << " of " << seen.blocks << " blocks off, first " << seen.first_miss << "\n"
                       << viewer.out() << viewer.err() << host.out();

    // The figures of this machine under Wine, printed, never asserted: an
    // upper bound for the pipeline, whose own figures come from native benches.
    if (shown) {
        const auto latency =
            glass_to_glass_ms(screen, window, picture_mapping(window, screen_width, screen_height), known, 12);
        const auto fps = traced_fps(viewer.out());
        std::printf(
            "glass to glass under Wine: %zu of 12 changes seen, latency median %.0f ms, p95 %.0f ms; "
            "frames/s over %zu windows of 2 s: median %.1f, p95 %.1f\n",
            latency.size(), nearest_rank(latency, 50), nearest_rank(latency, 95), fps.size(), nearest_rank(fps, 50),
            nearest_rank(fps, 95));
    }

    // Closing the window ends the viewer's session and the program; the host
    // sees the controller leave and waits for the next one.
    EXPECT_TRUE(close_picture_window(viewer, window));
    const std::string viewer_out = viewer.out();
    for (const char* line : {"媒体内核就绪：能力 0x", "窗口已关闭，断开连接", "收到 ", "解码统计："}) {
        EXPECT_NE(viewer_out.find(line), std::string::npos) << line << "\n" << viewer_out;
    }
    EXPECT_TRUE(host.wait_for_out("控制端断开（", 30s)) << host.out() << host.err();
    EXPECT_TRUE(quit_host_from_tray(host));
    const auto log = qv::read_file(home.path / "Quillvane" / "log" / "connections.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("  连接  127.0.0.1:"), std::string::npos) << *log;
    EXPECT_NE(log->find("  断开  持续 "), std::string::npos) << *log;
}

}  // namespace

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;
using qv::testing::quit_host_from_tray;
using qv::testing::two_programs::ViewerAndHost;
using qv::testing::two_programs::wait_until;
using qv::testing::two_programs::window_of;

// A UDP cable between the viewer and the host, on loopback, that the test
// cuts: from then on nothing passes either way, as when a network goes.
class UdpCable {
public:
    UdpCable(asio::io_context& io, std::uint16_t host_port)
        : front_(io, {asio::ip::make_address_v4("127.0.0.1"), 0}),
          back_(io, {asio::ip::make_address_v4("127.0.0.1"), 0}),
          host_(asio::ip::make_address_v4("127.0.0.1"), host_port) {
        from_viewer();
        from_host();
    }
    std::uint16_t port() const { return front_.local_endpoint().port(); }
    void cut() { cut_ = true; }

private:
    void from_viewer() {
        front_.async_receive_from(asio::buffer(in_front_), viewer_, [this](asio::error_code error, std::size_t size) {
            if (error == asio::error::operation_aborted) return;
            if (!error && !cut_) back_.send_to(asio::buffer(in_front_.data(), size), host_, 0, error);
            from_viewer();
        });
    }
    void from_host() {
        back_.async_receive_from(asio::buffer(in_back_), from_, [this](asio::error_code error, std::size_t size) {
            if (error == asio::error::operation_aborted) return;
            if (!error && !cut_) front_.send_to(asio::buffer(in_back_.data(), size), viewer_, 0, error);
            from_host();
        });
    }

    asio::ip::udp::socket front_;
    asio::ip::udp::socket back_;
    asio::ip::udp::endpoint host_;
    asio::ip::udp::endpoint viewer_;
    asio::ip::udp::endpoint from_;
    std::array<char, 65536> in_front_{};
    std::array<char, 65536> in_back_{};
    std::atomic<bool> cut_{false};
};

// The text of a window's control (another process's window).
std::string control_text(HWND window, int id) {
    wchar_t text[1024] = {};
    GetDlgItemTextW(window, id, text, static_cast<int>(std::size(text)));
    return qv::wide_to_utf8(text);
}

constexpr const wchar_t* reconnect_class = L"QvReconnectDlg";
constexpr int reconnect_text = 100;
constexpr int reconnect_stop = IDCANCEL;

// The network between the two goes: the picture window goes with the lost
// session, and the reconnecting viewer shows its attempts, counting on, in a
// window of its own whose "停止重连" ends it as its user's close does.
TEST_F(ViewerAndHost, AReconnectingViewerShowsItsAttemptsAndStopsWhenAsked) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"k7m2q9"));
    const auto started_host = start_host();
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;

    asio::io_context io;
    UdpCable cable(io, port);
    std::thread carrying([&io] { io.run(); });
    const std::shared_ptr<void> joined(nullptr, [&](void*) {
        io.stop();
        carrying.join();
    });

    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    PipedProcess viewer(qv::testing::two_programs::viewer_program(),
                        L"--connect 127.0.0.1:" + std::to_wstring(cable.port()), DETACHED_PROCESS);
    ASSERT_TRUE(viewer.started()) << viewer.start_failure();
    ASSERT_NE(picture_window(viewer), nullptr) << viewer.out() << viewer.err();

    cable.cut();
    HWND notice = nullptr;
    // The viewer's idle limit (25 s) finds the loss.
    ASSERT_TRUE(wait_until([&] { return (notice = window_of(reconnect_class, viewer.id())) != nullptr; }, 90s))
        << viewer.out() << viewer.err();
    EXPECT_EQ(window_of(L"QuillvaneViewerWindow", viewer.id()), nullptr) << "the lost session's window stayed";
    std::string text = control_text(notice, reconnect_text);
    EXPECT_TRUE(text.starts_with("与被控端的连接断开了，正在自动重连（第 1/20 次）。")) << text;
    EXPECT_TRUE(text.find("秒后重试 …") != std::string::npos || text.find("正在连接 …") != std::string::npos) << text;
    // The direct attempt times out (5 s): the next one is counted, with why
    // the last one failed.
    EXPECT_TRUE(wait_until(
        [&] {
            text = control_text(notice, reconnect_text);
            return text.find("（第 2/20 次）") != std::string::npos && text.find("上次重连失败：") != std::string::npos;
        },
        30s))
        << text << "\n"
        << viewer.out();

    const auto stopped = std::chrono::steady_clock::now();
    PostMessageW(notice, WM_COMMAND, reconnect_stop, 0);
    EXPECT_TRUE(viewer.ends_with(0, 30s));
    std::printf("[ figures ] the reconnecting qv-viewer.exe ended %lld ms after its user pressed 停止重连\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - stopped)
                                           .count()));
    EXPECT_EQ(viewer.out().find("访问密码：校验通过"), viewer.out().rfind("访问密码：校验通过"))
        << "authenticated again\n"
        << viewer.out();
    EXPECT_TRUE(quit_host_from_tray(host));
}

// The host's user quits it during the session: the viewer says that the host
// ended the session, with the host's words, and ends without reconnecting.
TEST_F(ViewerAndHost, AViewerWhoseHostQuitEndsWithTheHostsReasonInsteadOfReconnecting) {
    Both both;
    ASSERT_NO_FATAL_FAILURE(start_both(both, L"k7m2q9", L"", L""));
    PipedProcess& host = *both.host;
    PipedProcess& viewer = *both.viewer;
    ASSERT_NE(picture_window(viewer), nullptr) << viewer.out() << viewer.err();
    EXPECT_TRUE(quit_host_from_tray(host, 1, "访问密码：校验通过（控制端版本 6.0.7）"));

    HWND box = nullptr;
    bool reconnecting = false;
    ASSERT_TRUE(wait_until(
        [&] {
            reconnecting = reconnecting || window_of(reconnect_class, viewer.id()) != nullptr;
            return (box = window_of(L"#32770", viewer.id())) != nullptr;
        },
        60s))
        << viewer.out() << viewer.err();
    const std::string_view why = "被控端结束了这次会话（它给的原因：bye），不再自动重连";
    std::string said;
    EXPECT_TRUE(wait_until([&] { return (said = control_text(box, 0xFFFF)).find(why) != std::string::npos; }, 10s))
        << said;
    EXPECT_NE(viewer.out().find(why), std::string::npos) << viewer.out();
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(viewer.ends_with(0, 30s));
    EXPECT_FALSE(reconnecting || window_of(reconnect_class, viewer.id()) != nullptr);
    EXPECT_EQ(viewer.out().find("自动重连，第"), std::string::npos) << viewer.out();
}

// The user closes the picture window: how long until the viewer notices,
// until the host sees the viewer leave, and until the host's session is over
// (printed, never asserted: Wine's speed decides them).
TEST_F(ViewerAndHost, ClosingThePictureWindowReachesTheHost) {
    ASSERT_NO_FATAL_FAILURE(set_host_password(L"k7m2q9"));
    const auto started_host = start_host();
    ASSERT_TRUE(started_host);
    PipedProcess& host = *started_host;
    qv::testing::ScopedEnv password{"QV_PASSWORD", "k7m2q9"};
    constexpr int rounds = 3;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        const auto started_viewer = start_viewer();
        ASSERT_TRUE(started_viewer);
        PipedProcess& viewer = *started_viewer;
        const HWND window = picture_window(viewer);
        ASSERT_NE(window, nullptr) << viewer.out() << viewer.err();
        // Frames on screen: the decoder has work to end as well.
        ASSERT_TRUE(wait_until([&] { return viewer.out().find("媒体内核就绪") != std::string::npos; }, 60s));
        Sleep(2000);

        const auto count = [](const std::string& text, std::string_view line) {
            std::size_t found = 0;
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++found;
            return found;
        };
        const std::size_t left_before = count(host.out(), "控制端断开（");
        const std::size_t ended_before = count(host.out(), qv::testing::host_session_end);
        const auto closed = std::chrono::steady_clock::now();
        PostMessageW(window, WM_CLOSE, 0, 0);
        std::optional<std::chrono::steady_clock::time_point> noticed, left, ended;
        wait_until(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                if (!noticed && viewer.out().find("窗口已关闭，断开连接") != std::string::npos) noticed = now;
                const std::string host_out = host.out();
                if (!left && count(host_out, "控制端断开（") > left_before) left = now;
                if (!ended && count(host_out, qv::testing::host_session_end) > ended_before) ended = now;
                return noticed && left && ended;
            },
            60s);
        const auto ms = [&](const std::optional<std::chrono::steady_clock::time_point>& at) {
            return at ? static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(*at - closed).count())
                      : -1LL;
        };
        std::printf(
            "[ figures ] picture window closed: the viewer noticed after %lld ms, the host saw it leave after %lld ms "
            "and ended its session after %lld ms\n",
            ms(noticed), ms(left), ms(ended));
        EXPECT_TRUE(left) << host.out();
        EXPECT_TRUE(viewer.ends_with(0, 60s));
        const std::string host_out = host.out();
        const auto at = host_out.rfind("控制端断开（");
        EXPECT_NE(host_out.find("closed by peer: code 0", at), std::string::npos)
            << "the host did not hear the viewer's goodbye\n"
            << host_out;
    }
    EXPECT_TRUE(quit_host_from_tray(host, rounds));
}

}  // namespace
