// Encodes synthetic desktop pictures (static panels, a moving window,
// scrolling text) with OpenH264 at 1080p and 720p and prints frames per
// second, median and p99 encode time per frame (colour conversion included)
// and bits per frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/error_text.hpp"
#include "desktop_picture.hpp"
#include "openh264_linked.hpp"

namespace {

using namespace qv::kernel;

struct Totals {
    std::uint64_t bytes = 0;
    std::uint64_t packets = 0;
    std::uint64_t key_bytes = 0;
    std::uint64_t keys = 0;
};

void count(const std::uint8_t*, std::size_t length, std::int32_t is_key, std::int64_t, void* user) {
    auto* totals = static_cast<Totals*>(user);
    totals->bytes += length;
    ++totals->packets;
    if (is_key != 0) {
        totals->key_bytes += length;
        ++totals->keys;
    }
}

void run(std::uint32_t width, std::uint32_t height, std::uint32_t kbps, std::uint32_t frames) {
    constexpr std::uint32_t fps = 35;
    EncoderConfig config{};
    config.width = width;
    config.height = height;
    config.fps = fps;
    config.kbps = kbps;
    config.gop = fps * 3;
    Totals totals;
    ReasonBuffer reason;
    OpenedEncoder opened =
        OpenH264Encoder::open(linked_openh264(), &config, count, &totals, reason.data(), reason.size());
    if (opened.status != QV_KERNEL_OK) {
        std::printf("%ux%u: open failed %d %s\n", width, height, opened.status, std::string(reason.text()).c_str());
        return;
    }
    pictures::DesktopPicture picture(width, height);
    // Pictures are drawn before timing, so only conversion and encoding count.
    std::vector<std::vector<std::uint8_t>> drawn;
    for (std::uint32_t n = 0; n < 70; ++n) drawn.push_back(picture.render(n));

    std::vector<double> ms;
    ms.reserve(frames);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; n < frames; ++n) {
        const auto& bgra = drawn[n % drawn.size()];
        const auto before = std::chrono::steady_clock::now();
        opened.encoder->submit({bgra.data(), static_cast<std::int32_t>(width * 4), static_cast<std::int32_t>(width),
                                static_cast<std::int32_t>(height), n * 1'000'000ull / fps, 0},
                               reason.data(), reason.size());
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    opened.encoder->close();
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    const double bits = totals.packets ? 8.0 * static_cast<double>(totals.bytes) / frames : 0;
    const double key_bits = totals.keys ? 8.0 * static_cast<double>(totals.key_bytes) / totals.keys : 0;
    std::printf(
        "encode_bench %ux%u @%ufps %ukbps: %u frames, %.1f fps, median %.2f ms, p99 %.2f ms, "
        "%.0f bits/frame (key frames %.0f bits, %llu packets)\n",
        width, height, fps, kbps, frames, frames / seconds, median, p99, bits, key_bits,
        static_cast<unsigned long long>(totals.packets));
}

}  // namespace

int main() {
    run(1920, 1080, 6000, 350);
    run(1280, 720, 3000, 350);
    return 0;
}
