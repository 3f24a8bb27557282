// The Media Foundation encoder's logic against scripted transforms, both
// synchronous and asynchronous: packets, key frames, the watchdog, rebuilds
// for size and frame rate (and their failures), the liveness test, a close
// whose thread is stuck, and the candidate order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error_text.hpp"
#include "encode/mf/mf_candidates.hpp"
#include "encode/mf/mf_engine.hpp"
#include "scripted_transform.hpp"

namespace qv::kernel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What the packet callback received. The three vectors grow together under the mutex, so one index
// describes one packet in all of them.
struct Packets {
    std::mutex mutex;
    std::vector<Bytes> data;
    std::vector<bool> keys;
    std::vector<std::int64_t> pts;
    std::function<void()> inside;  // runs within the callback
};

// The hook runs before the lock is taken, so it can call into the engine without holding up a test
// that reads the packets. The bytes are copied and do not depend on the encoder's buffer after the
// return.
void collect(const std::uint8_t* data, std::size_t length, std::int32_t is_key, std::int64_t pts, void* user) {
    auto* packets = static_cast<Packets*>(user);
    if (packets->inside) packets->inside();
    std::lock_guard lock(packets->mutex);
    packets->data.emplace_back(data, data + length);
    packets->keys.push_back(is_key != 0);
    packets->pts.push_back(pts);
}

// Polls about every millisecond until the condition holds or the limit has passed. The condition
// is tested at least once, and the result is false on a timeout, so callers have to check it where
// the rest of the test relies on it.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What the engine's opener and log sink record. They are shared with the
// engine, not part of the fixture: a thread that a close gave up on may still
// open transforms and log after the test has ended.
struct Recorded {
    std::mutex mutex;
    std::vector<TransformRequest> requests;
    std::vector<std::string> log;
    int fails_after = 1000;                  // every open after that many fails (the rebuilds)
    std::set<std::size_t> failing;           // these opens fail (1 is the first)
    std::chrono::milliseconds open_time{0};  // how long each rebuild's open takes
    // Runs inside each rebuild's open, on the encode thread, given the open's number.
    std::function<void(std::size_t)> during_rebuild;

    // Counts attempts and not successes, since the opener records a request before it decides to
    // fail it.
    std::size_t request_count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    // Needs at least one recorded request, as back() on an empty vector is undefined.
    TransformRequest last_request() {
        std::lock_guard lock(mutex);
        return requests.back();
    }
};

