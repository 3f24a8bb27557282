// Which decoder opens, and what the viewer is told about it: Media Foundation
// first, OpenH264 where it cannot open one, QV_DECODER naming one of them
// only; and the hand-over both decoders share.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "decode/decoder_choice.hpp"
#include "decode/decoder_feed.hpp"

namespace qv::kernel {
namespace {

class NamedDecoder final : public KernelDecoder {
public:
    int decode(const std::uint8_t*, std::size_t, bool, std::uint64_t) override { return QV_KERNEL_OK; }
    void stats(std::uint64_t out[4]) override {
        for (int i = 0; i < 4; ++i) out[i] = 0;
    }
    void shut_down() override {}
};

// An opener that answers `status` with `reason`, counting its calls.
DecoderOpener opener(int status, std::string reason, int& calls) {
    // The status and reason are copied because the parameters are gone once this function returns.
    // The counter is held by reference, so it must outlive the returned opener.
    return [=, &calls](std::unique_ptr<KernelDecoder>& made, std::string& why) {
        ++calls;
        if (status == QV_KERNEL_OK) {
            made = std::make_unique<NamedDecoder>();
        } else {
            // Here made stays null, which the table test relies on when it expects a decoder
            // exactly when the status is QV_KERNEL_OK.
            why = reason;
        }
        return status;
    };
}

TEST(DecoderChoice, MediaFoundationFirstThenOpenH264AsQvDecoderAllows) {
    const std::string no_mf = "本机没有可用的 Media Foundation（mfplat.dll）";
    const std::string no_dll = "找不到 OpenH264 DLL（openh264.dll）";
    struct Case {
        const char* name;
        std::optional<std::string> qv_decoder;
        int mf_status;
        int openh264_status;
        int status;
        DecoderChoice choice;
        int mf_calls;
        int openh264_calls;
    };
    // In the second row Media Foundation fails with -3, so OpenH264 is tried and its 0 becomes the
    // result, while the first failure's reason survives in the choice text; both count one call. A
    // decoder asked for by name gets no fallback: the other opener's count stays 0. Case and
    // surrounding spaces in the name do not matter.
    const Case cases[] = {
        {"both there", std::nullopt, 0, 0, 0, {QV_DECODER_MEDIA_FOUNDATION, "系统解码器，首选"}, 1, 0},
        {"no Media Foundation", std::nullopt, -3, 0, 0,
         {QV_DECODER_OPENH264, "Media Foundation 用不了：" + no_mf}, 1, 1},
        {"neither", std::nullopt, -3, -3, -3,
         {QV_DECODER_NONE, "Media Foundation：" + no_mf + "；OpenH264：" + no_dll}, 1, 1},
        {"a word it does not know", "vaapi", -3, 0, 0,
         {QV_DECODER_OPENH264, "Media Foundation 用不了：" + no_mf}, 1, 1},
        {"openh264 asked for", " OpenH264 ", 0, 0, 0, {QV_DECODER_OPENH264, "QV_DECODER=openh264"}, 0, 1},
        {"openh264 asked for and missing", "openh264", 0, -3, -3,
         {QV_DECODER_NONE, "QV_DECODER=openh264，但 OpenH264 用不了：" + no_dll}, 0, 1},
        {"mf asked for", "MF", 0, 0, 0, {QV_DECODER_MEDIA_FOUNDATION, "QV_DECODER=mf"}, 1, 0},
        {"mf asked for and missing", "mf", -3, 0, -3,
         {QV_DECODER_NONE, "QV_DECODER=mf，但 Media Foundation 用不了：" + no_mf}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int mf_calls = 0, openh264_calls = 0;
        const DecoderOpeners openers{opener(c.mf_status, no_mf, mf_calls),
                                     opener(c.openh264_status, no_dll, openh264_calls)};
        std::unique_ptr<KernelDecoder> made;
        const OpenedDecoder opened = open_chosen_decoder(c.qv_decoder, openers, made);
        EXPECT_EQ(opened.status, c.status);
        EXPECT_EQ(opened.choice, c.choice);
        EXPECT_EQ(made != nullptr, c.status == QV_KERNEL_OK);
        EXPECT_EQ(mf_calls, c.mf_calls);
        EXPECT_EQ(openh264_calls, c.openh264_calls);
    }
}

TEST(DecoderFeed, ANewerUnitReplacesOneNotTakenAndStopLetsTheLastGo) {
    DecoderFeed feed;
    const std::vector<std::uint8_t> first = {0, 0, 1, 0x41, 1}, second = {0, 0, 1, 0x41, 2};
    feed.put(first.data(), first.size(), false, 10);
    // Nothing was taken since the first put, so this counts as 2 in and 1 replaced.
    feed.put(second.data(), second.size(), false, 20);
    std::uint64_t stats[4];
    feed.stats(stats);
    EXPECT_EQ(stats[0], 2u) << "in";
    EXPECT_EQ(stats[2], 1u) << "replaced";
    DecoderFeed::Unit unit;
    ASSERT_TRUE(feed.take(unit));
    EXPECT_EQ(unit.bytes, second);
    EXPECT_EQ(unit.timestamp_us, 20u);

    // A unit handed over before the stop is still taken; then the feed ends.
    feed.put(first.data(), first.size(), false, 30);
    // The first take may run before or after the stop; both orders must yield unit 30. The second
    // must return false instead of waiting, or the join below would never finish.
    std::thread taker([&] {
        DecoderFeed::Unit last;
        EXPECT_TRUE(feed.take(last));
        EXPECT_EQ(last.timestamp_us, 30u);
        EXPECT_FALSE(feed.take(last));
    });
    feed.stop();
    taker.join();
}

}  // namespace
}  // namespace qv::kernel
