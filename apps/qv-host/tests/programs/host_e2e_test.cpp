// qv-host.exe end to end under Wine: with signalling off it waits on a test
// port; a controller built from the project's own libraries connects over
// QUIC, proves the password and receives the screen as H.264 datagrams,
// which reassemble and decode to the picture a test window puts on screen.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/media_kernel.h"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/net/video_rx.hpp"
#include "qv/testing/child_process.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/program_test.hpp"
#include "qv/testing/program_windows.hpp"
#include "qv/testing/temp_folder.hpp"
#include "qv/testing/window_picture.hpp"
#include "test_window.hpp"

namespace {

using namespace std::chrono_literals;
using qv::testing::PipedProcess;
using qv::kernel::test::Colour;
using qv::kernel::test::TestWindow;

constexpr std::string_view password = "m4q8z2";
constexpr Colour left_colour{200, 40, 40};
constexpr Colour right_colour{30, 90, 220};
// Each 16x16 block's mean may stray this far per channel from the colour on
// screen: flat areas survive H.264 and the two colour conversions within a
// few steps, and a decoder that took the stream for another colour matrix
// would move the red by about 15.
constexpr int block_tolerance = 8;
// Blocks that may differ: a small window of the desktop (a console caption
// under Wine) can sit above the test window.
constexpr double blocks_off_allowed = 0.02;

std::filesystem::path test_folder() {
    std::wstring buffer(32768, L'\0');
    buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
    return std::filesystem::path(buffer).parent_path();
}

std::filesystem::path host_program() { return test_folder().parent_path() / L"qv-host.exe"; }

// A UDP port that was free a moment ago.
std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

struct Decoded {
    std::mutex mutex;
    std::vector<std::uint8_t> bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    int pictures = 0;
};

void on_picture(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::int64_t,
                std::int64_t, void* user) {
    auto* decoded = static_cast<Decoded*>(user);
    std::lock_guard lock(decoded->mutex);
    decoded->bgra.assign(bgra, bgra + static_cast<std::size_t>(stride) * height);
    decoded->width = width;
    decoded->height = height;
    decoded->stride = stride;
    ++decoded->pictures;
}

// How many 16x16 blocks (away from the split and the edges) are off their
// colour by more than the tolerance, 0 when no more than the allowance;
// -1 when the picture is not the screen's size.
int blocks_off(const Decoded& picture, int screen_width, int screen_height, std::string& first_miss) {
    if (static_cast<int>(picture.width) != screen_width || static_cast<int>(picture.height) != screen_height) return -1;
    int off = 0;
    int checked = 0;
    const int split = screen_width / 2;
    for (int by = 16; by + 32 <= screen_height; by += 16) {
        for (int bx = 16; bx + 32 <= screen_width; bx += 16) {
            if (bx < split + 16 && bx + 16 > split - 16) continue;
            const Colour expected = bx < split ? left_colour : right_colour;
            ++checked;
            long sum[3] = {};
            for (int y = by; y < by + 16; ++y) {
                const std::uint8_t* row = picture.bgra.data() + static_cast<std::size_t>(y) * picture.stride;
                for (int x = bx; x < bx + 16; ++x) {
                    sum[0] += row[x * 4 + 2];
                    sum[1] += row[x * 4 + 1];
                    sum[2] += row[x * 4 + 0];
                }
            }
            const int mean[3] = {static_cast<int>(sum[0] / 256), static_cast<int>(sum[1] / 256),
                                 static_cast<int>(sum[2] / 256)};
            if (std::abs(mean[0] - expected.r) > block_tolerance || std::abs(mean[1] - expected.g) > block_tolerance ||
                std::abs(mean[2] - expected.b) > block_tolerance) {
                if (off++ == 0) first_miss = fmt::format("block {},{}: {} {} {}", bx, by, mean[0], mean[1], mean[2]);
            }
        }
    }
    return off <= checked * blocks_off_allowed ? 0 : off;
}

struct ViewerOutcome {
    std::string failure;  // empty when the screen arrived
    std::uint64_t datagrams = 0;
    std::uint64_t frames = 0;
    int pictures = 0;
    std::string last_miss;
};

// The controller: connect, prove the password, then reassemble and decode
// until a decoded picture matches the screen or the time is up.
asio::awaitable<ViewerOutcome> control(asio::io_context& io, std::uint16_t port, MediaKernel* kernel, Decoded& decoded,
                                       int screen_width, int screen_height) {
    ViewerOutcome outcome;
    auto made = qv::net::make_endpoint(
        asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), false);
    if (!made) co_return ViewerOutcome{"client endpoint: " + made.error().display()};
    auto connecting =
        made->endpoint.connect({asio::ip::make_address_v4("127.0.0.1"), port}, std::string(qv::net::quic_server_name),
                               std::chrono::steady_clock::now() + 20s);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return ViewerOutcome{"connect: " + connected.error().error.display()};
    const auto seen = made->seen->load().value_or(qv::net::Fingerprint{});
    qv::auth::PasswordSource source = []() -> asio::awaitable<qv::Result<std::optional<std::string>>> {
        co_return std::optional<std::string>(std::string(password));
    };
    auto proving = qv::net::client_handshake(*connected, seen, "6.0.7", std::move(source));
    auto proved = co_await std::move(proving);
    if (!proved) co_return ViewerOutcome{"auth: " + qv::auth::display_auth_error(proved.error())};
    if (!*proved) co_return ViewerOutcome{"the host let the controller in without a password"};

