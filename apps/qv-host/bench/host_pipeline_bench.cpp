// The host's video road natively: synthetic desktop frames through the
// capture gate, OpenH264 encoding, the frame channel and the video sender as
// QUIC datagrams on loopback to a viewer that reassembles them. Prints, at
// 1080p and 720p, the frames per second the pipeline sustains when frames
// come back to back, and the time from a frame entering the gate to its last
// datagram being sent (median and p99) when frames come at the display's 60
// per second, as Windows.Graphics.Capture delivers a changing screen, and the
// gate paces them to the plan's 35.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "desktop_picture.hpp"
#include "media/capture_gate.hpp"
#include "media/encoder_binding.hpp"
#include "media/video_sender.hpp"
#include "openh264_kernel.hpp"
#include "qv/net/identity.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/net/video_rx.hpp"
#include "qv/proto/frame.hpp"
#include "streams/control_messages.hpp"

namespace qv::host::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the run measures: when each frame entered the gate, which frame each
// encoded packet carries, and when each sent frame's last datagram left.
struct Timeline {
    std::mutex mutex;
    std::map<std::uint64_t, Clock::time_point> entered;    // by the frame's time stamp
    std::deque<std::uint64_t> packet_stamps;               // in the order the encoder emitted them
    std::map<std::uint32_t, Clock::time_point> last_sent;  // by video frame id
};

// Hands every datagram on to the connection and notes when each frame's
// datagrams went.
class TimedPath final : public net::DatagramSink {
public:
    TimedPath(net::Connection& connection, Timeline& timeline) : connection_(connection), timeline_(timeline) {}
    std::optional<std::size_t> max_datagram_size() const override { return connection_.max_datagram_size(); }
    Result<void, net::DatagramRefusal> send_datagram(Bytes datagram) override {
        const auto header = proto::FragmentHeader::parse(datagram);
        auto sent = connection_.send_datagram(std::move(datagram));
        if (sent && header) {
            std::lock_guard lock(timeline_.mutex);
            timeline_.last_sent[header->frame_id] = Clock::now();
        }
        return sent;
    }

private:
    net::Connection& connection_;
    Timeline& timeline_;
};

struct PacketTap {
    Timeline* timeline;
    EncoderBinding* binding;
};

void tap_packet(const std::uint8_t* data, std::size_t length, std::int32_t is_key, std::int64_t pts, void* user) {
    auto& tap = *static_cast<PacketTap*>(user);
    {
        std::lock_guard lock(tap.timeline->mutex);
        tap.timeline->packet_stamps.push_back(static_cast<std::uint64_t>(pts));
    }
    on_encoded_packet(data, length, is_key, pts, tap.binding);
}

struct Loopback {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    net::QuicEndpoint server;
    net::QuicEndpoint client;
    net::Connection host;
    net::Connection viewer;

    Loopback() {
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
        server = make(true);
        client = make(false);
        auto pair = asio::co_spawn(io, connect(), asio::use_future).get();
        host = pair.first;
        viewer = pair.second;
    }
    ~Loopback() {
        server.endpoint.close(0, "bye");
        client.endpoint.close(0, "bye");
        host = {};
        viewer = {};
        server = {};
        client = {};
        guard.reset();
        std::this_thread::sleep_for(200ms);
        io.stop();
        for (auto& thread : threads) thread.join();
    }

    net::QuicEndpoint make(bool is_server) {
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        auto endpoint = net::make_endpoint(std::move(socket), is_server);
        if (!endpoint) throw std::runtime_error(endpoint.error().display());
        return std::move(*endpoint);
    }

    asio::awaitable<std::pair<net::Connection, net::Connection>> connect() {
        using namespace asio::experimental::awaitable_operators;
        auto accepting = server.endpoint.accept();
        auto connecting = client.endpoint.connect(server.endpoint.local_endpoint(), std::string(net::quic_server_name),
                                                  Clock::now() + 10s);
        auto [accepted, connected] = co_await (std::move(accepting) && std::move(connecting));
        if (!accepted || !connected) throw std::runtime_error("loopback QUIC connection failed");
        co_return std::pair{*accepted, *connected};
    }
};

// The viewer: reassembles every frame it receives until the connection ends.
asio::awaitable<std::uint64_t> reassemble(net::Connection viewer) {
    net::VideoRx rx;
    std::uint64_t frames = 0;
    for (;;) {
        auto reading = viewer.read_datagram();
        auto datagram = co_await std::move(reading);
        if (!datagram) break;
        if (net::video_rx_push(rx, *datagram)) ++frames;
    }
    co_return frames;
}

struct Figures {
    std::size_t entered = 0;
    std::uint64_t submitted = 0;  // what the gate let through to the encoder
    std::size_t sent = 0;
    double seconds = 0;
    std::vector<double> latency_ms;
};

