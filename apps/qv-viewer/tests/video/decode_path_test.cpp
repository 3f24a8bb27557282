// The decode path against the recording decoder: what a picture does to the
// counters, the shared size and the aspect lock; a dead decoder reopened;
// the order of teardown.
#include <gtest/gtest.h>

#include "fake_decoder.hpp"
#include "fake_kernel.hpp"
#include "video/decode_path.hpp"
#include "video/keyframe_request.hpp"

namespace qv::viewer {
namespace {

using qv::host::testing::fake_handle;
using testing::fake_decoder;
using Strings = std::vector<std::string>;

// Width in the upper 32 bits, height in the lower: 64 x 4 becomes 0x4000000004. Nothing is masked,
// so a height beyond 32 bits would spill into the width.
std::uint64_t packed(std::uint64_t width, std::uint64_t height) { return width << 32 | height; }

class DecodePathTest : public ::testing::Test {
protected:
    // The recording decoder, the packed size, the window handle and the hooks are globals shared
    // by the tests of this program. Each test has to start from the same state whatever ran before
    // it.
    void SetUp() override {
        fake_decoder().reset();
        video_size_packed.store(0);
        viewer_hwnd.store(nullptr);
        clear_hooks();
    }
    // Hooks are emptied again here so that none outlives the decode path a test created.
    void TearDown() override { clear_hooks(); }
};

TEST(AspectChanged, ComparesRatiosInSixtyFourBits) {
    struct Case {
        std::uint64_t previous, next;
        bool changed;
    };
    // Two shapes are equal when their cross products agree: 1920 * 720 and 1280 * 1080 are both
    // 1382400, so the ratio is unchanged. Against 1280 x 1024 the products are 1966080 and
    // 1382400, a change.
    const Case cases[] = {
        {0, packed(1920, 1080), true},                   // first picture
        {packed(1920, 1080), packed(1280, 720), false},  // same 16:9
        {packed(1920, 1080), packed(1280, 1024), true},
        {packed(0, 1080), packed(1920, 1080), true},  // an old value with a zero half
        // 65536 x (65536 + 1) against 65536 x 1: the cross products agree
        // modulo 2^32, so a 32-bit comparison would call them the same shape.
        {packed(65536, 1), packed(65536, 65537), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aspect_changed(c.previous, c.next), c.changed) << std::hex << c.previous << " -> " << c.next;
    }
}

TEST_F(DecodePathTest, PicturesAreCountedSizedAndPresentedOnlyWithAWindow) {
    auto size = std::make_shared<VideoSize>();
    FrameSink sink;
    sink.size = size;
    // The sink's own address serves as a non-null kernel pointer. `has_window` is still unset,
    // which is what keeps the first picture from being presented.
    sink.kernel = reinterpret_cast<MediaKernel*>(&sink);
    std::vector<std::uint8_t> pixels(64 * 4 * 4);

    // The fourth argument is the length of a row in bytes, 64 * 4 = 256, and the 700 comes back
    // below as a latency sample.
    on_decoded_frame(pixels.data(), 64, 4, 64 * 4, 0, 700, &sink);
    EXPECT_EQ(fake_decoder().calls_now(), Strings{}) << "headless decoding only counts";
    sink.has_window = true;
    on_decoded_frame(pixels.data(), 64, 4, 64 * 4, 0, 900, &sink);
    on_decoded_frame(pixels.data(), 64, 4, 10, 0, 900, &sink);  // rows shorter than the picture: not drawn
    EXPECT_EQ(fake_decoder().calls_now(), Strings{"present"});

    EXPECT_EQ(sink.frames.load(), 3u);
    // Bytes are row length times height: 1024 for each of the first two pictures and 10 * 4 = 40
    // for the one with short rows, 2088 in all. The undrawn picture still counts as a frame and
    // leaves a latency sample.
    EXPECT_EQ(sink.bytes.load(), 4u * 256 * 2 + 4u * 10);
    EXPECT_EQ(size->width.load(), 64u);
    EXPECT_EQ(size->height.load(), 4u);
    EXPECT_EQ(video_size_packed.load(), packed(64, 4)) << "updated without a published window";
    EXPECT_EQ(sink.latency_copy(), (std::vector<std::uint64_t>{700, 900, 900}));
}

TEST_F(DecodePathTest, LatencySamplesStopAtTheirCapacityWhileCountsGoOn) {
    FrameSink sink;
    std::uint8_t pixel[4] = {};
    // Ten pictures more than there is room for samples. The sample list stops growing, while the
    // frame and byte counts must not.
    for (std::size_t i = 0; i < decode_latency_capacity + 10; ++i) on_decoded_frame(pixel, 1, 1, 4, 0, 5, &sink);
    EXPECT_EQ(sink.latency_copy().size(), decode_latency_capacity);
    EXPECT_EQ(sink.frames.load(), decode_latency_capacity + 10);
    EXPECT_EQ(sink.bytes.load(), (decode_latency_capacity + 10) * 4);
}

TEST_F(DecodePathTest, ADeadDecoderIsClosedAndOpenedAgain) {
    DecodePath path(fake_handle(), std::make_shared<VideoSize>(), false);
    ASSERT_TRUE(path.open());
    const std::uint8_t unit[] = {1, 2, 3};
    // One failing status spoils the next decode only. The one after it succeeds again.
    fake_decoder().decode_statuses = {QV_KERNEL_CREATE_FAILED};
    EXPECT_EQ(path.decode(unit, false, 0), DecodeEvent::Reopened);
    EXPECT_EQ(path.decode(unit, true, 0), DecodeEvent::Decoded);
    // The failed unit is not fed to the new decoder: two decode calls leave one decoded unit. The
    // caller has to ask for a key frame to get the picture back.
    EXPECT_EQ(fake_decoder().calls_now(), (Strings{"open", "close", "open"}));
    EXPECT_EQ(fake_decoder().decoded.size(), 1u);

    // A reopen that fails leaves no decoder; the next key frame tries again,
    // delta frames before it do not.
    fake_decoder().decode_statuses = {QV_KERNEL_CREATE_FAILED};
    fake_decoder().open_statuses = {QV_KERNEL_CREATE_FAILED};
    EXPECT_EQ(path.decode(unit, false, 0), DecodeEvent::ReopenFailed);
    EXPECT_EQ(path.decode(unit, false, 0), DecodeEvent::NoDecoder);
    EXPECT_EQ(path.decode(unit, true, 0), DecodeEvent::Decoded);
    // Three reopens were tried and one failed. The counter holds the two that succeeded.
    EXPECT_EQ(path.reopens(), 2u);
    EXPECT_TRUE(path.is_open());
}

TEST_F(DecodePathTest, HooksReachThePresenterUntilTeardownEmptiesThemBeforeTheDecoderCloses) {
    auto kernel = fake_handle();
    DecodePath path(kernel, std::make_shared<VideoSize>(), true);
    ASSERT_TRUE(path.open());
    // The address of a local stands in as a window handle, enough for a presenter that only
    // records its calls.
    int window = 0;
    ASSERT_TRUE(path.attach(&window));
    ASSERT_NE(repaint_hook_cell.load(), nullptr);
    // The cells hold plain function pointers, loaded and then called. Each call must show up in
    // the record below as a presenter call.
    repaint_hook_cell.load()();
    size_move_hook_cell.load()(true);
    size_move_hook_cell.load()(false);

    // Teardown empties the hooks, then closes the decoder and last detaches the presenter. In
    // another order a repaint from the window could reach a presenter that is going away.
    path.teardown();
    EXPECT_EQ(hook_kernel.load(), nullptr);
    EXPECT_EQ(repaint_hook_cell.load(), nullptr);
    repaint_hook();  // a late repaint after teardown reaches nothing
    EXPECT_EQ(fake_decoder().calls_now(),
              (Strings{"open", "attach", "repaint", "fast on", "fast off", "close", "detach"}));
}

TEST(RequestKeyframe, EachReasonHasItsOwnInterval) {
    // An hour past the clock's zero, so that the first request is not made at a default time
    // point.
    const auto t0 = LoopClock::time_point{} + std::chrono::hours(1);
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    std::vector<std::pair<int, ControlMessage>> sent;
    int clock_ms = 0;
    const ControlSender send = [&](const ControlMessage& message) { sent.emplace_back(clock_ms, message); };
    KeyframeLimiter limiter;
    std::uint64_t requests = 0;
    auto ask = [&](int ms, RefreshReason reason) {
        // Set before the call because `send` stamps each message with it.
        clock_ms = ms;
        request_keyframe(send, reason, limiter, requests, at(ms));
    };

    // Sent at 0, 300 and 650 ms. The asks at 100 and 250 ms fall too soon after the first, and 650
    // is measured from the last one sent, 300, not from the start.
    for (int ms : {0, 100, 250, 300, 650}) ask(ms, RefreshReason::Gap);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].first, 0);
    EXPECT_EQ(sent[1].first, 300);
    EXPECT_EQ(sent[2].first, 650);
    EXPECT_EQ(sent[0].second, (ControlMessage{'Q', 'V', 'R', 'F', 1}));

    sent.clear();
    // A fresh limiter forgets earlier requests. The `requests` counter is deliberately carried
    // over.
    limiter = {};
    ask(0, RefreshReason::DecoderReplaced);
    // The gap request passes although another reason was sent 500 ms earlier. The repeat at 1000
    // ms is held back and the one at 1200 ms goes out, a longer interval than for gaps.
    ask(500, RefreshReason::Gap);
    ask(1000, RefreshReason::DecoderReplaced);
    ask(1200, RefreshReason::DecoderReplaced);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].second, (ControlMessage{'Q', 'V', 'R', 'F', 3}));
    EXPECT_EQ(sent[1].first, 500);
    EXPECT_EQ(sent[2].first, 1200);
    // Three messages from each half. Asks that were held back are not counted.
    EXPECT_EQ(requests, 6u);
}

}  // namespace
}  // namespace qv::viewer