// Runs a real engine over an opener that returns scripted transforms. The script steers the
// transforms, the recorder steers the opens and gathers requests and log lines, and both are
// shared with the engine's thread.
class MfEngineTest : public ::testing::Test {
protected:
    // Opens an engine over scripted transforms; `opener_fails_after` makes
    // every open after that many fail (the rebuilds).
    void open(std::uint32_t w, std::uint32_t h, int opener_fails_after = 1000, EngineSettings platform = {}) {
        config_.width = w;
        config_.height = h;
        {
            std::lock_guard lock(recorded_->mutex);
            recorded_->fails_after = opener_fails_after;
        }
        // Captures shared pointers and values but not the fixture, so a thread left behind by a
        // close can still call it. The source size is rounded down to even numbers, as in 1921 to
        // 1920.
        const TransformOpener opener = [recorded = recorded_, script = script_, source_w = w & ~1u, source_h = h & ~1u](
                                           const TransformRequest& request) -> qv::Result<OpenedTransform> {
            std::chrono::milliseconds open_time{0};
            std::size_t number = 0;
            std::function<void(std::size_t)> during;
            {
                std::lock_guard lock(recorded->mutex);
                recorded->requests.push_back(request);
                // Opens are numbered from 1 by the length of the request list, failed ones
                // included. Number 1 is the engine's own open and anything above it a rebuild, so
                // clearing the list starts the numbering again.
                number = recorded->requests.size();
                if (number > 1) {
                    open_time = recorded->open_time;
                    during = recorded->during_rebuild;
                }
            }
            // Called without the lock: the hook may call the engine, and the log sink takes this
            // same mutex, which must not be locked twice by one thread.
            if (during) during(number);
            {
                std::lock_guard lock(recorded->mutex);
                if (static_cast<int>(number) > recorded->fails_after || recorded->failing.contains(number))
                    return qv::fail("设类型失败 out=0xC00D36B4 in=0x80004005");
            }
            std::this_thread::sleep_for(open_time);
            // Zero in a request stands for the source size.
            const std::uint32_t ew = request.width == 0 ? source_w : request.width;
            const std::uint32_t eh = request.height == 0 ? source_h : request.height;
            auto transform = std::make_unique<ScriptedTransform>(script, ew, eh);
            bool need_input = false;
            // An asynchronous transform has to prove itself before it counts as opened. The proof
            // also tells whether the transform has an outstanding request for input, and that has
            // to be handed on or the request would be lost.
            if (script->asynchronous) {
                auto proved = prove_asynchronous_transform(*transform);
                if (!proved) return std::unexpected(proved.error());
                need_input = *proved;
            }
            return OpenedTransform{std::move(transform), need_input};
        };
        ReasonBuffer reason;
        // Locks because lines arrive from the encode thread while the tests are searching them.
        const LogLine log = [recorded = recorded_](std::string_view line) {
            std::lock_guard lock(recorded->mutex);
            recorded->log.emplace_back(line);
        };
        OpenedEncoder opened = open_media_foundation_engine(&config_, collect, &packets_, opener, log,
                                                            std::move(platform), reason.data(), reason.size());
        status_ = opened.status;
        reason_ = std::string(reason.text());
        // Kept as the concrete type so that the tests can call snapshot(). The new engine is
        // already open when reset() destroys the previous one, which is why tests that open twice
        // close the first engine beforehand.
        engine_.reset(static_cast<MfEncodeEngine*>(opened.encoder.release()));
    }

    // Frames keep the size given at open even after a resize, which changes only the size that is
    // encoded. Four bytes per pixel without padding make the stride width * 4.
    int submit(std::uint64_t ts, int force_key = 0) {
        pixels_.assign(static_cast<std::size_t>(config_.width) * config_.height * 4, 0x60);
        char err[256] = {};
        last_err_ = {};
        const int status = engine_->submit(
            {pixels_.data(), static_cast<std::int32_t>(config_.width * 4), static_cast<std::int32_t>(config_.width),
             static_cast<std::int32_t>(config_.height), ts, force_key},
            err, sizeof err);
        last_err_ = err;
        return status;
    }

    std::size_t packet_count() {
        std::lock_guard lock(packets_.mutex);
        return packets_.data.size();
    }

