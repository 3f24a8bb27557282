// The encoder facade and the decoders through the C interface under Wine:
// OpenH264 loaded from the program's folder, Media Foundation's answer with
// and without an encoder on the system, which decoder opens and why, and a
// round trip of a moving desktop through each of the kernel's decoders,
// across a change of picture size.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "colour_patches.hpp"
#include "desktop_picture.hpp"
#include "qv/media_kernel.h"
#include "qv/testing/environment.hpp"

namespace qv::kernel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct KernelHolder {
    MediaKernel* kernel = nullptr;
    KernelHolder() { EXPECT_EQ(kernel_create(&kernel, nullptr, 0), QV_KERNEL_OK); }
    ~KernelHolder() { kernel_destroy(kernel); }
};

struct EncodedUnit {
    Bytes data;
    bool key = false;
    std::int64_t pts = 0;
};

struct Encoded {
    std::mutex mutex;
    std::vector<EncodedUnit> units;
};

void on_packet(const std::uint8_t* data, std::size_t length, std::int32_t is_key, std::int64_t pts, void* user) {
    auto* encoded = static_cast<Encoded*>(user);
    std::lock_guard lock(encoded->mutex);
    encoded->units.push_back({Bytes(data, data + length), is_key != 0, pts});
}

EncoderConfig encoder_config(std::uint32_t w, std::uint32_t h) {
    EncoderConfig config{};
    config.width = w;
    config.height = h;
    config.fps = 30;
    config.kbps = 2500;
    config.prefer_hardware = 1;
    config.gop = 90;
    return config;
}

