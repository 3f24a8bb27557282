// Pushes 1080p-sized video (a ~200 KB key frame every 60 frames, ~20 KB delta
// frames between) through the datagram sender and the reassembly in memory,
// with random datagram loss between them, and prints the frames processed per
// second and the share of frames delivered.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "qv/net/video_rx.hpp"
#include "qv/net/video_sender.hpp"

namespace {

constexpr std::size_t key_bytes = 200 * 1024;
constexpr std::size_t delta_bytes = 20 * 1024;
constexpr int key_interval = 60;
constexpr int frame_count = 6000;

// A lossy in-memory path straight into the viewer's reassembly.
class LossyPath : public qv::net::DatagramSink {
public:
    explicit LossyPath(double loss) : loss_(loss) {}

    std::optional<std::size_t> max_datagram_size() const override { return 1200; }

    qv::Result<void, qv::net::DatagramRefusal> send_datagram(qv::Bytes datagram) override {
        if (loss_ > 0 && draw_(generator_) < loss_) return {};
        if (auto frame = qv::net::video_rx_push(rx, datagram)) {
            ++delivered;
            if (frame->key) ++delivered_keys;
            delivered_bytes += frame->payload.size();
        }
        return {};
    }

    qv::net::VideoRx rx;
    std::uint64_t delivered = 0;
    std::uint64_t delivered_keys = 0;
    std::uint64_t delivered_bytes = 0;

private:
    double loss_;
    std::mt19937_64 generator_{42};
    std::uniform_real_distribution<double> draw_{0.0, 1.0};
};

qv::Bytes noise(std::size_t size, std::mt19937_64& generator) {
    qv::Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

}  // namespace

int main() {
    std::mt19937_64 generator{7};
    const qv::Bytes key = noise(key_bytes, generator);
    const qv::Bytes delta = noise(delta_bytes, generator);

    fmt::print("{} frames, key frame ({} bytes) every {}, delta frames of {} bytes, 1200-byte datagrams\n", frame_count,
               key_bytes, key_interval, delta_bytes);
    fmt::print("{:>6} {:>12} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "loss", "frames/s", "MB/s", "delivered",
               "key frames", "replaced", "parity");
    for (const double loss : {0.0, 0.01, 0.05, 0.10}) {
        // Best of three runs: the allocator's first encounters with 200 KB
        // buffers otherwise dominate whichever run comes first.
        double best_seconds = 0;
        std::uint64_t delivered = 0;
        std::uint64_t delivered_keys = 0;
        std::uint64_t replaced = 0;
        std::uint64_t parity = 0;
        std::uint64_t payload_bytes = 0;
        for (int run = 0; run < 3; ++run) {
            LossyPath path(loss);
            qv::net::VideoSender sender;
            payload_bytes = 0;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < frame_count; ++i) {
                const bool is_key = i % key_interval == 0;
                const qv::Bytes& frame = is_key ? key : delta;
                qv::net::send_frame(sender, path, frame, is_key);
                payload_bytes += frame.size();
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (run == 0 || seconds < best_seconds) best_seconds = seconds;
            delivered = path.delivered;
            delivered_keys = path.delivered_keys;
            replaced = path.rx.replaced;
            parity = sender.parity_sent;
        }
        constexpr int key_frames = (frame_count + key_interval - 1) / key_interval;
        fmt::print("{:>5.0f}% {:>12.0f} {:>10.1f} {:>9.1f}% {:>9.1f}% {:>10} {:>10}\n", loss * 100,
                   frame_count / best_seconds, static_cast<double>(payload_bytes) / best_seconds / 1e6,
                   100.0 * static_cast<double>(delivered) / frame_count,
                   100.0 * static_cast<double>(delivered_keys) / key_frames, replaced, parity);
    }
    return 0;
}
