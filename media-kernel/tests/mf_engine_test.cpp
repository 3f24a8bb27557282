// The Media Foundation encoder's logic against scripted transforms, both
// synchronous and asynchronous: packets, key frames, the watchdog, rebuilds
// for size and frame rate (and their failures), the liveness test, a close
// whose thread is stuck, and the candidate order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error_text.hpp"
#include "mf_candidates.hpp"
#include "mf_engine.hpp"

namespace qv::kernel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

// What every scripted transform shares with its test.
struct Script {
    bool asynchronous = false;
    bool outputs = true;           // one output per input
    bool length_prefixed = false;  // outputs framed by 4-byte lengths (first unit of 1 byte)
    std::atomic<bool> block_input{false};
    std::atomic<bool> blocked{false};
    std::mutex mutex;
    std::vector<std::size_t> input_sizes;
    std::vector<std::string> calls;
    int forced_keys = 0;
};

class ScriptedTransform : public EncodeTransform {
public:
    ScriptedTransform(std::shared_ptr<Script> script, std::uint32_t w, std::uint32_t h)
        : script_(std::move(script)), width_(w), height_(h) {}

    bool asynchronous() const override { return script_->asynchronous; }
    bool has_codec_api() const override { return true; }
    bool hardware() const override { return script_->asynchronous; }
    bool provides_samples() const override { return false; }
    std::string name() const override { return "脚本编码器"; }
    std::uint32_t encode_width() const override { return width_; }
    std::uint32_t encode_height() const override { return height_; }

    void start_streaming() override {
        record("start");
        if (script_->asynchronous) events_.push_back({TransformEventKind::need_input, 601, 0});
    }
    std::vector<TransformEvent> pending_events() override {
        std::vector<TransformEvent> out(events_.begin(), events_.end());
        events_.clear();
        return out;
    }
    InputStatus process_input(std::span<const std::uint8_t> nv12, std::optional<std::int64_t> time, std::int64_t,
                              std::uint32_t&) override {
        while (script_->block_input) {
            script_->blocked = true;
            std::this_thread::sleep_for(1ms);
        }
        {
            std::lock_guard lock(script_->mutex);
            script_->input_sizes.push_back(nv12.size());
        }
        if (script_->outputs) {
            const bool key = key_next_;
            key_next_ = false;
            queued_.push_back({time, key});
            if (script_->asynchronous) events_.push_back({TransformEventKind::have_output, 602, 0});
        }
        if (script_->asynchronous) events_.push_back({TransformEventKind::need_input, 601, 0});
        return InputStatus::accepted;
    }
    PullStatus pull_output(const OutputVisitor& visit, std::uint32_t&) override {
        if (queued_.empty()) return PullStatus::none;
        const Queued q = queued_.front();
        queued_.pop_front();
        Bytes data;
        if (script_->length_prefixed) {
            data = {0, 0, 0, 1, 0x09, 0, 0, 0, 3, q.key ? std::uint8_t{0x65} : std::uint8_t{0x41}, 0x88, 0x99};
        } else {
            data = {0, 0, 0, 1, q.key ? std::uint8_t{0x65} : std::uint8_t{0x41}, 0x88};
        }
        visit({data, q.key, q.time});
        return PullStatus::taken;
    }
    std::uint32_t force_key_frame() override {
        key_next_ = true;
        std::lock_guard lock(script_->mutex);
        ++script_->forced_keys;
        return 0;
    }
    void set_bitrate(std::uint32_t kbps) override { record("bitrate " + std::to_string(kbps)); }
    void end_streaming() override { record("end streaming"); }
    void end_of_stream_and_drain() override {
        record("drain");
        if (script_->asynchronous) events_.push_back({TransformEventKind::drain_complete, 603, 0});
    }

private:
    struct Queued {
        std::optional<std::int64_t> time;
        bool key;
    };
    void record(std::string call) {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back(std::move(call));
    }

    std::shared_ptr<Script> script_;
    std::uint32_t width_, height_;
    std::deque<TransformEvent> events_;
    std::deque<Queued> queued_;
    bool key_next_ = false;
};

struct Packets {
    std::mutex mutex;
    std::vector<Bytes> data;
    std::vector<bool> keys;
    std::vector<std::int64_t> pts;
    std::function<void()> inside;  // runs within the callback
};

void collect(const std::uint8_t* data, std::size_t length, std::int32_t is_key, std::int64_t pts, void* user) {
    auto* packets = static_cast<Packets*>(user);
    if (packets->inside) packets->inside();
    std::lock_guard lock(packets->mutex);
    packets->data.emplace_back(data, data + length);
    packets->keys.push_back(is_key != 0);
    packets->pts.push_back(pts);
}