TEST(EncoderFacade, OpenH264ThroughTheCInterface) {
    qv::testing::ScopedEnv choose("QV_ENCODER", "OpenH264");
    KernelHolder holder;
    Encoded encoded;
    const EncoderConfig config = encoder_config(320, 192);
    ASSERT_EQ(encoder_open(holder.kernel, &config, on_packet, &encoded), QV_KERNEL_OK)
        << "openh264.dll beside the test program";
    EXPECT_EQ(encoder_open(holder.kernel, &config, on_packet, &encoded), QV_KERNEL_WRONG_STATE);
    pictures::DesktopPicture picture(320, 192);
    for (std::uint32_t n = 0; n < 5; ++n) {
        const auto& bgra = picture.render(n);
        ASSERT_EQ(encoder_submit(holder.kernel, bgra.data(), 320 * 4, 320, 192, 1000 + n, n == 3), QV_KERNEL_OK);
    }
    EXPECT_EQ(encoder_submit(holder.kernel, picture.bgra().data(), 320 * 4, 322, 192, 0, 0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(encoder_request_keyframe(holder.kernel), QV_KERNEL_OK);
    EXPECT_EQ(encoder_set_bitrate(holder.kernel, 0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(encoder_set_bitrate(holder.kernel, 1200), QV_KERNEL_OK);
    EXPECT_EQ(encoder_set_fps(holder.kernel, 60), QV_KERNEL_UNSUPPORTED);
    EXPECT_EQ(encoder_resize(holder.kernel, 160, 96), QV_KERNEL_UNSUPPORTED);
    EXPECT_EQ(encoder_close(holder.kernel), QV_KERNEL_OK);
    EXPECT_EQ(encoder_close(holder.kernel), QV_KERNEL_BAD_ARGUMENT);
    ASSERT_GE(encoded.units.size(), 4u);
    EXPECT_TRUE(encoded.units[0].key);
    EXPECT_EQ(encoded.units[0].pts, 1000);
    EXPECT_TRUE(encoded.units[3].key) << "force_key";
}

// How many H.264 encoder transforms the system lists, hardware and software
// alike, asked without the kernel: what the Media Foundation path must find.
UINT32 h264_encoder_transforms() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    if (FAILED(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_ALL, nullptr, &output, &found, &count))) count = 0;
    for (UINT32 i = 0; i < count; ++i) found[i]->Release();
    CoTaskMemFree(found);
    if (SUCCEEDED(com)) CoUninitialize();
    return count;
}

// Wine lists no H.264 encoder: the facade's Media Foundation path answers
// "unsupported", also as the fallback of an OpenH264 open that fails.
TEST(EncoderFacade, WithoutAnEncoderTransformMediaFoundationIsUnsupported) {
    if (const UINT32 listed = h264_encoder_transforms(); listed > 0) {
        GTEST_SKIP() << "this system lists " << listed << " H.264 encoder transforms";
    }
    qv::testing::ScopedEnv media_foundation("QV_ENCODER", std::nullopt);
    KernelHolder holder;
    Encoded encoded;
    const EncoderConfig config = encoder_config(640, 360);
    EXPECT_EQ(encoder_open(holder.kernel, &config, on_packet, &encoded), QV_KERNEL_UNSUPPORTED);
    EXPECT_EQ(encoder_close(holder.kernel), QV_KERNEL_BAD_ARGUMENT);
    // OpenH264 refuses an odd width (its own answer is "bad argument").
    qv::testing::ScopedEnv choose("QV_ENCODER", "openh264");
    const EncoderConfig odd = encoder_config(1365, 768);
    EXPECT_EQ(encoder_open(holder.kernel, &odd, on_packet, &encoded), QV_KERNEL_UNSUPPORTED);
}

// Where the system lists an encoder, the Media Foundation path opens one and
// encodes: a path that never finds one fails here.
TEST(EncoderFacade, WithAnEncoderTransformMediaFoundationEncodes) {
    if (h264_encoder_transforms() == 0) GTEST_SKIP() << "this system lists no H.264 encoder transform";
    qv::testing::ScopedEnv media_foundation("QV_ENCODER", std::nullopt);
    KernelHolder holder;
    Encoded encoded;
    const EncoderConfig config = encoder_config(640, 360);
    ASSERT_EQ(encoder_open(holder.kernel, &config, on_packet, &encoded), QV_KERNEL_OK);
    pictures::DesktopPicture picture(640, 360);
    for (std::uint32_t n = 0; n < 30; ++n) {
        const auto& bgra = picture.render(n);
        ASSERT_EQ(encoder_submit(holder.kernel, bgra.data(), 640 * 4, 640, 360, 1000 + n * 33'333, n == 0),
                  QV_KERNEL_OK);
        std::this_thread::sleep_for(33ms);
    }
    EXPECT_EQ(encoder_close(holder.kernel), QV_KERNEL_OK);
    std::lock_guard lock(encoded.mutex);
    ASSERT_FALSE(encoded.units.empty());
    EXPECT_TRUE(encoded.units[0].key);
}

TEST(Decoder, EntryPointsRefuseWhatTheyMust) {
    qv::testing::ScopedEnv either("QV_DECODER", std::nullopt);
    KernelHolder holder;
    std::uint64_t stats[4] = {9, 9, 9, 9};
    EXPECT_EQ(decoder_get_stats(nullptr, stats), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(decoder_get_stats(holder.kernel, stats), QV_KERNEL_WRONG_STATE);
    const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
    EXPECT_EQ(decoder_decode(holder.kernel, unit, sizeof unit, 1, 0), QV_KERNEL_WRONG_STATE);
    DecodeConfig flagged{0, 0, 0, 1};
    auto ignore = [](const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::int64_t, std::int64_t,
                     void*) {};
    EXPECT_EQ(decoder_open(holder.kernel, &flagged, ignore, nullptr), QV_KERNEL_BAD_ARGUMENT);
    std::int32_t kind = -1;
    char why[256] = {};
    EXPECT_EQ(decoder_get_choice(holder.kernel, &kind, why, sizeof why), QV_KERNEL_WRONG_STATE) << "before any open";
    EXPECT_EQ(decoder_get_choice(holder.kernel, nullptr, why, sizeof why), QV_KERNEL_BAD_ARGUMENT);
    DecodeConfig config{};
    ASSERT_EQ(decoder_open(holder.kernel, &config, ignore, nullptr), QV_KERNEL_OK);
    EXPECT_EQ(decoder_open(holder.kernel, &config, ignore, nullptr), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(decoder_decode(holder.kernel, nullptr, 4, 1, 0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(decoder_decode(holder.kernel, unit, 0, 1, 0), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(decoder_get_stats(holder.kernel, nullptr), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(decoder_close(holder.kernel), QV_KERNEL_OK);
    EXPECT_EQ(decoder_close(holder.kernel), QV_KERNEL_OK);
    EXPECT_EQ(decoder_close(nullptr), QV_KERNEL_BAD_ARGUMENT);
}

// Media Foundation first where it opens a decoder (Wine has one); QV_DECODER
// names the one to open, and the kernel says which it opened and why.
TEST(Decoder, TheChoiceFollowsQvDecoderAndIsTold) {
    struct Case {
        std::optional<std::string> qv_decoder;
        std::int32_t kind;
        std::string why;
    };
    const Case cases[] = {{std::nullopt, QV_DECODER_MEDIA_FOUNDATION, "系统解码器，首选"},
                          {"openh264", QV_DECODER_OPENH264, "QV_DECODER=openh264"},
                          {"mf", QV_DECODER_MEDIA_FOUNDATION, "QV_DECODER=mf"}};
    auto ignore = [](const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::int64_t, std::int64_t,
                     void*) {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qv_decoder.value_or("unset"));
        qv::testing::ScopedEnv choose("QV_DECODER", c.qv_decoder);
        KernelHolder holder;
        DecodeConfig config{};
        ASSERT_EQ(decoder_open(holder.kernel, &config, ignore, nullptr), QV_KERNEL_OK);
        std::int32_t kind = -1;
        char why[256] = {};
        ASSERT_EQ(decoder_get_choice(holder.kernel, &kind, why, sizeof why), QV_KERNEL_OK);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(std::string(why), c.why);
        EXPECT_EQ(decoder_close(holder.kernel), QV_KERNEL_OK);
    }
}

struct Decoded {
    std::mutex mutex;
    struct Picture {
        Bytes bgra;
        std::uint32_t width, height;
        std::int64_t pts;
        std::int64_t latency_us;
        std::chrono::steady_clock::time_point arrived;
    };
    std::vector<Picture> pictures;
};

void on_picture(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                std::int64_t pts, std::int64_t latency_us, void* user) {
    const auto arrived = std::chrono::steady_clock::now();  // before the copy: the decoder's clock read just now
    auto* decoded = static_cast<Decoded*>(user);
    std::lock_guard lock(decoded->mutex);
    decoded->pictures.push_back(
        {Bytes(bgra, bgra + static_cast<std::size_t>(stride) * height), width, height, pts, latency_us, arrived});
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Each decoding test runs once with each of the kernel's decoders.
class EachDecoder : public ::testing::TestWithParam<const char*> {
protected:
    qv::testing::ScopedEnv decoder{"QV_DECODER", GetParam()};
    bool media_foundation() const { return std::string(GetParam()) == "mf"; }
    // Wine's own decoder transform, whose failings some tests allow for.
    bool wine_transform() const { return media_foundation() && under_wine(); }
};

INSTANTIATE_TEST_SUITE_P(Decoders, EachDecoder, ::testing::Values("mf", "openh264"),
                         [](const auto& info) { return std::string(info.param); });

// Nearest-rank p50 of the pictures' decoding delays, in microseconds.
std::int64_t delay_p50(std::vector<std::int64_t> delays) {
    if (delays.empty()) return -1;
    std::sort(delays.begin(), delays.end());
    return delays[(delays.size() - 1) / 2];
}

TEST_P(EachDecoder, OpenH264ToTheKernelsDecoderAtTwoSizes) {
    qv::testing::ScopedEnv choose("QV_ENCODER", "openh264");
    KernelHolder holder;
    Decoded decoded;
    DecodeConfig decode_config{};

    std::map<std::int64_t, Bytes> sources;  // by timestamp
    std::map<std::int64_t, std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::vector<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> fed_at;  // in feeding order
    std::int64_t timestamp = 1'000'000;
    std::uint64_t fed = 0;
    // 600 x 340 is coded as 608 x 352: its rows lie the coded width apart, not the visible one.
    const std::pair<std::uint32_t, std::uint32_t> phases[] = {{640, 360}, {600, 340}};
    std::uint64_t totals[4] = {};
    for (const auto& [w, h] : phases) {
        // A decoder per stream: Wine's decoder transform fails every output
        // (0xD0000001) after an in-stream size change instead of announcing it.
        ASSERT_EQ(decoder_open(holder.kernel, &decode_config, on_picture, &decoded), QV_KERNEL_OK)
            << GetParam() << " (under Wine, Media Foundation is its H.264 decoder transform on GStreamer)";
        Encoded encoded;
        const EncoderConfig config = encoder_config(w, h);
        ASSERT_EQ(encoder_open(holder.kernel, &config, on_packet, &encoded), QV_KERNEL_OK);
        pictures::DesktopPicture picture(w, h);
        for (std::uint32_t n = 0; n < 30; ++n) {
            const auto& bgra = picture.render(n);
            sources[timestamp] = bgra;
            sizes[timestamp] = {w, h};
            ASSERT_EQ(encoder_submit(holder.kernel, bgra.data(), static_cast<std::int32_t>(w * 4),
                                     static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                     static_cast<std::uint64_t>(timestamp), 0),
                      QV_KERNEL_OK);
            timestamp += 33'333;
            // Feed each access unit once the decoder has taken the one before:
            // the hand-over keeps only the newest.
            std::vector<EncodedUnit> units;
            {
                std::lock_guard lock(encoded.mutex);
                units.swap(encoded.units);
            }
            for (const EncodedUnit& unit : units) {
                std::uint64_t before[4];
                ASSERT_EQ(decoder_get_stats(holder.kernel, before), QV_KERNEL_OK);
                const std::uint64_t out_before = before[1];
                fed_at.emplace_back(unit.pts, std::chrono::steady_clock::now());
                ASSERT_EQ(decoder_decode(holder.kernel, unit.data.data(), unit.data.size(), unit.key,
                                         static_cast<std::uint64_t>(unit.pts)),
                          QV_KERNEL_OK);
                ++fed;
                // The hand-over keeps only the newest unit, so the next one waits
                // until this one has come out of the decoder (which holds a few
                // pictures back at the start) or half a second has passed.
                const auto until = std::chrono::steady_clock::now() + 500ms;
                for (;;) {
                    std::uint64_t now[4];
                    ASSERT_EQ(decoder_get_stats(holder.kernel, now), QV_KERNEL_OK);
                    if (now[1] > out_before || std::chrono::steady_clock::now() > until) break;
                    std::this_thread::sleep_for(2ms);
                }
            }
        }
        ASSERT_EQ(encoder_close(holder.kernel), QV_KERNEL_OK);
        std::this_thread::sleep_for(300ms);
        std::uint64_t stats[4];
        ASSERT_EQ(decoder_get_stats(holder.kernel, stats), QV_KERNEL_OK);
        ASSERT_EQ(decoder_close(holder.kernel), QV_KERNEL_OK);
        for (int i = 0; i < 4; ++i) totals[i] += stats[i];
    }
    EXPECT_EQ(totals[0], fed);
    EXPECT_EQ(totals[2], 0u) << "nothing was replaced: each unit was taken before the next";

    std::lock_guard lock(decoded.mutex);
    // The system decoder holds a few pictures back; those of the first stream's
    // end may go at the size change.
    ASSERT_GE(decoded.pictures.size(), fed / 2) << "pictures out of " << fed << " access units";
    double worst = 99;
    int per_size[2] = {0, 0};
    for (const auto& p : decoded.pictures) {
        const auto source = sources.find(p.pts);
        ASSERT_NE(source, sources.end()) << "picture with an unknown time stamp " << p.pts;
        const auto [w, h] = sizes[p.pts];
        ASSERT_EQ(p.width, w) << "the visible size of the picture's own stream";
        ASSERT_EQ(p.height, h);
        ++per_size[w == 640 ? 0 : 1];
        worst = std::min(worst, pictures::bgra_psnr(source->second.data(), w * 4, p.bgra.data(), w, h));
        // The latency is counted from the picture's own access unit, however
        // many units later the decoder gives it back: the hand-over it implies
        // lies between the feeding of that unit and of the next one.
        const auto own = std::ranges::find(fed_at, p.pts, &decltype(fed_at)::value_type::first);
        ASSERT_NE(own, fed_at.end());
        const auto handed_over = p.arrived - std::chrono::microseconds(p.latency_us);
        EXPECT_GE(handed_over, own->second - 1ms) << "picture " << p.pts;
        if (std::next(own) != fed_at.end()) {
            EXPECT_LT(handed_over, std::next(own)->second) << "picture " << p.pts << " timed from a later unit";
        }
    }
    EXPECT_GT(per_size[0], 0);
    EXPECT_GT(per_size[1], 0) << "pictures after the size change";
    // Desktop content at 2.5 Mbit/s through both colour conversions: every
    // picture within 35 dB of its source.
    EXPECT_GE(worst, 35.0);
    std::vector<std::int64_t> delays;
    for (const auto& p : decoded.pictures) delays.push_back(p.latency_us);
    std::printf("round trip (%s): %zu pictures of %llu access units, worst PSNR %.1f dB, decoding delay p50 %lld us\n",
                GetParam(), decoded.pictures.size(), static_cast<unsigned long long>(fed), worst,
                static_cast<long long>(delay_p50(delays)));
}

// Flat colours through OpenH264 and the system's decoder: what the encoder's
// conversion and the stream's colour description say must be what the
// decoder side undoes, at a small size and at the HD sizes where decoders
// guess BT.709 for a stream that says nothing.
TEST_P(EachDecoder, FlatColoursKeepTheirValues) {
    qv::testing::ScopedEnv choose("QV_ENCODER", "openh264");
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{640, 360}, {1280, 800}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        KernelHolder holder;
        Decoded decoded;
        DecodeConfig decode_config{};
        ASSERT_EQ(decoder_open(holder.kernel, &decode_config, on_picture, &decoded), QV_KERNEL_OK);
        Encoded encoded;
        const EncoderConfig config = encoder_config(w, h);
        ASSERT_EQ(encoder_open(holder.kernel, &config, on_packet, &encoded), QV_KERNEL_OK);
        const pictures::ColourPatches patches(w, h);
        // A few frames of the same picture: the decoder holds the first ones back.
        for (std::uint32_t n = 0; n < 8; ++n) {
            ASSERT_EQ(encoder_submit(holder.kernel, patches.bgra().data(), static_cast<std::int32_t>(patches.stride()),
                                     static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                     1'000'000 + n * 33'333ull, 0),
                      QV_KERNEL_OK);
            std::vector<EncodedUnit> units;
            {
                std::lock_guard lock(encoded.mutex);
                units.swap(encoded.units);
            }
            for (const EncodedUnit& unit : units) {
                std::uint64_t before[4];
                ASSERT_EQ(decoder_get_stats(holder.kernel, before), QV_KERNEL_OK);
                ASSERT_EQ(decoder_decode(holder.kernel, unit.data.data(), unit.data.size(), unit.key,
                                         static_cast<std::uint64_t>(unit.pts)),
                          QV_KERNEL_OK);
                const auto until = std::chrono::steady_clock::now() + 500ms;
                for (;;) {
                    std::uint64_t now[4];
                    ASSERT_EQ(decoder_get_stats(holder.kernel, now), QV_KERNEL_OK);
                    if (now[1] > before[1] || std::chrono::steady_clock::now() > until) break;
                    std::this_thread::sleep_for(2ms);
                }
            }
        }
        ASSERT_EQ(encoder_close(holder.kernel), QV_KERNEL_OK);
        ASSERT_EQ(decoder_close(holder.kernel), QV_KERNEL_OK);
        std::lock_guard lock(decoded.mutex);
        ASSERT_FALSE(decoded.pictures.empty());
        const auto& last = decoded.pictures.back();
        ASSERT_EQ(last.width, w);
        ASSERT_EQ(last.height, h);
        EXPECT_EQ(patches.misses(last.bgra.data(), w * 4), "");
    }
}

// ---- Streams made by ffmpeg (tests/data/make-streams.sh) -------------------

// A test stream copied beside the program by the build.
Bytes stream_file(const char* name) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring file(path, length);
    file = file.substr(0, file.find_last_of(L"\\/") + 1) + L"codec-data\\";
    for (const char* c = name; *c != '\0'; ++c) file += static_cast<wchar_t>(*c);
    Bytes bytes;
    if (FILE* f = _wfopen(file.c_str(), L"rb")) {
        std::uint8_t chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

struct StreamUnit {
    Bytes data;
    bool key = false;  // holds an IDR slice
};

// The access units of an Annex-B stream whose units each open with an access
// unit delimiter.
std::vector<StreamUnit> access_units(const Bytes& stream) {
    std::vector<StreamUnit> units;
    auto nal_type_at = [&](std::size_t i, std::size_t& header) -> int {
        if (i + 3 < stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            header = i + 3;
        } else if (i + 4 < stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 &&
                   stream[i + 3] == 1) {
            header = i + 4;
        } else {
            return -1;
        }
        return stream[header] & 0x1f;
    };
    std::size_t start = 0;
    bool key = false;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        std::size_t header = 0;
        const int type = nal_type_at(i, header);
        if (type < 0) continue;
        if (type == 9 && i > start) {
            units.push_back({Bytes(stream.begin() + start, stream.begin() + i), key});
            start = i;
            key = false;
        }
        if (type == 5) key = true;
        i = header;
    }
    if (start < stream.size()) units.push_back({Bytes(stream.begin() + start, stream.end()), key});
    return units;
}

struct DecodeRun {
    std::vector<Decoded::Picture> pictures;
    std::vector<int> statuses;  // of decoder_decode, unit by unit
};

// Feeds the units through the kernel's decoder, each once the one before has
// come out (or half a second has passed), with time stamps 1000 + index.
DecodeRun decode_units(const std::vector<StreamUnit>& units) {
    KernelHolder holder;
    Decoded decoded;
    DecodeConfig config{};
    DecodeRun run;
    EXPECT_EQ(decoder_open(holder.kernel, &config, on_picture, &decoded), QV_KERNEL_OK);
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint64_t before[4] = {};
        decoder_get_stats(holder.kernel, before);
        run.statuses.push_back(
            decoder_decode(holder.kernel, units[i].data.data(), units[i].data.size(), units[i].key, 1000 + i));
        const auto until = std::chrono::steady_clock::now() + 500ms;
        for (;;) {
            std::uint64_t now[4] = {};
            decoder_get_stats(holder.kernel, now);
            if (now[1] > before[1] || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(2ms);
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(decoder_close(holder.kernel), QV_KERNEL_OK);
    std::lock_guard lock(decoded.mutex);
    run.pictures = std::move(decoded.pictures);
    return run;
}

// Each matrix and range a stream can declare in its SPS comes back as the
// colours that were encoded. Wine's decoder transform converts a BT.709
// stream to BT.601 itself (a BT.709 red of Y 63 U 102 V 240 comes out as
// 81 90 239) without saying so in its output type, so under Wine only the
// BT.601 streams, which it passes through in either range, can show it.
TEST_P(EachDecoder, StreamsInEachDeclaredSpaceKeepTheirColours) {
    struct Stream {
        const char* name;
        bool passed_through_by_wine;
    };
    const Stream streams[] = {{"colour-bt601-limited.h264", true},
                              {"colour-bt601-full.h264", true},
                              {"colour-bt709-limited.h264", false},
                              {"colour-bt709-full.h264", false}};
    const pictures::ColourPatches patches(640, 360);
    for (const Stream& stream : streams) {
        if (wine_transform() && !stream.passed_through_by_wine) continue;
        SCOPED_TRACE(stream.name);
        const auto units = access_units(stream_file(stream.name));
        ASSERT_EQ(units.size(), 10u) << "the stream beside the program";
        const auto run = decode_units(units);
        EXPECT_EQ(run.statuses, std::vector<int>(units.size(), QV_KERNEL_OK));
        const auto& pictures = run.pictures;
        ASSERT_FALSE(pictures.empty());
        for (const auto& p : pictures) {
            ASSERT_EQ(p.width, 640u);
            ASSERT_EQ(p.height, 360u);
            EXPECT_EQ(patches.misses(p.bgra.data(), 640 * 4), "") << "picture " << p.pts;
        }
    }
}

// A stream that changes size: every picture that comes out has the size and
// the content of its own part, also those of the old size that were still
// inside the decoder when the new SPS was handed over.
TEST_P(EachDecoder, EveryPictureOfAStreamThatChangesSizeKeepsItsOwnCrop) {
    const auto units = access_units(stream_file("size-change.h264"));
    ASSERT_EQ(units.size(), 20u);
    ASSERT_TRUE(units[10].key) << "the second part starts with an IDR";
    const auto run = decode_units(units);
    // Wine's decoder transform gives back the pictures of the old size and
    // then fails every output (0xD0000001): the decoder dies and refuses the
    // rest of the second part.
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i < 10 || !wine_transform()) {
            EXPECT_EQ(run.statuses[i], QV_KERNEL_OK) << "unit " << i;
        } else {
            EXPECT_TRUE(run.statuses[i] == QV_KERNEL_OK || run.statuses[i] == QV_KERNEL_CREATE_FAILED) << "unit " << i;
        }
    }
    const auto& pictures = run.pictures;
    const pictures::ColourPatches big(640, 360), small(600, 340);
    int per_part[2] = {0, 0};
    for (const auto& p : pictures) {
        ASSERT_GE(p.pts, 1000);
        const bool second = p.pts >= 1010;
        SCOPED_TRACE("picture " + std::to_string(p.pts));
        const pictures::ColourPatches& own = second ? small : big;
        ASSERT_EQ(p.width, own.width());
        ASSERT_EQ(p.height, own.height());
        EXPECT_EQ(own.misses(p.bgra.data(), own.width() * 4), "");
        ++per_part[second ? 1 : 0];
    }
    std::printf("size change: %d pictures of the first part, %d of the second\n", per_part[0], per_part[1]);
    // OpenH264 gives each picture of these ffmpeg-made streams back only with
    // the next access unit, so the last of each part stays inside it (the
    // kernel's own encoder's pictures come back at once, as the round trip shows).
    const int held_back = media_foundation() ? 0 : 1;
    EXPECT_EQ(per_part[0], 10 - held_back) << "every picture of the old size";
    if (!wine_transform()) EXPECT_EQ(per_part[1], 10 - held_back) << "every picture of the new size";
}

}  // namespace
}  // namespace qv::kernel