// `interval` zero: frames back to back and every frame submitted (the gate's
// copy without its probe); otherwise frames at that interval through the
// whole gate.
Figures run(std::uint32_t width, std::uint32_t height, std::uint32_t kbps, std::size_t frames,
            Clock::duration interval) {
    Loopback loop;
    Timeline timeline;
    plan_state().quality_plan.store(3);  // 35 fps, the full bitrate
    plan_state().plan_priority.store(1);
    CaptureGate& gate = capture_gate();
    gate.no_skip.store(interval == Clock::duration::zero());
    gate.reset_for_session(width, height);

    auto channel = std::make_shared<FrameChannel>(loop.io.get_executor());
    kernel::KernelHandle kernel(bench_kernel());
    EncoderBinding binding(kernel, FrameSender(channel));
    PacketTap tap{&timeline, &binding};
    const std::uint32_t fps = 35;
    const EncoderConfig config{width, height, fps, kbps, kbps * 3 / 2, -1, 0, 1, fps * 3, 0};
    if (encoder_open(kernel.get(), &config, tap_packet, &tap) != QV_KERNEL_OK) {
        throw std::runtime_error("OpenH264 did not open");
    }

    TimedPath path(loop.host, timeline);
    auto viewing = asio::co_spawn(loop.io, reassemble(loop.viewer), asio::use_future);
    auto sending =
        asio::co_spawn(loop.io,
                       send_video_frames({path, [&loop] { return loop.host.stats(); }}, kernel, channel,
                                         {width, height, kbps, fps}, std::make_shared<net::KeyframeRequestLimiter>(),
                                         HostOutput{[](std::string_view) {}, [](std::string_view) {}}),
                       asio::use_future);
    // Let the sender set the bitrate the gate paces by.
    std::this_thread::sleep_for(100ms);

    kernel::pictures::DesktopPicture picture(width, height);
    std::vector<std::vector<std::uint8_t>> drawn;
    for (std::uint32_t n = 0; n < 70; ++n) drawn.push_back(picture.render(n));

    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    for (std::size_t n = 0; n < frames; ++n) {
        if (interval != Clock::duration::zero()) {
            std::this_thread::sleep_until(next);
            next += interval;
        }
        const auto& bgra = drawn[n % drawn.size()];
        const FrameInfo frame{bgra.data(), width, height, width * 4, 0, static_cast<std::int64_t>(n), 0, 1};
        {
            std::lock_guard lock(timeline.mutex);
            timeline.entered[n] = Clock::now();
        }
        on_captured_frame(&frame, &binding);
    }
    // Let the last frames leave, then end the session the way a session ends.
    std::this_thread::sleep_for(300ms);
    (void)encoder_close(kernel.get());
    binding.frames.close();
    sending.wait();
    loop.viewer.close(0, "bye");
    viewing.wait();

    Figures figures;
    figures.entered = frames;
    figures.submitted = binding.counters.submitted.load();
    std::lock_guard lock(timeline.mutex);
    Clock::time_point last = start;
    for (std::size_t k = 0; k < timeline.packet_stamps.size(); ++k) {
        const auto sent = timeline.last_sent.find(static_cast<std::uint32_t>(k + 1));
        if (sent == timeline.last_sent.end()) continue;
        const auto entered = timeline.entered.find(timeline.packet_stamps[k]);
        if (entered == timeline.entered.end()) continue;
        ++figures.sent;
        last = std::max(last, sent->second);
        figures.latency_ms.push_back(std::chrono::duration<double, std::milli>(sent->second - entered->second).count());
    }
    figures.seconds = std::chrono::duration<double>(last - start).count();
    std::sort(figures.latency_ms.begin(), figures.latency_ms.end());
    return figures;
}

double at(const std::vector<double>& sorted, double share) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
}

void measure(std::uint32_t width, std::uint32_t height, std::uint32_t kbps) {
    const Figures flat_out = run(width, height, kbps, 300, Clock::duration::zero());
    const Figures paced = run(width, height, kbps, 420, std::chrono::microseconds(1'000'000 / 60));
    std::printf(
        "host_pipeline_bench %ux%u %ukbps: back to back %zu of %zu frames sent, %.1f frames/s, gate to last "
        "datagram median %.2f ms; captured at 60 fps %zu of %zu frames sent (%llu through the gate), %.1f "
        "frames/s, median %.2f ms, p99 %.2f ms\n",
        width, height, kbps, flat_out.sent, flat_out.entered,
        flat_out.seconds > 0 ? static_cast<double>(flat_out.sent) / flat_out.seconds : 0.0,
        at(flat_out.latency_ms, 0.5), paced.sent, paced.entered, static_cast<unsigned long long>(paced.submitted),
        paced.seconds > 0 ? static_cast<double>(paced.sent) / paced.seconds : 0.0, at(paced.latency_ms, 0.5),
        at(paced.latency_ms, 0.99));
}

}  // namespace
}  // namespace qv::host::bench

int main() {
    auto identity = qv::net::generate_identity();
    if (!identity) {
        std::fprintf(stderr, "%s\n", identity.error().display().c_str());
        return 1;
    }
    qv::net::install_server_identity(*identity);
    qv::host::bench::measure(1920, 1080, 6000);
    qv::host::bench::measure(1280, 720, 3000);
    return 0;
}