    // True if some line contains the text, so a test can look for the telling part of a longer
    // message.
    bool logged(std::string_view text) {
        std::lock_guard lock(recorded_->mutex);
        for (const auto& line : recorded_->log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
    EncoderConfig config_{.width = 64, .height = 48, .fps = 30, .kbps = 1000, .gop = 90};
    Packets packets_;
    std::unique_ptr<MfEncodeEngine> engine_;
    int status_ = 1;
    std::string reason_;
    std::string last_err_;
    Bytes pixels_;
};

TEST_F(MfEngineTest, OpenChecksAndRoundsTheSize) {
    // A width of 15 is refused for being too small before a transform matters; the height alone
    // would have been fine.
    open(15, 48);
    EXPECT_EQ(status_, QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(reason_, "分辨率过小");
    // Odd sizes are not refused but lose their last row and column: 1921x1081 is encoded as
    // 1920x1080.
    open(1921, 1081);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    EXPECT_EQ(engine_->snapshot().encode_width, 1920u);
    EXPECT_EQ(engine_->snapshot().encode_height, 1080u);
    EXPECT_TRUE(logged(
        "编码器就绪：脚本编码器（软件/同步）1920x1080 → 编码 1920x1080 @30fps 1000kbps 队列=1 输出样本=调用方分配"));
    engine_->close();
    // With zero opens allowed even number 1 fails. The caller gets the general reason, not the
    // text that the opener returned.
    open(64, 48, 0);
    EXPECT_EQ(status_, QV_KERNEL_UNSUPPORTED);
    EXPECT_EQ(reason_, "本机没有可用的 H.264 编码器 MFT");
}

// The script emits units with length prefixes, and the expected packet has a start code of 0, 0,
// 0, 1 in front of each unit instead.
TEST_F(MfEngineTest, SynchronousTransformDeliversAnnexBPacketsStartingWithAKeyFrame) {
    script_->length_prefixed = true;
    open(64, 48);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_EQ(submit(1000 + i * 100), QV_KERNEL_OK);
        // Waiting for each packet before the next submit fixes both the order and the number of
        // packets.
        ASSERT_TRUE(eventually([&] { return packet_count() == i + 1; }));
    }
    // The close comes before the vectors are read without their mutex, so that no packet arrives
    // during the checks.
    engine_->close();
    ASSERT_EQ(packets_.data.size(), 3u);
    EXPECT_TRUE(packets_.keys[0]) << "the first real frame is a key frame";
    EXPECT_FALSE(packets_.keys[1]);
    // The timestamp comes back as it was submitted, here 1000 + 1 * 100.
    EXPECT_EQ(packets_.pts[1], 1100);
    EXPECT_EQ(packets_.data[0], (Bytes{0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65, 0x88, 0x99}));
    EXPECT_TRUE(logged("关流排空：入 3 出 3"));
}

// The liveness test feeds pictures during the open, and none of their output may reach the
// callback. The transform has therefore encoded something already, yet the first packet delivered
// must still be a key frame, since a decoder can't start without one.
TEST_F(MfEngineTest, AsynchronousTransformNeverSendsTheTestPictures) {
    script_->asynchronous = true;
    open(64, 48);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    EXPECT_EQ(packet_count(), 0u) << "the liveness test's output is dropped";
    ASSERT_EQ(submit(5000), QV_KERNEL_OK);
    ASSERT_TRUE(eventually([&] { return packet_count() == 1; }));
    EXPECT_TRUE(packets_.keys[0]);
    EXPECT_EQ(packets_.pts[0], 5000);
    engine_->close();
}

TEST_F(MfEngineTest, AsynchronousTransformWithoutOutputFailsLivenessAndWatchdog) {
    script_->asynchronous = true;
    // Silent from the beginning, so the transform fails its proof and the open itself is refused.
    script_->outputs = false;
    open(64, 48);
    EXPECT_EQ(status_, QV_KERNEL_UNSUPPORTED);

    // A transform that proved itself and then goes quiet: the watchdog.
    script_->outputs = true;
    open(64, 48);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    // Switched off only after the open, as the proof needs output. The transform shares the script
    // and falls silent at once.
    script_->outputs = false;
    const std::size_t delivered = packet_count();
    for (int i = 0; i < 200 && !engine_->snapshot().failed; ++i) {
        const auto before = engine_->snapshot().inputs;
        if (submit(i) != QV_KERNEL_OK) break;
        // Waits until the engine has taken the frame, so that the count of inputs follows the
        // submits. The loop is bounded at 200 in case the watchdog never fires.
        eventually([&] { return engine_->snapshot().inputs > before || engine_->snapshot().failed; }, 2s);
    }
    // The log speaks of 60 frames without output, and the engine stops with the 61st input, so the
    // count stays there.
    EXPECT_EQ(engine_->snapshot().inputs, 61u);
    EXPECT_TRUE(engine_->snapshot().failed);
    EXPECT_EQ(packet_count(), delivered);
    EXPECT_TRUE(logged("看门狗：已喂 60 帧仍无任何码流输出，判定编码器失效"));
    // A failed engine stays failed: submits and size changes are both refused, and the error text
    // tells the caller to build a new one.
    EXPECT_EQ(submit(1), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(last_err_, "编码器已失效，需要重建");
    EXPECT_EQ(engine_->resize(32, 32), QV_KERNEL_WRONG_STATE);
    engine_->close();
}

// The watchdog starts again with every transform it proves: a rebuilt
// transform that goes quiet fails as the first one would.
TEST_F(MfEngineTest, WatchdogIsArmedAgainAfterARebuild) {
    script_->asynchronous = true;
    open(64, 48);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_EQ(submit(i), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] { return packet_count() == i + 1; }));
    }
    ASSERT_EQ(engine_->resize(32, 32), QV_KERNEL_OK);
    // Output may be switched off only after this point. Any earlier, the new transform would fail
    // its liveness test, and the result would be a failed rebuild rather than a silent transform.
    ASSERT_TRUE(eventually([&] { return engine_->snapshot().rebuilds == 1; }));
    script_->outputs = false;
    for (int i = 0; i < 200 && !engine_->snapshot().failed; ++i) {
        const auto before = engine_->snapshot().inputs;
        if (submit(100 + i) != QV_KERNEL_OK) break;
        eventually([&] { return engine_->snapshot().inputs > before || engine_->snapshot().failed; }, 2s);
    }
    const auto snap = engine_->snapshot();
    EXPECT_TRUE(snap.failed) << snap.inputs << " inputs, " << snap.outputs << " outputs since the rebuild";
    // The three frames sent before the rebuild are not included, or the count would be 64: inputs
    // are counted afresh for each transform.
    EXPECT_EQ(snap.inputs, 61u);
    EXPECT_TRUE(logged("看门狗：已喂 60 帧仍无任何码流输出，判定编码器失效"));
    engine_->close();
}