template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class MfEngineTest : public ::testing::Test {
protected:
    // Opens an engine over scripted transforms; `opener_fails_after` makes
    // every open after that many fail (the rebuilds).
    void open(std::uint32_t w, std::uint32_t h, int opener_fails_after = 1000) {
        fails_after_ = opener_fails_after;
        const TransformOpener opener = [this](const TransformRequest& request) -> qv::Result<OpenedTransform> {
            requests_.push_back(request);
            if (static_cast<int>(requests_.size()) > fails_after_)
                return qv::fail("设类型失败 out=0xC00D36B4 in=0x80004005");
            const std::uint32_t ew = request.width == 0 ? (config_.width & ~1u) : request.width;
            const std::uint32_t eh = request.height == 0 ? (config_.height & ~1u) : request.height;
            auto transform = std::make_unique<ScriptedTransform>(script_, ew, eh);
            bool need_input = false;
            if (script_->asynchronous) {
                auto proved = prove_asynchronous_transform(*transform);
                if (!proved) return std::unexpected(proved.error());
                need_input = *proved;
            }
            return OpenedTransform{std::move(transform), need_input};
        };
        config_.width = w;
        config_.height = h;
        ReasonBuffer reason;
        const LogLine log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(line);
        };
        OpenedEncoder opened = open_media_foundation_engine(&config_, collect, &packets_, opener, log, nullptr,
                                                            reason.data(), reason.size());
        status_ = opened.status;
        reason_ = std::string(reason.text());
        engine_.reset(static_cast<MfEncodeEngine*>(opened.encoder.release()));
    }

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

    bool logged(std::string_view text) {
        std::lock_guard lock(log_mutex_);
        for (const auto& line : log_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    EncoderConfig config_{.width = 64, .height = 48, .fps = 30, .kbps = 1000, .gop = 90};
    std::vector<TransformRequest> requests_;
    int fails_after_ = 1000;
    Packets packets_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
    std::unique_ptr<MfEncodeEngine> engine_;
    int status_ = 1;
    std::string reason_;
    std::string last_err_;
    Bytes pixels_;
};

TEST_F(MfEngineTest, OpenChecksAndRoundsTheSize) {
    open(15, 48);
    EXPECT_EQ(status_, QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(reason_, "分辨率过小");
    open(1921, 1081);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    EXPECT_EQ(engine_->snapshot().encode_width, 1920u);
    EXPECT_EQ(engine_->snapshot().encode_height, 1080u);
    EXPECT_TRUE(logged(
        "编码器就绪：脚本编码器（软件/同步）1920x1080 → 编码 1920x1080 @30fps 1000kbps 队列=1 输出样本=调用方分配"));
    engine_->close();
    open(64, 48, 0);
    EXPECT_EQ(status_, QV_KERNEL_UNSUPPORTED);
    EXPECT_EQ(reason_, "本机没有可用的 H.264 编码器 MFT");
}

TEST_F(MfEngineTest, SynchronousTransformDeliversAnnexBPacketsStartingWithAKeyFrame) {
    script_->length_prefixed = true;
    open(64, 48);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_EQ(submit(1000 + i * 100), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] { return packet_count() == i + 1; }));
    }
    engine_->close();
    ASSERT_EQ(packets_.data.size(), 3u);
    EXPECT_TRUE(packets_.keys[0]) << "the first real frame is a key frame";
    EXPECT_FALSE(packets_.keys[1]);
    EXPECT_EQ(packets_.pts[1], 1100);
    EXPECT_EQ(packets_.data[0], (Bytes{0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65, 0x88, 0x99}));
    EXPECT_TRUE(logged("关流排空：入 3 出 3"));
}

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
    script_->outputs = false;
    open(64, 48);
    EXPECT_EQ(status_, QV_KERNEL_UNSUPPORTED);

    // A transform that proved itself and then goes quiet: the watchdog.
    script_->outputs = true;
    open(64, 48);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    script_->outputs = false;
    const std::size_t delivered = packet_count();
    for (int i = 0; i < 200 && !engine_->snapshot().failed; ++i) {
        const auto before = engine_->snapshot().inputs;
        if (submit(i) != QV_KERNEL_OK) break;
        eventually([&] { return engine_->snapshot().inputs > before || engine_->snapshot().failed; }, 2s);
    }
    EXPECT_EQ(engine_->snapshot().inputs, 61u);
    EXPECT_TRUE(engine_->snapshot().failed);
    EXPECT_EQ(packet_count(), delivered);
    EXPECT_TRUE(logged("看门狗：已喂 60 帧仍无任何码流输出，判定编码器失效"));
    EXPECT_EQ(submit(1), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(last_err_, "编码器已失效，需要重建");
    EXPECT_EQ(engine_->resize(32, 32), QV_KERNEL_WRONG_STATE);
    engine_->close();
}

