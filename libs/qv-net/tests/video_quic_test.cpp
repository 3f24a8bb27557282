// Video frames from the sender, as real QUIC datagrams between two endpoints
// on loopback, into the reassembly.
#include <atomic>
#include <random>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "qv/net/abr_quic.hpp"
#include "qv/net/video_rx.hpp"
#include "qv/net/video_sender.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class VideoOverQuic : public testing::QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        server = make(true);
        client = make(false);
        std::tie(host, viewer) = run(connect_pair());
        ASSERT_TRUE(host.valid() && viewer.valid());
    }

    asio::awaitable<std::pair<Connection, Connection>> connect_pair() {
        auto [accepted, connected] =
            co_await (server.endpoint.accept() && client.endpoint.connect(server.endpoint.local_endpoint(),
                                                                          std::string(quic_server_name), in(10s)));
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().display());
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().error.display());
        co_return std::pair{accepted ? *accepted : Connection{}, connected ? *connected : Connection{}};
    }

    QuicEndpoint server;
    QuicEndpoint client;
    Connection host;
    Connection viewer;
};

std::vector<Bytes> test_frames() {
    std::mt19937_64 generator(11);
    std::vector<Bytes> frames;
    for (int i = 0; i < 24; ++i) {
        Bytes frame(i % 8 == 0 ? 30'000 : 1'000 + 400 * static_cast<std::size_t>(i));
        for (auto& b : frame) b = static_cast<std::uint8_t>(generator());
        frames.push_back(std::move(frame));
    }
    return frames;
}

TEST_F(VideoOverQuic, FramesCrossAsDatagramsAndReassemble) {
    const auto frames = test_frames();

    auto send_all = [&]() -> asio::awaitable<VideoSender> {
        VideoSender sender;
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(send_frame(sender, host, frames[i], i % 8 == 0), SendOutcome::Sent) << i;
            // Roughly a frame rate, so that the test measures the path and
            // not the socket buffers.
            pause.expires_after(15ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return sender;
    };
    auto receive_all = [&]() -> asio::awaitable<std::vector<ReceivedFrame>> {
        VideoRx rx;
        std::vector<ReceivedFrame> received;
        // Nothing for 5 s means the rest is lost: the watchdog then closes the
        // connection, which ends the pending read.
        std::atomic<bool> gave_up{false};
        asio::steady_timer quiet(co_await asio::this_coro::executor);
        auto rearm = [&] {
            quiet.expires_after(5s);
            quiet.async_wait([&](asio::error_code ec) {
                if (ec) return;
                gave_up = true;
                viewer.close(0, "quiet");
            });
        };
        while (received.size() < frames.size()) {
            rearm();
            auto reading = viewer.read_datagram();
            auto datagram = co_await std::move(reading);
            if (!datagram) {
                EXPECT_TRUE(gave_up) << datagram.error().display();
                break;
            }
            if (auto frame = video_rx_push(rx, *datagram)) received.push_back(std::move(*frame));
        }
        quiet.cancel();
        co_return received;
    };

    auto [sender, received] = run([&]() -> asio::awaitable<std::pair<VideoSender, std::vector<ReceivedFrame>>> {
        auto [s, r] = co_await (send_all() && receive_all());
        co_return std::pair{std::move(s), std::move(r)};
    }());

    EXPECT_EQ(sender.frames_sent, frames.size());
    EXPECT_EQ(sender.send_failures, 0u);
    EXPECT_GT(sender.parity_sent, 0u);
    // Datagrams are unreliable even on loopback; nearly all must arrive, and
    // whatever arrives must be exactly what was sent.
    EXPECT_GE(received.size(), frames.size() * 3 / 4);
    std::uint32_t previous = 0;
    for (const auto& frame : received) {
        ASSERT_GE(frame.frame_id, 1u);
        ASSERT_LE(frame.frame_id, frames.size());
        EXPECT_GT(frame.frame_id, previous);
        previous = frame.frame_id;
        EXPECT_TRUE(frame.payload == frames[frame.frame_id - 1]) << frame.frame_id;
        EXPECT_EQ(frame.key, (frame.frame_id - 1) % 8 == 0);
        EXPECT_LT(frame.latency_us, 10'000'000u);
    }

    const PathStats stats = path_stats(host.stats());
    EXPECT_GT(stats.sent_packets, frames.size());
    EXPECT_LT(stats.rtt_ms, 5'000u);
    EXPECT_LE(stats.min_rtt_ms, stats.rtt_ms);
}

}  // namespace
}  // namespace qv::net