    qv::net::VideoRx rx;
    const auto until = std::chrono::steady_clock::now() + 60s;
    outcome.failure = "no decoded picture matched the screen within 60 s";
    while (std::chrono::steady_clock::now() < until) {
        auto reading = connected->read_datagram();
        auto datagram = co_await std::move(reading);
        if (!datagram) {
            outcome.failure = "connection ended: " + datagram.error().display();
            break;
        }
        ++outcome.datagrams;
        auto frame = qv::net::video_rx_push(rx, *datagram);
        if (!frame) continue;
        ++outcome.frames;
        std::uint64_t before[4] = {};
        decoder_get_stats(kernel, before);
        if (decoder_decode(kernel, frame->payload.data(), frame->payload.size(), frame->key ? 1 : 0, frame->frame_id) !=
            QV_KERNEL_OK) {
            continue;
        }
        // The decoder keeps only the newest unit handed over: let it take this one.
        for (int i = 0; i < 100; ++i) {
            std::uint64_t now[4] = {};
            decoder_get_stats(kernel, now);
            if (now[1] > before[1]) break;
            Sleep(5);
        }
        std::lock_guard lock(decoded.mutex);
        outcome.pictures = decoded.pictures;
        if (decoded.pictures == 0) continue;
        std::string miss;
        const int off = blocks_off(decoded, screen_width, screen_height, miss);
        if (off == 0) {
            outcome.failure.clear();
            break;
        }
        outcome.last_miss = off < 0 ? fmt::format("picture {}x{}", decoded.width, decoded.height)
                                    : fmt::format("{} blocks off, first {}", off, miss);
    }
    connected->close(0, "bye");
    outcome.datagrams = rx.datagrams;
    co_return outcome;
}

class HostEndToEnd : public qv::testing::ProgramTest {
protected:
    // Wine has no Media Foundation H.264 encoder: the host encodes with OpenH264.
    qv::testing::ScopedEnv encoder{"QV_ENCODER", "openh264"};
};

TEST_F(HostEndToEnd, ServesTheScreenToAnAuthenticatedController) {
    {
        PipedProcess setting(host_program(), L"--set-password " + qv::utf8_to_wide(password), DETACHED_PROCESS);
        ASSERT_TRUE(setting.started()) << qv::path_text(host_program()) << ": " << setting.start_failure();
        ASSERT_EQ(setting.wait(60s), 0u) << setting.out() << setting.err();
    }
    const int screen_width = GetSystemMetrics(SM_CXSCREEN);
    const int screen_height = GetSystemMetrics(SM_CYSCREEN);
    TestWindow screen(0, 0, screen_width, screen_height, left_colour, right_colour);
    screen.bring_to_front();

    const std::uint16_t port = free_udp_port();
    PipedProcess host(host_program(), L"--no-server --no-elevate --listen " + std::to_wstring(port) + L" --seconds 240",
                      DETACHED_PROCESS);
    ASSERT_TRUE(host.started()) << host.start_failure();
    ASSERT_TRUE(host.wait_for_out(fmt::format("等待控制端连接 UDP {} …", port), 120s)) << host.out() << host.err();

    MediaKernel* kernel = nullptr;
    ASSERT_EQ(kernel_create(&kernel, nullptr, 0), QV_KERNEL_OK);
    Decoded decoded;
    const DecodeConfig config{};
    ASSERT_EQ(decoder_open(kernel, &config, on_picture, &decoded), QV_KERNEL_OK);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    auto viewing =
        asio::co_spawn(io, control(io, port, kernel, decoded, screen_width, screen_height), asio::use_future);
    // The window must go on painting while the host copies the screen.
    const bool ended =
        qv::kernel::test::pump_until([&] { return viewing.wait_for(0s) == std::future_status::ready; }, 120s);
    ViewerOutcome outcome = ended ? viewing.get() : ViewerOutcome{"the controller did not end"};
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    decoder_close(kernel);
    kernel_destroy(kernel);
    {
        // The last decoded picture, for people to look at after the run.
        std::lock_guard lock(decoded.mutex);
        qv::testing::Picture picture{static_cast<int>(decoded.width), static_cast<int>(decoded.height), {}};
        for (std::uint32_t y = 0; y < decoded.height; ++y) {
            for (std::uint32_t x = 0; x < decoded.width; ++x) {
                const std::uint8_t* p = decoded.bgra.data() + static_cast<std::size_t>(y) * decoded.stride + x * 4;
                picture.pixels.push_back(static_cast<std::uint32_t>(p[2]) << 16 | p[1] << 8 | p[0]);
            }
        }
        std::filesystem::create_directories(test_folder() / "host-pictures");
        if (!picture.pixels.empty())
            qv::testing::write_png(picture, test_folder() / "host-pictures" / "e2e-decoded.png");
    }

    EXPECT_EQ(outcome.failure, "") << "datagrams " << outcome.datagrams << ", frames " << outcome.frames
                                   << ", pictures " << outcome.pictures << ", " << outcome.last_miss << "\n"
                                   << host.out() << host.err();
    EXPECT_TRUE(host.wait_for_out("访问密码：校验通过（控制端版本 6.0.7）", 10s)) << host.out();
    EXPECT_TRUE(host.wait_for_out("控制端断开（", 20s)) << host.out() << host.err();
    EXPECT_TRUE(host.wait_for_out("本次会话结束（", 20s)) << host.out() << host.err();
    // Then it waits for the next controller on a new endpoint.
    const std::string waiting = fmt::format("等待控制端连接 UDP {} …", port);
    bool waits_again = false;
    for (int i = 0; i < 200 && !waits_again; ++i, Sleep(100)) {
        const std::string out = host.out();
        waits_again = out.find(waiting, out.find("本次会话结束（")) != std::string::npos;
    }
    EXPECT_TRUE(waits_again) << host.out();
    EXPECT_TRUE(qv::testing::quit_host_from_tray(host));
}

}  // namespace