TEST_F(MfEngineTest, ResizeAndFrameRateRebuildTheTransform) {
    for (bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
        // A new script per round starts the made and released counts at zero.
        script_ = std::make_shared<Script>();
        script_->asynchronous = asynchronous;
        {
            std::lock_guard lock(recorded_->mutex);
            // The opener numbers its opens by this list. Left as it was, the second round's first
            // open would be treated as a rebuild.
            recorded_->requests.clear();
        }
        // Smaller for the asynchronous transform, whose test pictures must
        // come out within the liveness test's 150 ms even in a slow build.
        const std::uint32_t w = asynchronous ? 640 : 1920, h = asynchronous ? 360 : 1080;
        open(w, h);
        ASSERT_EQ(status_, QV_KERNEL_OK);
        // Two thirds of 1920x1080 is 1280x720. For 640x360 the integer division gives 426x240,
        // which is still even in both directions.
        EXPECT_EQ(engine_->resize(w * 2 / 3, h * 2 / 3), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] { return engine_->snapshot().rebuilds == 1; }));
        EXPECT_EQ(script_->released, 1) << "the old transform is shut down at the rebuild";
        auto snap = engine_->snapshot();
        EXPECT_EQ(snap.encode_width, w * 2 / 3);
        EXPECT_EQ(snap.rebuilds, 1u);
        EXPECT_TRUE(eventually([&] { return logged("（第 1 次重建）"); }));
        ASSERT_EQ(submit(10), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(script_->mutex);
            // Transforms receive 4:2:0 pictures, with one byte of luma per pixel and half as much
            // again for chroma: 1280 * 720 * 3 / 2 = 1382400 bytes.
            return !script_->input_sizes.empty() && script_->input_sizes.back() == (w * 2 / 3) * (h * 2 / 3) * 3 / 2;
        })) << "the frame is scaled down to the new encode size";
        ASSERT_TRUE(eventually([&] { return packet_count() >= 1; }));
        EXPECT_TRUE(packets_.keys.back()) << "a rebuilt transform starts with a key frame";

        EXPECT_EQ(engine_->set_fps(60), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] { return engine_->snapshot().rebuilds == 2; }));
        snap = engine_->snapshot();
        EXPECT_EQ(snap.fps, 60u);
        // The key-frame interval keeps its length in time. 90 frames at 30 fps are three seconds,
        // which makes 180 frames at 60 fps.
        EXPECT_EQ(snap.gop, 180u);
        EXPECT_EQ(snap.encode_width, w * 2 / 3) << "the rate change keeps the requested size";
        EXPECT_EQ(recorded_->last_request().fps, 60u);

        // Zero by zero drops the requested size and goes back to the source size.
        EXPECT_EQ(engine_->resize(0, 0), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] { return engine_->snapshot().rebuilds == 3; }));
        EXPECT_EQ(engine_->snapshot().encode_width, w);
        // Values out of range are refused at once and start no rebuild, as the count of transforms
        // below confirms.
        EXPECT_EQ(engine_->set_fps(0), QV_KERNEL_BAD_ARGUMENT);
        EXPECT_EQ(engine_->set_fps(241), QV_KERNEL_BAD_ARGUMENT);
        EXPECT_EQ(engine_->resize(16385, 100), QV_KERNEL_BAD_ARGUMENT);
        engine_->close();
        // One from the open and three from the rebuilds for size, rate and source size.
        EXPECT_EQ(script_->made, 4);
        EXPECT_EQ(script_->released, 4) << "each transform is shut down once";
        // The packets belong to the fixture and not to the round. Old ones would satisfy the next
        // round's wait for a first packet before it had arrived.
        packets_.data.clear();
        packets_.keys.clear();
        packets_.pts.clear();
    }
}

