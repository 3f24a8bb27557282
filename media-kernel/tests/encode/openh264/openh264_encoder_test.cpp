// The OpenH264 backend against the real library: key frames, controls, and a
// stream that an independent decoder (ffmpeg) reads back close to the source.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/colour.hpp"
#include "base/error_text.hpp"
#include "colour_patches.hpp"
#include "desktop_picture.hpp"
#include "openh264_linked.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::kernel {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
    Bytes data;
    bool key = false;
    std::int64_t pts = 0;
};

// Passed to the encoder as the callback's user pointer, so it must outlive the encoder. The
// encoder pointer here does not own anything and is filled in only after opening.
struct Sink {
    std::vector<Packet> packets;
    OpenH264Encoder* encoder = nullptr;
    // Starts at a nonzero value so that a callback that never runs is not mistaken for success.
    int control_status = 1;  // set by a control call made from inside the callback
};

// Copies the bytes into the sink, so the tests can examine packets long after the callback has
// returned.
void collect(const std::uint8_t* data, std::size_t length, std::int32_t is_key, std::int64_t pts, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->packets.push_back({Bytes(data, data + length), is_key != 0, pts});
}

// Searches for the three-byte start code, which also finds the four-byte form one position later.
// The low five bits of the next byte are the NAL type: 0x67 gives 7 and 0x65 gives 5. Adding to
// the index, rather than subtracting from the size, keeps very short packets from wrapping the
// unsigned bound.
bool has_nal(const Bytes& au, int type) {
    for (std::size_t i = 0; i + 4 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == type) return true;
    }
    return false;
}

// Fields not set here are zero. The key-frame interval of 300 is longer than any stream in these
// tests, the longest being 40 frames, so a periodic key frame can't disturb the checks.
EncoderConfig config_of(std::uint32_t w, std::uint32_t h, std::uint32_t kbps = 1500) {
    EncoderConfig config{};
    config.width = w;
    config.height = h;
    config.fps = 30;
    config.kbps = kbps;
    config.gop = 300;
    return config;
}

// Holds the reason as its own string, because the buffer it was written to ends with the opening
// function.
struct Opened {
    std::unique_ptr<EncoderBackend> encoder;
    int status;
    std::string reason;
};

Opened open_encoder(const EncoderConfig& config, Sink& sink) {
    ReasonBuffer reason;
    OpenedEncoder opened =
        OpenH264Encoder::open(linked_openh264(), &config, collect, &sink, reason.data(), reason.size());
    // The cast is valid because the backend was just created by the OpenH264 class itself. It
    // gives the sink access to the controls without taking ownership.
    sink.encoder = static_cast<OpenH264Encoder*>(opened.encoder.get());
    return {std::move(opened.encoder), opened.status, std::string(reason.text())};
}

