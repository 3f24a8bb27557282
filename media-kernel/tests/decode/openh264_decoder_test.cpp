// OpenH264's decoder against the system's library, loaded at run time as the
// programs load their DLL: pictures of the kernel's own encoder come back in
// their colours and visible size, through the decoder's thread and hand-over;
// damaged access units never crash it, and a run of failures makes it dead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error_text.hpp"
#include "colour_patches.hpp"
#include "decode/openh264_decoder.hpp"
#include "desktop_picture.hpp"
#include "openh264_linked.hpp"

namespace qv::kernel {
namespace {
// Apart from the encoder's tests, which share this program's unity sources.
namespace decoding {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Unit {
    Bytes data;
    bool key = false;
};

void collect(const std::uint8_t* data, std::size_t length, std::int32_t is_key, std::int64_t, void* user) {
    static_cast<std::vector<Unit>*>(user)->push_back({Bytes(data, data + length), is_key != 0});
}

// `frames` pictures of `draw` through the kernel's OpenH264 encoder.
std::vector<Unit> encode(std::uint32_t w, std::uint32_t h, std::uint32_t frames,
                         const std::function<const Bytes&(std::uint32_t)>& draw) {
    std::vector<Unit> units;
    EncoderConfig config{};
    config.width = w;
    config.height = h;
    config.fps = 30;
    config.kbps = 2500;
    config.gop = 300;
    ReasonBuffer reason;
    OpenedEncoder opened = OpenH264Encoder::open(linked_openh264(), &config, collect, &units, reason.data(),
                                                 reason.size());
    EXPECT_EQ(opened.status, QV_KERNEL_OK) << reason.text();
    if (!opened.encoder) return units;
    for (std::uint32_t n = 0; n < frames; ++n) {
        const Bytes& bgra = draw(n);
        EXPECT_EQ(opened.encoder->submit({bgra.data(), static_cast<std::int32_t>(w * 4), static_cast<std::int32_t>(w),
                                          static_cast<std::int32_t>(h), 1000 + n * 33'333ull, 0},
                                         reason.data(), reason.size()),
                  QV_KERNEL_OK);
    }
    opened.encoder->close();
    return units;
}

struct Picture {
    Bytes bgra;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t pts = 0;
    std::int64_t latency_us = 0;
};

struct Pictures {
    std::mutex mutex;
    std::vector<Picture> list;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

void on_picture(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                std::int64_t pts, std::int64_t latency_us, void* user) {
    auto* pictures = static_cast<Pictures*>(user);
    std::lock_guard lock(pictures->mutex);
    pictures->list.push_back(
        {Bytes(bgra, bgra + static_cast<std::size_t>(stride) * height), width, height, pts, latency_us});
}

OpenH264Module library() {
    auto loaded = OpenH264Module::load();
    if (!loaded) ADD_FAILURE() << "the system's OpenH264 library (libopenh264.so.7) did not load";
    return *loaded;
}

// Pictures of the colour patches through encoder, the decoder's thread and
// its hand-over: each access unit is fed once the one before came out (a
// newer unit replaces one not taken), and every picture holds the patches'
// colours at the size encoded, also where the coded size is larger (360
// lines are coded as 368 and cropped by the SPS).
TEST(OpenH264Decoder, ColourPatchesComeBackInTheirColoursAndVisibleSize) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{640, 360}, {1280, 800}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const pictures::ColourPatches patches(w, h);
        const auto units = encode(w, h, 6, [&](std::uint32_t) -> const Bytes& { return patches.bgra(); });
        ASSERT_EQ(units.size(), 6u);
        Pictures decoded;
        std::unique_ptr<KernelDecoder> decoder;
        std::string reason;
        ASSERT_EQ(open_openh264_decoder(library(), on_picture, &decoded, decoder, reason), QV_KERNEL_OK) << reason;
        for (std::size_t i = 0; i < units.size(); ++i) {
            ASSERT_EQ(decoder->decode(units[i].data.data(), units[i].data.size(), units[i].key, 1000 + i),
                      QV_KERNEL_OK);
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (decoded.count() <= i && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(decoded.count(), i + 1) << "picture " << i << " within 5 s of its access unit";
        }
        std::uint64_t stats[4];
        decoder->stats(stats);
        decoder->shut_down();
        EXPECT_EQ(stats[0], units.size()) << "in";
        EXPECT_EQ(stats[1], units.size()) << "out";
        EXPECT_EQ(stats[2], 0u) << "replaced";
        std::lock_guard lock(decoded.mutex);
        for (std::size_t i = 0; i < decoded.list.size(); ++i) {
            const Picture& p = decoded.list[i];
            ASSERT_EQ(p.width, w);
            ASSERT_EQ(p.height, h);
            EXPECT_EQ(p.pts, static_cast<std::int64_t>(1000 + i)) << "the picture's own time stamp";
            EXPECT_GE(p.latency_us, 0);
            EXPECT_EQ(patches.misses(p.bgra.data(), w * 4), "") << "picture " << i;
        }
    }
}

// Drives the decoding synchronously, as the decoder's thread does.
class Driven {
public:
    Driven() {
        std::string reason;
        pictures_ = OpenH264Pictures::open(library(), feed_, on_picture, &decoded, reason);
        EXPECT_TRUE(pictures_) << reason;
    }
    void feed(const Bytes& data, bool key) {
        if (data.empty()) return;
        feed_.put(data.data(), data.size(), key, ++timestamp_);
        DecoderFeed::Unit unit;
        ASSERT_TRUE(feed_.take(unit));
        pictures_->decode(unit);
    }
    bool dead() const { return pictures_->dead(); }

    Pictures decoded;

private:
    DecoderFeed feed_;
    std::unique_ptr<OpenH264Pictures> pictures_;
    std::uint64_t timestamp_ = 0;
};

// The byte at which the first slice's data starts (after its header byte).
std::size_t first_slice(const Bytes& unit) {
    for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && ((unit[i + 3] & 0x1f) == 5 || (unit[i + 3] & 0x1f) == 1))
            return i + 4;
    }
    return unit.size();
}

// Damaged access units, as a hostile or broken peer may send them, between a
// good key frame and the rest of the stream: none crashes the decoder or its
// conversion (the native build runs under the address sanitizer), and the
// next key frame shows a whole picture again.
TEST(OpenH264Decoder, DamagedAccessUnitsNeverCrashAndAKeyFrameRecovers) {
    pictures::DesktopPicture desktop(320, 192);
    const auto units = encode(320, 192, 6, [&](std::uint32_t n) -> const Bytes& { return desktop.render(n); });
    ASSERT_EQ(units.size(), 6u);
    const Bytes& key = units[0].data;
    const Bytes& delta = units[1].data;
    struct Case {
        const char* name;
        Bytes data;
        bool key;
    };
    auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); };
    auto flipped = [](Bytes b, std::size_t from, std::size_t step) {
        for (std::size_t i = from; i < b.size(); i += step) b[i] ^= 0xA5;
        return b;
    };
    Bytes huge_sps = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0x8c, 0x8d, 0x40, 0x00, 0x00, 0x00, 0x00, 0x3c};
    Bytes many_start_codes;
    for (int i = 0; i < 500; ++i) many_start_codes.insert(many_start_codes.end(), {0, 0, 1, 0x65});
    const Case cases[] = {
        {"a key frame cut in half", cut(key, key.size() / 2), true},
        {"a key frame cut inside its SPS", cut(key, 8), true},
        {"a start code and a header only", {0, 0, 0, 1, 0x65}, true},
        {"a key frame's slice data corrupted", flipped(key, first_slice(key) + 4, 7), true},
        {"a delta frame's slice data corrupted", flipped(delta, first_slice(delta) + 2, 3), false},
        {"a delta frame cut short", cut(delta, delta.size() / 3), false},
        {"a forbidden bit set in every header", flipped(key, 4, 1 << 30), true},
        {"an SPS announcing an absurd size", huge_sps, true},
        {"start codes of empty slices", many_start_codes, true},
        {"no start code at all", Bytes(300, 0x5a), false},
        {"zeros", Bytes(4096, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven driven;
        driven.feed(key, true);
        driven.feed(c.data, c.key);
        driven.feed(delta, false);
        const std::size_t before = driven.decoded.count();
        for (const Unit& unit : units) driven.feed(unit.data, unit.key);
        ASSERT_GT(driven.decoded.count(), before) << "pictures after the next key frame";
        std::lock_guard lock(driven.decoded.mutex);
        for (const Picture& p : driven.decoded.list) {
            EXPECT_LE(p.width, 320u);
            EXPECT_LE(p.height, 192u);
        }
        EXPECT_EQ(driven.decoded.list.back().width, 320u);
        EXPECT_EQ(driven.decoded.list.back().height, 192u);
    }
}

// Failures in a row, as a stream nothing can be made of gives them: the
// fourth makes the decoder dead (the viewer then opens a new one and asks for
// a key frame); a picture in between starts the count again.
TEST(OpenH264Decoder, TheFourthFailureInARowMakesItDead) {
    pictures::DesktopPicture desktop(320, 192);
    const auto units = encode(320, 192, 1, [&](std::uint32_t n) -> const Bytes& { return desktop.render(n); });
    ASSERT_EQ(units.size(), 1u);
    const Bytes garbage = {0, 0, 0, 1, 0x41, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    Driven driven;
    for (int i = 0; i < 3; ++i) driven.feed(garbage, false);
    EXPECT_FALSE(driven.dead());
    driven.feed(units[0].data, true);
    for (int i = 0; i < 3; ++i) driven.feed(garbage, false);
    EXPECT_FALSE(driven.dead()) << "the picture between started the count again";
    driven.feed(garbage, false);
    EXPECT_TRUE(driven.dead());
}

}  // namespace decoding
}  // namespace
}  // namespace qv::kernel