// A transform that describes its own colours in its SPS (one opened without
// the colour attributes may) is logged once; one that declares nothing, or
// BT.601 limited range as the conversion writes, is not.
TEST_F(MfEngineTest, AStreamDeclaringOtherColoursIsLoggedOnce) {
    // A High-profile SPS whose VUI declares BT.709, full range.
    const Bytes bt709_full{0x67, 0x64, 0x00, 0x1e, 0xac, 0xb4, 0x05, 0x01, 0x7f, 0xcb, 0x37, 0x01, 0x01, 0x01,
                           0x40, 0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0f, 0x23, 0xc5, 0x8b, 0xa8};
    // A Baseline SPS without a colour description.
    const Bytes undeclared{0x67, 0x42, 0xc0, 0x28, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x96, 0x10, 0x00,
                           0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xc8, 0xf1, 0x83, 0x2a};
    // The fixed start of the log line; the values that follow it depend on the stream.
    const char* const note = "编码器在码流中声明了自己的色彩";
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "BT.709 full range" : "nothing declared");
        script_ = std::make_shared<Script>();
        script_->sps = declared ? bt709_full : undeclared;
        // A new recorder keeps the first round's notes out of the second and restarts the
        // numbering of opens.
        recorded_ = std::make_shared<Recorded>();
        open(64, 48);
        ASSERT_EQ(status_, QV_KERNEL_OK);
        for (std::uint64_t ts = 1; ts <= 3; ++ts) {
            ASSERT_EQ(submit(ts, 1), QV_KERNEL_OK);  // each a key frame with its SPS
            ASSERT_TRUE(eventually([&] { return packet_count() == ts; }));
        }
        EXPECT_EQ(script_->forced_keys, 3);
        // A rebuilt transform's SPS is read again.
        ASSERT_EQ(engine_->resize(32, 32), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] { return engine_->snapshot().rebuilds == 1; }));
        // No key frame is forced here. The rebuilt transform starts with one by itself, and its
        // SPS comes along.
        ASSERT_EQ(submit(4), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] { return packet_count() == 4; }));
        engine_->close();
        std::vector<std::string> notes;
        for (const auto& line : recorded_->log)
            if (line.find(note) != std::string::npos) notes.push_back(line);
        if (declared) {
            // Two notes for four key frames: the first transform sent its SPS three times and was
            // logged once, the rebuilt one once more.
            EXPECT_THAT(notes, ::testing::ElementsAre(HasSubstr("矩阵 1，全范围，原色 1，传递 1"),
                                                      HasSubstr("矩阵 1，全范围，原色 1，传递 1")));
        } else {
            EXPECT_THAT(notes, ::testing::IsEmpty());
        }
        packets_.data.clear();
        packets_.keys.clear();
        packets_.pts.clear();
    }
}