TEST(OpenH264, RefusesOddSizesAndMissingExports) {
    Sink sink;
    // Only the width is odd here, so one odd dimension is enough for a refusal.
    const Opened odd = open_encoder(config_of(1365, 768), sink);
    EXPECT_EQ(odd.status, QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(odd.reason, "OpenH264 要求偶数宽高");

    const EncoderConfig config = config_of(64, 64);
    ReasonBuffer reason;
    OpenedEncoder none =
        OpenH264Encoder::open(OpenH264Library{}, &config, collect, &sink, reason.data(), reason.size());
    EXPECT_EQ(none.status, QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(reason.text(), "OpenH264 初始化失败（导出函数缺失）");
    // The library and configuration are good in this call; the missing packet callback alone
    // causes the refusal.
    EXPECT_EQ(OpenH264Encoder::open(linked_openh264(), &config, nullptr, &sink, reason.data(), reason.size()).status,
              QV_KERNEL_BAD_ARGUMENT);
}

TEST(OpenH264, KeyFramesAndControls) {
    Sink sink;
    Opened opened = open_encoder(config_of(320, 192), sink);
    ASSERT_EQ(opened.status, QV_KERNEL_OK) << opened.reason;
    EncoderBackend& encoder = *opened.encoder;
    pictures::DesktopPicture picture(320, 192);
    ReasonBuffer reason;
    // Timestamps step by 33,333 from a base of 1,000,000, about 30 frames a second in
    // microseconds. The nonzero base shows that the caller's time is passed through rather than
    // counted from zero. The shared reason buffer always holds the text of the latest submission
    // that wrote one.
    auto submit = [&](std::uint32_t n, int force_key) {
        const auto& bgra = picture.render(n);
        return encoder.submit(
            {bgra.data(), static_cast<std::int32_t>(picture.stride()), 320, 192, 1'000'000 + n * 33'333ull, force_key},
            reason.data(), reason.size());
    };

    ASSERT_EQ(submit(0, 0), QV_KERNEL_OK);
    // Checked straight after the submission with no waiting: the packet callback has to run before
    // the submit call returns.
    ASSERT_EQ(sink.packets.size(), 1u);
    EXPECT_TRUE(sink.packets[0].key);
    EXPECT_EQ(sink.packets[0].pts, 1'000'000);
    EXPECT_TRUE(has_nal(sink.packets[0].data, 7));  // SPS
    EXPECT_TRUE(has_nal(sink.packets[0].data, 5));  // IDR slice
    for (std::uint32_t n = 1; n < 5; ++n) ASSERT_EQ(submit(n, 0), QV_KERNEL_OK);
    // Starts at 1 because packet 0 is the opening key frame.
    for (std::size_t i = 1; i < sink.packets.size(); ++i) EXPECT_FALSE(sink.packets[i].key) << i;

    // A request, then a forced frame: this frame and the next are key frames.
    sink.packets.clear();
    EXPECT_EQ(encoder.request_keyframe(), QV_KERNEL_OK);
    // The force flag must not use up the pending request. If it did, the second packet would be an
    // ordinary frame; the third packet then shows that the request is spent after one use.
    ASSERT_EQ(submit(5, 1), QV_KERNEL_OK);
    ASSERT_EQ(submit(6, 0), QV_KERNEL_OK);
    ASSERT_EQ(submit(7, 0), QV_KERNEL_OK);
    ASSERT_EQ(sink.packets.size(), 3u);
    EXPECT_TRUE(sink.packets[0].key);
    EXPECT_TRUE(sink.packets[1].key);
    EXPECT_FALSE(sink.packets[2].key);

    EXPECT_EQ(encoder.set_bitrate(0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(encoder.set_bitrate(800), QV_KERNEL_OK);
    // Both values are reasonable, so the answer is that the operation is unsupported, not that the
    // argument is bad.
    EXPECT_EQ(encoder.set_fps(60), QV_KERNEL_UNSUPPORTED);
    EXPECT_EQ(encoder.resize(160, 96), QV_KERNEL_UNSUPPORTED);

    encoder.close();
    // Closing leaves the object alive, and later calls must report the wrong state instead of
    // reaching the closed library encoder.
    EXPECT_EQ(submit(8, 0), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(reason.text(), "OpenH264 未打开");
    EXPECT_EQ(encoder.set_bitrate(800), QV_KERNEL_WRONG_STATE);
}

// A key-frame request and a bitrate change made from inside the packet
// callback: the library lock is not held there, so neither waits on itself.
void control_from_callback(const std::uint8_t*, std::size_t, std::int32_t, std::int64_t, void* user) {
    auto* sink = static_cast<Sink*>(user);
    // Combining the statuses with a bitwise OR lets a failure of either call show up in the one
    // result.
    sink->control_status = sink->encoder->request_keyframe() | sink->encoder->set_bitrate(900);
}

TEST(OpenH264, ControlsFromInsideThePacketCallback) {
    Sink sink;
    const EncoderConfig config = config_of(64, 64);
    ReasonBuffer reason;
    OpenedEncoder opened =
        OpenH264Encoder::open(linked_openh264(), &config, control_from_callback, &sink, reason.data(), reason.size());
    ASSERT_EQ(opened.status, QV_KERNEL_OK);
    // Must be set before the first submission, because the callback follows this pointer.
    sink.encoder = static_cast<OpenH264Encoder*>(opened.encoder.get());
    const Bytes bgra(64 * 64 * 4, 0x80);
    // The stride of 256 is 64 pixels of 4 bytes each.
    ASSERT_EQ(opened.encoder->submit({bgra.data(), 256, 64, 64, 0, 0}, reason.data(), reason.size()), QV_KERNEL_OK);
    EXPECT_EQ(sink.control_status, QV_KERNEL_OK);
}

// A file that can't be opened gives an empty result, which the callers' size checks then catch.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OpenH264, FfmpegDecodesTheStreamCloseToTheSource) {
    constexpr std::uint32_t w = 352, h = 288, frames = 40;
    Sink sink;
    Opened opened = open_encoder(config_of(w, h, 2500), sink);
    ASSERT_EQ(opened.status, QV_KERNEL_OK);
    pictures::DesktopPicture picture(w, h);
    // Keyed by timestamp rather than by frame number, so each packet finds its own source even
    // when the encoder has skipped frames before it.
    std::map<std::int64_t, Bytes> luma_by_pts;  // our own conversion of each source frame
    ReasonBuffer reason;
    for (std::uint32_t n = 0; n < frames; ++n) {
        const auto& bgra = picture.render(n);
        // One full luma plane plus two quarter-size chroma planes: 352 x 288 gives 101,376 + 2 x
        // 25,344 = 152,064 bytes.
        Bytes i420(w * h * 3 / 2);
        bgra_to_i420({bgra.data(), w, h, picture.stride()}, i420.data());
        const std::int64_t pts = n * 33'333;
        luma_by_pts[pts] = Bytes(i420.begin(), i420.begin() + w * h);
        ASSERT_EQ(opened.encoder->submit(
                      {bgra.data(), static_cast<std::int32_t>(w * 4), w, h, static_cast<std::uint64_t>(pts), 0},
                      reason.data(), reason.size()),
                  QV_KERNEL_OK);
    }
    opened.encoder->close();
    // The encoder may skip frames to hold its bitrate, but at least 20 of the 40 must arrive, or
    // the comparison would say little.
    ASSERT_GE(sink.packets.size(), frames / 2);

    qv::testing::TempFolder folder;
    const fs::path stream = folder.path / "stream.h264";
    const fs::path decoded = folder.path / "decoded.yuv";
    {
        // The inner scope closes the stream, and so flushes it to disk, before ffmpeg opens the
        // file.
        std::ofstream out(stream, std::ios::binary);
        // Packets are written back to back with no container, so the start codes inside them are
        // all the decoder has to separate units.
        for (const auto& p : sink.packets) out.write(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    }
    const std::string command = "ffmpeg -nostdin -v error -f h264 -i '" + stream.string() +
                                "' -f rawvideo -pix_fmt yuv420p '" + decoded.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Bytes yuv = read_file(decoded);
    const std::size_t frame_size = w * h * 3 / 2;
    // One decoded picture for each packet. The loop below depends on this when it pairs picture i
    // with packet i.
    ASSERT_EQ(yuv.size(), frame_size * sink.packets.size());
    double worst = 99;
    for (std::size_t i = 0; i < sink.packets.size(); ++i) {
        const Bytes& source = luma_by_pts.at(sink.packets[i].pts);
        // Luma comes first in each yuv420p picture, so the start of the picture is also the start
        // of its luma plane. Keeping the minimum means one bad frame can't hide behind a good
        // average.
        worst = std::min(worst, pictures::psnr(source.data(), yuv.data() + i * frame_size, w * h));
    }
    // Desktop content at this bitrate: every frame's luma within 35 dB.
    EXPECT_GE(worst, 35.0);
    std::printf("ffmpeg read %zu frames, worst luma PSNR %.1f dB\n", sink.packets.size(), worst);
}

// Flat colours through the encoder and back, read by an independent decoder
// twice: once converted to BGRA by ffmpeg itself, which follows the stream's
// colour description (and assumes BT.601 where there is none), and once as
// NV12 converted by the viewer's own conversion. Both must give back the
// colours on the screen, at an SD size and at HD sizes where decoders that are
// told nothing guess BT.709.
TEST(OpenH264, ColoursSurviveEncodeAndDecode) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{640, 360}, {1280, 720}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Sink sink;
        Opened opened = open_encoder(config_of(w, h, 4000), sink);
        ASSERT_EQ(opened.status, QV_KERNEL_OK) << opened.reason;
        const pictures::ColourPatches patches(w, h);
        ReasonBuffer reason;
        // The same picture goes in three times, though only the first decoded frame is examined.
        for (std::uint32_t n = 0; n < 3; ++n) {
            ASSERT_EQ(opened.encoder->submit(
                          {patches.bgra().data(), static_cast<std::int32_t>(patches.stride()), w, h, n * 33'333ull, 0},
                          reason.data(), reason.size()),
                      QV_KERNEL_OK);
        }
        opened.encoder->close();
        ASSERT_FALSE(sink.packets.empty());

        qv::testing::TempFolder folder;
        const fs::path stream = folder.path / "colours.h264";
        {
            std::ofstream out(stream, std::ios::binary);
            for (const auto& p : sink.packets) out.write(reinterpret_cast<const char*>(p.data.data()), p.data.size());
        }
        // The output file is named after the pixel format, so the two decodes don't overwrite each
        // other. The check inside is non-fatal because a fatal gtest assertion can't be used in a
        // function that returns a value; a failed decode is stopped by the size assertions that
        // follow.
        auto decode = [&](const char* pixel_format) {
            const fs::path decoded = folder.path / (std::string(pixel_format) + ".raw");
            const std::string command = "ffmpeg -nostdin -v error -f h264 -i '" + stream.string() +
                                        "' -frames:v 1 -f rawvideo -pix_fmt " + pixel_format + " '" + decoded.string() +
                                        "'";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
            return read_file(decoded);
        };
        // The description itself, as an independent reader sees it.
        const fs::path probe = folder.path / "probe.txt";
        // Redirected to a file because std::system returns only a status, not the program's
        // output.
        const std::string command =
            "ffprobe -v error -show_entries "
            "stream=color_range,color_space,color_primaries,color_transfer -of compact=p=0 '" +
            stream.string() + "' > '" + probe.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Bytes described = read_file(probe);
        // Compared as one exact string, so a missing field fails too. It describes limited range,
        // the BT.601 matrix, the sRGB transfer curve and BT.709 primaries.
        EXPECT_EQ(std::string(described.begin(), described.end()),
                  "color_range=tv|color_space=smpte170m|color_transfer=iec61966-2-1|color_primaries=bt709\n");

        const Bytes ffmpeg_bgra = decode("bgra");
        ASSERT_EQ(ffmpeg_bgra.size(), std::size_t{w} * h * 4);
        // An empty string means no patch missed its colour; otherwise the text appears in the
        // failure message.
        EXPECT_EQ(patches.misses(ffmpeg_bgra.data(), w * 4), "")
            << "converted by ffmpeg after the stream's description";

        const Bytes nv12 = decode("nv12");
        ASSERT_EQ(nv12.size(), std::size_t{w} * h * 3 / 2);
        Bytes ours;
        // The interleaved chroma follows the luma directly, at offset 230,400 for 640 x 360. Both
        // planes have rows of w bytes, since a chroma row holds w/2 pairs and the raw output has
        // no padding.
        nv12_to_bgra(nv12.data(), nv12.data() + std::size_t{w} * h, w, h, w, w, ours);
        EXPECT_EQ(patches.misses(ours.data(), w * 4), "") << "converted by the viewer's conversion";
    }
}

}  // namespace
}  // namespace qv::kernel