TEST_F(MfEngineTest, ResizeAndFrameRateRebuildTheTransform) {
    for (bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "asynchronous" : "synchronous");
        script_ = std::make_shared<Script>();
        script_->asynchronous = asynchronous;
        requests_.clear();
        // Smaller for the asynchronous transform, whose test pictures must
        // come out within the liveness test's 150 ms even in a slow build.
        const std::uint32_t w = asynchronous ? 640 : 1920, h = asynchronous ? 360 : 1080;
        open(w, h);
        ASSERT_EQ(status_, QV_KERNEL_OK);
        EXPECT_EQ(engine_->resize(w * 2 / 3, h * 2 / 3), QV_KERNEL_OK);
        auto snap = engine_->snapshot();
        EXPECT_EQ(snap.encode_width, w * 2 / 3);
        EXPECT_EQ(snap.rebuilds, 1u);
        EXPECT_TRUE(logged("（第 1 次重建）"));
        ASSERT_EQ(submit(10), QV_KERNEL_OK);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(script_->mutex);
            return !script_->input_sizes.empty() && script_->input_sizes.back() == (w * 2 / 3) * (h * 2 / 3) * 3 / 2;
        })) << "the frame is scaled down to the new encode size";
        ASSERT_TRUE(eventually([&] { return packet_count() >= 1; }));
        EXPECT_TRUE(packets_.keys.back()) << "a rebuilt transform starts with a key frame";

        EXPECT_EQ(engine_->set_fps(60), QV_KERNEL_OK);
        snap = engine_->snapshot();
        EXPECT_EQ(snap.fps, 60u);
        EXPECT_EQ(snap.gop, 180u);
        EXPECT_EQ(snap.encode_width, w * 2 / 3) << "the rate change keeps the requested size";
        EXPECT_EQ(requests_.back().fps, 60u);

        EXPECT_EQ(engine_->resize(0, 0), QV_KERNEL_OK);
        EXPECT_EQ(engine_->snapshot().encode_width, w);
        EXPECT_EQ(engine_->snapshot().rebuilds, 3u);
        EXPECT_EQ(engine_->set_fps(0), QV_KERNEL_BAD_ARGUMENT);
        EXPECT_EQ(engine_->set_fps(241), QV_KERNEL_BAD_ARGUMENT);
        EXPECT_EQ(engine_->resize(16385, 100), QV_KERNEL_BAD_ARGUMENT);
        engine_->close();
        packets_.data.clear();
        packets_.keys.clear();
        packets_.pts.clear();
    }
}

TEST_F(MfEngineTest, FailedRebuildIsReportedAndKeepsTheOldTransformAndRate) {
    open(1920, 1080, 1);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    EXPECT_EQ(engine_->resize(1280, 720), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(engine_->set_fps(60), QV_KERNEL_WRONG_STATE);
    const auto snap = engine_->snapshot();
    EXPECT_EQ(snap.encode_width, 1920u);
    EXPECT_EQ(snap.fps, 30u);
    EXPECT_EQ(snap.gop, 90u) << "the key-frame interval of the old rate stays too";
    EXPECT_FALSE(snap.failed);
    EXPECT_TRUE(
        logged("改编码尺寸 1280x720 失败（设类型失败 out=0xC00D36B4 in=0x80004005），保持原尺寸 1920x1080 继续"));
    // Nothing is retried until the next request.
    const std::size_t attempts = requests_.size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(requests_.size(), attempts);
    ASSERT_EQ(submit(1), QV_KERNEL_OK);
    ASSERT_TRUE(eventually([&] { return packet_count() == 1; }));
    engine_->close();
}

TEST_F(MfEngineTest, ControlsFromThePacketCallbackDoNotWaitOnTheEncodeThread) {
    open(1920, 1080);
    ASSERT_EQ(status_, QV_KERNEL_OK);
    std::atomic<int> inside_status{1};
    packets_.inside = [&] {
        if (inside_status == 1) inside_status = engine_->resize(960, 540) | engine_->request_keyframe();
    };
    ASSERT_EQ(submit(1), QV_KERNEL_OK);
    ASSERT_TRUE(eventually([&] { return engine_->snapshot().rebuilds == 1; }));
    EXPECT_EQ(inside_status, QV_KERNEL_OK);
    EXPECT_EQ(engine_->snapshot().encode_width, 960u);
    engine_->close();
}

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
    // When the transform comes back, nothing more reaches the caller.
    script_->block_input = false;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(packet_count(), 0u);
}

TEST(MfCandidates, VendorFirstAndEachTransformOnce) {
    auto clsid = [](std::uint8_t n) {
        std::array<std::uint8_t, 16> id{};
        id[0] = n;
        return id;
    };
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
    EXPECT_EQ(plain[2].name, "");
    EXPECT_EQ(plain[4].name, "(无名)");
}

}  // namespace
}  // namespace qv::kernel