TEST_F(MfEngineTest, FailedRebuildIsReportedAndKeepsTheOldTransformAndRate) {
    // Only open number 1 succeeds, so every rebuild in this test fails.
    open(1920, 1080, 1);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    // The requests return at once; the rebuilds' failures are logged.
    EXPECT_EQ(engine_->resize(1280, 720), QV_KERNEL_OK);
    ASSERT_TRUE(eventually([&] { return logged("改编码尺寸 1280x720 失败"); }));
    EXPECT_EQ(engine_->set_fps(60), QV_KERNEL_OK);
    // A rate change rebuilds at the size last requested. The message says 0x0, not 1280x720, which
    // shows that the size of the failed resize was dropped and not kept for later.
    ASSERT_TRUE(eventually([&] { return logged("改编码尺寸 0x0 失败"); }));
    const auto snap = engine_->snapshot();
    EXPECT_EQ(snap.encode_width, 1920u);
    // The rate is taken over only with a rebuild that succeeds, so the failed change to 60 leaves
    // 30 in place.
    EXPECT_EQ(snap.fps, 30u);
    EXPECT_EQ(snap.gop, 90u) << "the key-frame interval of the old rate stays too";
    EXPECT_FALSE(snap.failed);
    EXPECT_TRUE(
        logged("改编码尺寸 1280x720 失败（设类型失败 out=0xC00D36B4 in=0x80004005），保持原尺寸 1920x1080 继续"));
    // Nothing is retried until the next request.
    const std::size_t attempts = recorded_->request_count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorded_->request_count(), attempts);
    // The old transform was never given up, so frames still come through after two failed
    // rebuilds.
    ASSERT_EQ(submit(1), QV_KERNEL_OK);
    ASSERT_TRUE(eventually([&] { return packet_count() == 1; }));
    engine_->close();
}

// A request made while a rebuild runs replaces the one it took: whether that
// rebuild succeeds or fails, the next one applies the newer request.
TEST_F(MfEngineTest, ARequestMadeDuringARebuildIsAppliedByTheNextOne) {
    // The two requests are plain function pointers, which works because the lambdas in the table
    // capture nothing.
    struct Case {
        const char* name;
        bool rebuild_fails;
        int (*first)(MfEncodeEngine&);
        int (*during)(MfEncodeEngine&);
        std::uint32_t fps, width, height;  // once the newer request is applied
    };
    // The last row shows that a failed request isn't carried over. The rebuild to 32x32 fails, the
    // rate of 50 arrives meanwhile, and the next rebuild applies the rate at the source size of
    // 64x48.
    const Case cases[] = {
        {"rate, then a newer rate", false, [](MfEncodeEngine& e) { return e.set_fps(60); },
         [](MfEncodeEngine& e) { return e.set_fps(50); }, 50, 64, 48},
        {"failed rate, then a newer rate", true, [](MfEncodeEngine& e) { return e.set_fps(60); },
         [](MfEncodeEngine& e) { return e.set_fps(50); }, 50, 64, 48},
        {"failed size, then a newer size", true, [](MfEncodeEngine& e) { return e.resize(32, 32); },
         [](MfEncodeEngine& e) { return e.resize(48, 32); }, 30, 48, 32},
        {"failed size, then a rate", true, [](MfEncodeEngine& e) { return e.resize(32, 32); },
         [](MfEncodeEngine& e) { return e.set_fps(50); }, 50, 64, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorded_ = std::make_shared<Recorded>();
        // Open 1 is the engine's own, so 2 is the first rebuild. It fails, while the second
        // rebuild, open 3, succeeds.
        if (c.rebuild_fails) recorded_->failing = {2};
        open(64, 48);
        ASSERT_EQ(status_, QV_KERNEL_OK);
        MfEncodeEngine* engine = engine_.get();
        std::atomic<int> during_status{1};
        // Set without the lock, which is fine at this point: no rebuild can begin before the first
        // request below. The hook acts on open 2 only, so the second rebuild doesn't cause a
        // third.
        recorded_->during_rebuild = [&, engine](std::size_t number) {
            if (number == 2) during_status = c.during(*engine);
        };
        EXPECT_EQ(c.first(*engine_), QV_KERNEL_OK);
        // Three requests are the open, the rebuild that was interrupted by the newer request, and
        // the one that applies it.
        EXPECT_TRUE(eventually([&] { return recorded_->request_count() >= 3; }, 3s)) << "no rebuild after the first";
        EXPECT_EQ(during_status, QV_KERNEL_OK);
        // Failed rebuilds are not counted: one success if the first rebuild failed, otherwise two.
        EXPECT_TRUE(eventually([&] { return engine_->snapshot().rebuilds == (c.rebuild_fails ? 1u : 2u); }, 3s));
        const auto snap = engine_->snapshot();
        EXPECT_EQ(snap.fps, c.fps);
        EXPECT_EQ(snap.encode_width, c.width);
        EXPECT_EQ(snap.encode_height, c.height);
        engine_->close();
    }
}

TEST_F(MfEngineTest, ControlsFromThePacketCallbackDoNotWaitOnTheEncodeThread) {
    open(1920, 1080);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    std::atomic<int> inside_status{1};
    // The hook runs on the encode thread, which also does the rebuilds. A control that waited for
    // its rebuild here would wait for its own thread.
    packets_.inside = [&] {
        // Only the first packet makes the requests, since the status no longer is 1 afterwards.
        // The two results are combined so that a failure of either one shows.
        if (inside_status == 1) inside_status = engine_->resize(960, 540) | engine_->request_keyframe();
    };
    ASSERT_EQ(submit(1), QV_KERNEL_OK);
    ASSERT_TRUE(eventually([&] { return engine_->snapshot().rebuilds == 1; }));
    EXPECT_EQ(inside_status, QV_KERNEL_OK);
    EXPECT_EQ(engine_->snapshot().encode_width, 960u);
    engine_->close();
}

// A resize or frame-rate change returns at once, whatever the rebuild takes:
// the caller may be a worker of the host's runtime.
TEST_F(MfEngineTest, ControlsDoNotWaitForTheRebuild) {
    // Only rebuilds are slowed down, so the open stays quick. The waits of 2 s below are shorter
    // than the 3 s rebuild, so a control that waited for it would miss them.
    recorded_->open_time = 3s;
    open(64, 48);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    auto resized = std::async(std::launch::async, [&] { return engine_->resize(32, 32); });
    ASSERT_EQ(resized.wait_for(2s), std::future_status::ready) << "resize waited for the rebuild";
    EXPECT_EQ(resized.get(), QV_KERNEL_OK);
    auto fps_set = std::async(std::launch::async, [&] { return engine_->set_fps(60); });
    ASSERT_EQ(fps_set.wait_for(2s), std::future_status::ready) << "set_fps waited for the rebuild";
    EXPECT_EQ(fps_set.get(), QV_KERNEL_OK);
    // At least one and not exactly two, because the rate change may be taken together with the
    // resize or need a rebuild of its own, depending on timing.
    ASSERT_TRUE(eventually([&] { return engine_->snapshot().rebuilds >= 1; }));
    engine_->close();
}

// A close that meets a rebuild under way (several candidates can take longer
// than the close's bound) lets it finish, then drains as usual.
TEST_F(MfEngineTest, CloseGivesARebuildUnderWayItsOwnTime) {
    EngineSettings platform;
    // Shorter than the rebuild's 800 ms, so a close that applied this bound to the rebuild would
    // give up on a healthy thread.
    platform.close_bound = 200ms;
    platform.abandoned_threads = std::make_shared<AbandonedThreads>();
    recorded_->open_time = 800ms;
    open(64, 48, 1000, platform);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    ASSERT_EQ(submit(1), QV_KERNEL_OK);
    ASSERT_TRUE(eventually([&] { return packet_count() == 1; }));
    ASSERT_EQ(engine_->resize(32, 32), QV_KERNEL_OK);
    // The opener records the request before it sleeps, so a second request means that the close
    // below lands inside those 800 ms.
    ASSERT_TRUE(eventually([&] { return recorded_->request_count() == 2; })) << "the rebuild has begun";
    engine_->close();
    EXPECT_FALSE(logged("放弃等待"));
    EXPECT_TRUE(logged("（第 1 次重建）"));
    EXPECT_TRUE(logged("关流排空"));
    EXPECT_EQ(platform.abandoned_threads->running(), 0);
    // Both the first transform and the rebuilt one are shut down, so the close did wait for the
    // new one to exist.
    EXPECT_EQ(script_->released, 2);
}

// A thread stuck inside the transform is left behind and counted until it
// comes back, then releases its transform itself; nothing reaches the caller.
TEST_F(MfEngineTest, AbandonedThreadIsCountedUntilItEnds) {
    EngineSettings platform;
    platform.close_bound = 200ms;
    platform.abandoned_threads = std::make_shared<AbandonedThreads>();
    open(64, 48, 1000, platform);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    script_->block_input = true;
    ASSERT_EQ(submit(1), QV_KERNEL_OK);
    // The close must not begin before the thread is really held inside the transform, or it might
    // end normally.
    ASSERT_TRUE(eventually([&] { return script_->blocked.load(); }));
    engine_->close();
    EXPECT_TRUE(logged("未退出，放弃等待"));
    EXPECT_EQ(platform.abandoned_threads->running(), 1);
    // The transform has to stay alive as long as the stuck thread is using it, so the close
    // doesn't shut it down.
    EXPECT_EQ(script_->released, 0);
    script_->block_input = false;
    // Unblocking lets the thread finish. Only then does the count drop and the transform get
    // released, by that thread.
    ASSERT_TRUE(eventually([&] { return platform.abandoned_threads->running() == 0; }));
    EXPECT_EQ(script_->released, 1);
    EXPECT_EQ(packet_count(), 0u);
}

// The same stuck thread, but with the default settings: even without a bound of its own, the close
// has to return within 5 s.
TEST_F(MfEngineTest, CloseGivesUpOnAStuckThreadInsteadOfWaitingForEver) {
    open(64, 48);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    script_->block_input = true;
    ASSERT_EQ(submit(1), QV_KERNEL_OK);
    ASSERT_TRUE(eventually([&] { return script_->blocked.load(); }));
    const auto before = std::chrono::steady_clock::now();
    engine_->close();
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(logged("未退出，放弃等待"));
    EXPECT_EQ(packet_count(), 0u);
    // The transform comes back as the test ends: the thread drains, logs and
    // ends after the fixture is gone, touching none of it.
    script_->block_input = false;
}

TEST(MfCandidates, VendorFirstAndEachTransformOnce) {
    // The ids differ in their first byte only, which is enough to tell the transforms apart.
    auto clsid = [](std::uint8_t n) {
        std::array<std::uint8_t, 16> id{};
        id[0] = n;
        return id;
    };
    // The last entry has the same id as the second, so it is dropped as a duplicate despite its
    // different name. Six entries leave five candidates.
    const std::vector<CandidateFacts> enumerated = {
        {"Microsoft H.264 Encoder", clsid(1)},
        {"NVIDIA H.264 Encoder MFT", clsid(2)},
        {std::nullopt, clsid(3)},
        {"Intel® Quick Sync Video H.264 Encoder MFT", clsid(4)},
        {"", clsid(5)},
        {"NVIDIA again", clsid(2)},
    };
    struct Case {
        std::uint32_t flags;
        std::vector<std::size_t> order;
    };
    // A matching vendor moves to the front and the rest keep their order. With the Intel and
    // NVIDIA flags both set, only the Intel entry, index 3, moves, and NVIDIA stays behind index
    // 0. AMD matches no entry, so nothing changes.
    const Case cases[] = {
        {0, {0, 1, 2, 3, 4}},
        {QV_CAPS_VENDOR_NVIDIA, {1, 0, 2, 3, 4}},
        {QV_CAPS_VENDOR_INTEL | QV_CAPS_VENDOR_NVIDIA, {3, 0, 1, 2, 4}},
        {QV_CAPS_VENDOR_AMD, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        const auto ordered = order_candidates(enumerated, c.flags);
        std::vector<std::size_t> indices;
        for (const auto& o : ordered) indices.push_back(o.index);
        EXPECT_EQ(indices, c.order) << "flags " << c.flags;
        EXPECT_EQ(ordered.size(), 5u);
    }
    const auto plain = order_candidates(enumerated, 0);
    // A missing name and an empty one are kept apart. Entry 2 has no name and yields an empty
    // string, while entry 4 has an empty name and yields the placeholder.
    EXPECT_EQ(plain[2].name, "");
    EXPECT_EQ(plain[4].name, "(无名)");
}

}  // namespace
}  // namespace qv::kernel
