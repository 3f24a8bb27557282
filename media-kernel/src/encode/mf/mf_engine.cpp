/*
 * Runs a video encoding transform on a thread of its own and hands the framed packets to a
 * callback. Callers convert each BGRA picture into one shared NV12 buffer under a mutex; the
 * thread copies it out, feeds the transform and pulls what it produces. Key frame, bitrate, rate
 * and size requests are left as pending values that the thread picks up between frames, and a new
 * rate or size replaces the whole transform through the opener. The engine object and the thread
 * share ownership of the state, so a close that gives up waiting can leave it to the thread.
 * Asynchronous transforms are driven by their events, synchronous ones by feeding and pulling on
 * every pass.
 */
#include "encode/mf/mf_engine.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "base/colour.hpp"
#include "base/error_text.hpp"
#include "base/kernel_switches.hpp"
#include "base/sps.hpp"

namespace qv::kernel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t watchdog_failure = 0x80004005;  // E_FAIL
// The watchdog fires above this count, so the 61st accepted input without one delivered output
// ends the encoder.
constexpr int watchdog_inputs = 60;
// An asynchronous transform is normally fed only when it asks. If a picture waits and the last
// accepted input is older than this, one is offered unasked.
constexpr auto stall_after = 100ms;
constexpr auto liveness_window = 150ms;
// Bounds the drain of an asynchronous transform that does not report its end.
constexpr auto drain_window = 400ms;

// The switch is read once, at the first call; a later change of it has no effect in this process.
bool enc_debug_enabled() {
    static const bool on = enc_debug_requested();
    return on;
}

}  // namespace

// Fields fall into three groups: those only the encode thread touches, those guarded by the mutex,
// and atomics that either side reads without it. A new field has to join one of them. The encode
// thread holds its own reference, so the state can outlive the engine object.
struct MfEncodeEngine::State {
    EngineSettings settings;
    TransformOpener reopen;
    LogLine log_sink;

    // Encode thread only (and the constructor before it starts).
    std::unique_ptr<EncodeTransform> transform;
    NalFramer framer;
    // Reused for each output: the callback gets a pointer into it, and the next delivery
    // overwrites the bytes.
    std::vector<std::uint8_t> packet;
    // Stays true while the transform wants input but no picture is there, so the next submitted
    // one goes in without a further event.
    bool need_input = false;
    std::optional<std::vector<std::uint8_t>> prepared;  // NV12 of the next input
    // In units of 100 ns, while the submitted timestamps are in microseconds.
    std::int64_t prepared_time = 0;
    Clock::time_point last_input = Clock::now();
    std::uint32_t requested_width = 0;  // 0 = the source size
    std::uint32_t requested_height = 0;
    bool colour_read = false;  // the transform's first SPS was read

    // Guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable wake;  // the encode thread, and a close waiting for it
    bool stop = false;
    bool exited = false;
    // Holds only the newest picture, sized for the encode size: 1280x720 takes 1280 * 720 * 3 / 2
    // = 1382400 bytes. A submission before the thread took the last one overwrites it.
    std::vector<std::uint8_t> nv12;
    bool frame_pending = false;
    std::uint64_t frame_timestamp = 0;
    std::uint32_t encode_width = 0;
    std::uint32_t encode_height = 0;
    // The wanted size, not a one-shot request: it keeps its value after a successful rebuild and
    // is compared with the requested size on each pass. 0 means the source size.
    std::uint32_t pending_width = 0;
    std::uint32_t pending_height = 0;
    // 0 means no request is waiting.
    std::uint32_t pending_fps = 0;
    std::uint32_t fps = 30;
    std::uint32_t gop = 0;

    std::atomic<bool> rebuilding{false};
    std::atomic<bool> failed{false};
    std::atomic<std::uint32_t> failure{0};
    std::atomic<bool> force_key{false};
    std::atomic<std::uint32_t> pending_kbps{0};
    std::atomic<std::uint32_t> kbps{0};
    // Inputs and outputs count from the last rebuild, not from the opening of the encoder.
    std::atomic<std::uint64_t> inputs{0};
    std::atomic<std::uint64_t> outputs{0};
    std::atomic<std::uint64_t> rebuilds{0};
    // A copy for callers on other threads, which must not touch the transform itself.
    std::atomic<bool> has_codec_api{false};
    // Set when a close gave up waiting: nothing more reaches the callback.
    // A delivery holds `delivery` while it calls out, so that a close can
    // wait for one under way before it returns.
    std::atomic<bool> abandoned{false};
    std::mutex delivery;

    // The attribute counts the implicit this as argument 1, hence 2 and 3. A line beyond 511 bytes
    // is cut off.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (log_sink) log_sink(line);
    }

    // The code is stored before the flag, so a reader that sees the flag set also finds the
    // reason. The flag ends the encode loop.
    void fail(std::uint32_t hr) {
        failure = hr;
        failed = true;
    }

    // Takes the mutex itself, so it must not be called with the mutex held.
    std::uint32_t current_fps() const {
        std::lock_guard lock(mutex);
        return fps;
    }

    // A transform opened without the colour description may write its own
    // into the stream (BT.709 at HD sizes), which the viewer honours while
    // the pictures are converted as BT.601 limited range: the first SPS of
    // each transform is read, and such a declaration logged, so that a
    // wrong-colour report can be traced.
    void note_declared_colour(bool key) {
        // Done once for each transform; a rebuild clears the flag.
        if (colour_read) return;
        const auto nal = first_sps(packet.data(), packet.size());
        if (nal.empty()) {
            colour_read = key;  // a key frame without an SPS: the stream carries none
            return;
        }
        // Set before parsing, so an SPS that cannot be read is not tried again with each packet.
        colour_read = true;
        const SpsCrop sps = parse_sps_crop(nal.data(), nal.size());
        if (!sps.valid || declared_space(sps.colour) == YuvSpace{}) return;
        log("编码器在码流中声明了自己的色彩：矩阵 %u，%s，原色 %u，传递 %u（画面按 BT.601 有限范围转换）",
            static_cast<unsigned>(sps.colour.matrix), sps.colour.full_range ? "全范围" : "有限范围",
            static_cast<unsigned>(sps.colour.primaries), static_cast<unsigned>(sps.colour.transfer));
    }

    // An output the framer cannot convert is neither delivered nor counted, so it does not satisfy
    // the watchdog. The time goes from 100 ns units to microseconds, 166670 becoming 16667; an
    // output without a time gets 0.
    void deliver(const TransformOutput& output) {
        if (!framer.to_annex_b(output.data.data(), output.data.size(), packet)) return;
        note_declared_colour(output.clean_point);
        const std::int64_t pts = output.time_100ns ? *output.time_100ns / 10 : 0;
        {
            std::lock_guard lock(delivery);
            // Tested with the delivery lock held. A close sets the flag first and takes the lock
            // afterwards, so either this test sees the flag or the close waits for the call to
            // end.
            if (settings.callback != nullptr && !abandoned) {
                settings.callback(packet.data(), packet.size(), output.clean_point ? 1 : 0, pts, settings.user);
            }
        }
        ++outputs;
    }

    // Pulls up to `count` outputs, stopping at the first pull without one.
    void pull(int count) {
        // A failure, whether from this pull or noted earlier, ends the loop, so a failed transform
        // is not asked again.
        for (int i = 0; i < count && !failed; ++i) {
            std::uint32_t hr = 0;
            const PullStatus status = transform->pull_output([this](const TransformOutput& o) { deliver(o); }, hr);
            if (status == PullStatus::failed) {
                fail(hr);
                log("ProcessOutput 失败 0x%08lX", static_cast<unsigned long>(hr));
                return;
            }
            if (status == PullStatus::none) return;
        }
    }

    void prepare_input() {
        // A picture the transform refused is still here and goes first; newer ones wait in the
        // shared buffer, where the last one wins.
        if (prepared) return;
        std::lock_guard lock(mutex);
        if (!frame_pending) return;
        frame_pending = false;
        // Copied rather than moved, because the next submission writes straight into the shared
        // buffer and needs it at full size.
        prepared = nv12;
        prepared_time = static_cast<std::int64_t>(frame_timestamp) * 10;
    }

    // Called right before an input is fed, so that a forced key frame applies to the picture about
    // to go in. Without the codec API the requests stay pending and untouched.
    void apply_controls() {
        if (!transform->has_codec_api()) return;
        // Reads and clears in one step: a request arriving after it stays set for the next frame.
        if (force_key.exchange(false)) {
            const std::uint32_t hr = transform->force_key_frame();
            log("强制关键帧 0x%08lX", static_cast<unsigned long>(hr));
        }
        const std::uint32_t bitrate = pending_kbps.exchange(0);
        if (bitrate != 0) {
            kbps = bitrate;
            transform->set_bitrate(bitrate);
        }
    }

    // Needs a prepared picture. The duration is in 100 ns units: 333333 at 30 fps, 166666 at 60. A
    // rate of 0 counts as 30, which also avoids dividing by zero.
    InputStatus feed(std::uint32_t& hr) {
        const std::uint32_t rate = current_fps();
        const std::int64_t duration = 10'000'000 / (rate == 0 ? 30 : rate);
        return transform->process_input(*prepared, prepared_time, duration, hr);
    }

    // One pass for an asynchronous transform: handle the waiting events, offer at most one
    // picture, then check the watchdog.
    void pump_events() {
        for (const TransformEvent& event : transform->pending_events()) {
            if (enc_debug_enabled()) log("事件 type=%lu", static_cast<unsigned long>(event.type));
            switch (event.kind) {
            case TransformEventKind::need_input: need_input = true; break;
            case TransformEventKind::have_output: pull(8); break;
            case TransformEventKind::error:
                fail(event.status);
                log("编码器事件错误 0x%08lX", static_cast<unsigned long>(event.status));
                break;
            default: break;
            }
        }
        if (failed) return;
        {
            std::lock_guard lock(mutex);
            // Covers a transform that has gone quiet without asking. If it still takes nothing,
            // the refusal below clears the flag again.
            if (!need_input && frame_pending && Clock::now() - last_input > stall_after) need_input = true;
        }
        if (need_input) {
            prepare_input();
            if (prepared) {
                apply_controls();
                std::uint32_t hr = 0;
                const InputStatus status = feed(hr);
                if (status == InputStatus::not_accepting) {
                    // The picture stays prepared and is offered again once input is next wanted.
                    need_input = false;
                } else if (status == InputStatus::failed) {
                    fail(hr);
                    prepared.reset();
                    log("ProcessInput 失败 0x%08lX", static_cast<unsigned long>(hr));
                } else {
                    prepared.reset();
                    need_input = false;
                    last_input = Clock::now();
                    ++inputs;
                }
            }
        }
        if (!failed && inputs > watchdog_inputs && outputs == 0) {
            fail(watchdog_failure);
            log("看门狗：已喂 60 帧仍无任何码流输出，判定编码器失效");
        }
    }

    // One pass for a synchronous transform, which sends no events: a waiting picture is offered at
    // once and outputs are pulled each time.
    void encode_synchronously() {
        prepare_input();
        if (prepared) {
            apply_controls();
            std::uint32_t hr = 0;
            InputStatus status = feed(hr);
            if (status == InputStatus::not_accepting) {
                // A transform holding finished output may refuse input until that is taken, so it
                // is emptied and the same picture offered once more.
                pull(8);
                if (!failed) status = feed(hr);
            }
            prepared.reset();
            if (status == InputStatus::accepted) {
                ++inputs;
                last_input = Clock::now();
            } else if (status == InputStatus::failed) {
                fail(hr);
                log("ProcessInput 失败 0x%08lX", static_cast<unsigned long>(hr));
                return;
            }
            // A second "not accepting" drops the frame.
        }
        // Pulled even when no new picture came, so that output the transform held back still gets
        // out.
        pull(8);
    }

    // Returns false when the rebuild failed and the old transform goes on.
    bool rebuild(std::uint32_t want_width, std::uint32_t want_height, std::uint32_t new_fps, std::uint32_t new_gop) {
        const std::uint32_t old_width = requested_width, old_height = requested_height;
        std::uint32_t old_fps, old_gop;
        {
            std::lock_guard lock(mutex);
            old_fps = fps;
            old_gop = gop;
        }
        const std::uint32_t pending = pending_kbps.load();
        // A bitrate not yet applied wins over the running one: with 4000 running and 6000 pending,
        // the new transform is opened at 6000. The pending value is only read here, so a failed
        // rebuild does not lose it.
        const std::uint32_t bitrate = pending != 0 ? pending : kbps.load();
        {
            std::lock_guard lock(mutex);
            rebuilding = true;
        }
        // This picture has the old encode size and cannot go into the new transform. It is dropped
        // before the outcome is known, so a failed rebuild loses it too.
        prepared.reset();
        need_input = false;

        TransformRequest request{want_width, want_height, new_fps, bitrate, new_gop};
        // The old transform stays alive while the new one is opened, which is what lets encoding
        // go on after a failure.
        auto opened =
            reopen ? reopen(request) : qv::Result<OpenedTransform>(std::unexpected(qv::Error("没有可用的编码器")));
        if (!opened || !opened->transform) {
            const std::string reason = opened ? std::string("没有可用的编码器") : opened.error().display();
            {
                // The request is dropped until the next one; a request that
                // came in meanwhile replaced it and stays for the next round.
                std::lock_guard lock(mutex);
                // Putting the old size back stops the loop from retrying at once. If 1280x720
                // fails while the source size (0x0) is in use, pending returns to 0x0 and no
                // longer differs from the requested size.
                if (pending_width == want_width && pending_height == want_height) {
                    pending_width = old_width;
                    pending_height = old_height;
                }
                if (pending_fps == new_fps) pending_fps = 0;
                fps = old_fps;
                gop = old_gop;
            }
            requested_width = old_width;
            requested_height = old_height;
            failed = false;
            failure = 0;
            end_rebuild();
            log("改编码尺寸 %ux%u 失败（%s），保持原尺寸 %ux%u 继续", want_width, want_height, reason.c_str(),
                transform->encode_width(), transform->encode_height());
            return false;
        }
        // The old transform has to finish streaming before the assignment below destroys it.
        transform->end_streaming();
        transform = std::move(opened->transform);
        // The liveness check starts an asynchronous transform itself, so only a synchronous one is
        // started here.
        if (!transform->asynchronous()) transform->start_streaming();
        // The transform's demand for input may have been consumed while it was being opened;
        // without this value it would be lost.
        need_input = opened->need_input;
        // A fresh framer carries nothing over from the old stream.
        framer = NalFramer{};
        colour_read = false;
        has_codec_api = transform->has_codec_api();
        requested_width = want_width;
        requested_height = want_height;
        {
            // Size and buffer change together under the mutex, since a submission converts by the
            // one into the other. A waiting picture still has the old size and is discarded.
            std::lock_guard lock(mutex);
            encode_width = transform->encode_width();
            encode_height = transform->encode_height();
            nv12.assign(static_cast<std::size_t>(encode_width) * encode_height * 3 / 2, 0);
            frame_pending = false;
            fps = new_fps;
            gop = new_gop;
        }
        // The watchdog judges the new transform on its own inputs and outputs.
        inputs = 0;
        outputs = 0;
        // The new stream cannot refer to pictures of the old one, so it has to begin with a key
        // frame.
        force_key = true;
        // Leaves the bitrate to be set through the codec API with the first frame as well, unless
        // a request is already waiting there.
        if (pending_kbps.load() == 0) pending_kbps = bitrate;
        kbps = bitrate;
        last_input = Clock::now();
        end_rebuild();
        ++rebuilds;
        log("编码尺寸已切换：%ux%u → 编码 %ux%u @%ufps @%ukbps（第 %llu 次重建）",
            want_width == 0 ? settings.source_width : want_width,
            want_height == 0 ? settings.source_height : want_height, transform->encode_width(),
            transform->encode_height(), new_fps, bitrate, static_cast<unsigned long long>(rebuilds.load()));
        return true;
    }

    // A close waiting for the thread gives a rebuild its own time.
    void end_rebuild() {
        {
            std::lock_guard lock(mutex);
            rebuilding = false;
        }
        wake.notify_all();
    }

    // Applies a pending frame rate or size; true when it did something.
    bool apply_pending_changes() {
        std::uint32_t want_fps, want_width, want_height, current_fps_value;
        {
            std::lock_guard lock(mutex);
            // Once a close has asked for the end, no further rebuild is begun.
            if (stop) return false;
            want_fps = pending_fps;
            want_width = pending_width;
            want_height = pending_height;
            current_fps_value = fps;
        }
        const bool fps_change = want_fps != 0 && want_fps != current_fps_value;
        const bool size_change = want_width != requested_width || want_height != requested_height;
        bool ok = true;
        if (fps_change) {
            // A rate change also carries the wanted size, so both need only one rebuild. The key
            // frame interval becomes three seconds of frames: 60 fps gives 180.
            ok = rebuild(want_width, want_height, want_fps, want_fps * 3);
        } else if (size_change) {
            std::uint32_t keep_fps, keep_gop;
            {
                std::lock_guard lock(mutex);
                keep_fps = fps;
                keep_gop = gop;
            }
            ok = rebuild(want_width, want_height, keep_fps, keep_gop);
        }
        {
            // Done with unless a newer request replaced it during the rebuild.
            std::lock_guard lock(mutex);
            // Asking for 30 while 30 is running makes no change and is cleared here. If 60 was
            // being applied and 30 came in meanwhile, pending is 30, not 60, and stays for the
            // next pass.
            if (pending_fps == want_fps && (!fps_change || ok)) pending_fps = 0;
        }
        // True even when the rebuild failed: something was attempted, and the loop skips encoding
        // for this pass.
        return fps_change || size_change;
    }

    // Gets out what the transform still holds after the last input. It also runs after a failure,
    // but then the loops end at once and nothing more is delivered.
    void drain() {
        transform->end_of_stream_and_drain();
        if (transform->asynchronous()) {
            const auto until = Clock::now() + drain_window;
            bool complete = false;
            while (!complete && !failed && Clock::now() < until) {
                for (const TransformEvent& event : transform->pending_events()) {
                    if (event.kind == TransformEventKind::have_output) pull(8);
                    if (event.kind == TransformEventKind::drain_complete) complete = true;
                }
                // Outputs are pulled each round as well, not only on their event.
                pull(8);
                std::this_thread::sleep_for(1ms);
            }
        } else {
            // The limit of 128 keeps a transform that never runs dry from holding the thread; the
            // first pull without an output ends it sooner.
            for (int i = 0; i < 128 && !failed; ++i) {
                const std::uint64_t before = outputs;
                std::uint32_t hr = 0;
                const PullStatus status = transform->pull_output([this](const TransformOutput& o) { deliver(o); }, hr);
                if (status != PullStatus::taken) break;
                (void)before;
            }
        }
        log("关流排空：入 %llu 出 %llu", static_cast<unsigned long long>(inputs.load()),
            static_cast<unsigned long long>(outputs.load()));
    }

    void run() {
        // Declared first so that it is destroyed last, after the transform has been released in
        // the abandoned case.
        const std::shared_ptr<void> scope = settings.thread_scope ? settings.thread_scope() : nullptr;
        run_until_stopped();
        bool left_alone;
        {
            // Both flags are settled under the mutex that the close uses. Either the close sees
            // the exit and joins, or this thread sees that it was abandoned and cleans up; exactly
            // one of them releases the transform.
            std::lock_guard lock(mutex);
            exited = true;
            left_alone = abandoned;
        }
        wake.notify_all();
        if (!left_alone) return;  // the close releases the transform
        // Nobody waits for this thread any more: it releases (and so shuts
        // down) its transform itself, inside its own COM scope, and only then
        // tells the kernel that Media Foundation is no longer in use here.
        transform.reset();
        if (settings.abandoned_threads) settings.abandoned_threads->leave();
    }

    // Ends on a stop or a failure, and both ways lead through the drain. After that, submissions
    // are refused because the thread has exited.
    void run_until_stopped() {
        while (!failed) {
            if (!apply_pending_changes()) {
                if (transform->asynchronous()) {
                    pump_events();
                } else {
                    encode_synchronously();
                }
            }
            std::unique_lock lock(mutex);
            // Tested before waiting too: a notification sent while the thread was encoding wakes
            // nobody and would otherwise go unnoticed until the wait ends.
            if (stop) break;
            // Timed, because the transform's events do not signal this condition; they are polled
            // about once a millisecond.
            wake.wait_for(lock, 1ms);
            if (stop) break;
        }
        drain();
        prepared.reset();
    }
};

// Chroma stays at 128, which is grey. Luma is a one-pixel checkerboard that darkens with i: 121
// and 127 for 0, 113 and 119 for 1, down to 97 and 103 for 3, then it repeats. Successive frames
// therefore differ.
std::vector<std::uint8_t> make_test_frame(std::uint32_t width, std::uint32_t height, int i) {
    std::vector<std::uint8_t> nv12(static_cast<std::size_t>(width) * height * 3 / 2, 128);
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            nv12[static_cast<std::size_t>(r) * width + c] =
                static_cast<std::uint8_t>(121 + 6 * ((r ^ c) & 1u) - 8 * (i & 3));
        }
    }
    return nv12;
}

// Starts the transform and requires at least one output from at most two test frames within the
// window. It is left streaming. The result is not a verdict but whether a request for input was
// consumed while settling, which the caller has to pass on; a transform that fails the check
// returns an error.
qv::Result<bool> prove_asynchronous_transform(EncodeTransform& transform) {
    transform.start_streaming();
    const auto start = Clock::now();
    bool want_input = false;
    int sent = 0;
    int pulled = 0;
    const OutputVisitor drop = [](const TransformOutput&) {};
    // The time is checked between rounds, so a call that blocks is not cut short by it.
    while (Clock::now() - start < liveness_window && pulled == 0) {
        for (const TransformEvent& event : transform.pending_events()) {
            if (event.kind == TransformEventKind::need_input) want_input = true;
            if (event.kind == TransformEventKind::have_output) {
                for (int i = 0; i < 4; ++i) {
                    std::uint32_t hr = 0;
                    if (transform.pull_output(drop, hr) != PullStatus::taken) break;
                    ++pulled;
                }
            }
        }
        if (want_input && sent < 2) {
            const auto frame = make_test_frame(transform.encode_width(), transform.encode_height(), sent);
            std::uint32_t hr = 0;
            // Test frames carry no time and a duration of 0; their outputs are discarded.
            const InputStatus status = transform.process_input(frame, std::nullopt, 0, hr);
            if (status == InputStatus::failed) {
                char reason[64];
                std::snprintf(reason, sizeof reason, "验活 ProcessInput 0x%08lX", static_cast<unsigned long>(hr));
                return qv::fail(reason);
            }
            ++sent;
            want_input = false;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (pulled == 0) return qv::fail("验活 150ms 内没有码流输出");
    // Settle: take what the test frames still produce, and note whether the
    // transform now wants input.
    bool need_input = false;
    int quiet_rounds = 0;
    // Ends after ten rounds in a row without an event, or after 40 in all. With 1 ms of sleep
    // each, settling takes at least about 10 ms.
    for (int round = 0; round < 40 && quiet_rounds < 10; ++round) {
        bool any = false;
        for (const TransformEvent& event : transform.pending_events()) {
            if (event.kind == TransformEventKind::have_output) {
                any = true;
                for (int i = 0; i < 4; ++i) {
                    std::uint32_t hr = 0;
                    if (transform.pull_output(drop, hr) != PullStatus::taken) break;
                }
            }
            if (event.kind == TransformEventKind::need_input) {
                any = true;
                need_input = true;
            }
        }
        quiet_rounds = any ? 0 : quiet_rounds + 1;
        std::this_thread::sleep_for(1ms);
    }
    return need_input;
}

// The thread reads these fields without the mutex, so everything has to be in place before it is
// started in the last statement.
MfEncodeEngine::MfEncodeEngine(EngineSettings settings, OpenedTransform first, TransformOpener reopen, LogLine log)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.settings = std::move(settings);
    s.reopen = std::move(reopen);
    s.log_sink = std::move(log);
    s.transform = std::move(first.transform);
    // Carries over a request for input already consumed during opening, so that the first picture
    // is not held back.
    s.need_input = first.need_input;
    s.fps = s.settings.fps;
    s.gop = s.settings.gop;
    s.kbps = s.settings.kbps;
    s.encode_width = s.transform->encode_width();
    s.encode_height = s.transform->encode_height();
    s.nv12.assign(static_cast<std::size_t>(s.encode_width) * s.encode_height * 3 / 2, 0);
    s.has_codec_api = s.transform->has_codec_api();
    // The test frames of the liveness check are never sent; the first real
    // frame starts the stream with a key frame.
    s.force_key = true;
    if (!s.transform->asynchronous()) s.transform->start_streaming();
    s.last_input = Clock::now();
    // The lambda captures the shared state, not this, so the thread can go on after the engine
    // object is gone.
    thread_ = std::thread([state = state_] { state->run(); });
}

// Checks the arguments, fills in defaults, opens a transform and starts the engine on it. The
// encoder is set only together with the OK status; the failures handled here leave a status and a
// text.
OpenedEncoder open_media_foundation_engine(const EncoderConfig* config, PacketCallback callback, void* user,
                                           const TransformOpener& opener, const LogLine& log, EngineSettings platform,
                                           char* err, std::size_t errlen) {
    OpenedEncoder result;
    if (config == nullptr || callback == nullptr) {
        copy_error_text(err, errlen, "参数为空");
        result.status = QV_KERNEL_BAD_ARGUMENT;
        return result;
    }
    EngineSettings settings = std::move(platform);
    // Rounded down to even, since NV12 shares one chroma sample pair among 2x2 pixels: 1367
    // becomes 1366.
    settings.source_width = config->width & ~1u;
    settings.source_height = config->height & ~1u;
    settings.fps = config->fps == 0 ? 30 : config->fps;
    settings.kbps = config->kbps == 0 ? mf_default_kbps : config->kbps;
    settings.gop = config->gop;
    settings.callback = callback;
    settings.user = user;
    // Tested after rounding, so 17 passes as 16 while 15 becomes 14 and is refused.
    if (settings.source_width < 16 || settings.source_height < 16) {
        copy_error_text(err, errlen, "分辨率过小");
        result.status = QV_KERNEL_BAD_ARGUMENT;
        return result;
    }
    // The two zeros ask for the source size.
    auto opened = opener({0, 0, settings.fps, settings.kbps, settings.gop});
    // The opener's own reason is not passed on; the caller gets this fixed text.
    if (!opened || !opened->transform) {
        copy_error_text(err, errlen, "本机没有可用的 H.264 编码器 MFT");
        result.status = QV_KERNEL_UNSUPPORTED;
        return result;
    }
    // Read only before the transform is moved into the engine below.
    const EncodeTransform& t = *opened->transform;
    char line[512];
    std::snprintf(line, sizeof line, "编码器就绪：%s（%s%s）%ux%u → 编码 %ux%u @%ufps %ukbps 队列=1 输出样本=%s",
                  t.name().c_str(), t.hardware() ? "硬件" : "软件", t.asynchronous() ? "/异步" : "/同步",
                  settings.source_width, settings.source_height, t.encode_width(), t.encode_height(), settings.fps,
                  settings.kbps, t.provides_samples() ? "MFT自带" : "调用方分配");
    if (log) log(line);
    try {
        result.encoder = std::make_unique<MfEncodeEngine>(std::move(settings), std::move(*opened), opener, log);
    } catch (const std::system_error&) {
        copy_error_text(err, errlen, "编码线程启动失败");
        result.status = QV_KERNEL_CREATE_FAILED;
        return result;
    }
    result.status = QV_KERNEL_OK;
    return result;
}

// Destroying a std::thread that is still joinable would terminate the process; close leaves it
// joined or detached.
MfEncodeEngine::~MfEncodeEngine() { close(); }

// Converts on the caller's thread and returns before anything is encoded, so OK means the picture
// was stored, not sent. The picture is not needed after the return.
int MfEncodeEngine::submit(const SubmittedFrame& frame, char* err, std::size_t errlen) {
    State& s = *state_;
    if (frame.bgra == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    if (s.failed) {
        copy_error_text(err, errlen, "编码器已失效，需要重建");
        return QV_KERNEL_WRONG_STATE;
    }
    // Temporary, unlike a failure, and returned without an error text: the next submission after
    // the rebuild can succeed.
    if (s.rebuilding) return QV_KERNEL_WRONG_STATE;
    // Set before the picture is marked as waiting, so the thread finds the request when it takes
    // this picture.
    if (frame.force_key != 0) s.force_key = true;
    {
        std::lock_guard lock(s.mutex);
        // The thread has ended and would never take the picture.
        if (s.exited) {
            copy_error_text(err, errlen, "编码器已失效，需要重建");
            return QV_KERNEL_WRONG_STATE;
        }
        const BgraView view{frame.bgra, s.settings.source_width, s.settings.source_height,
                            static_cast<std::uint32_t>(frame.stride)};
        // Smaller in either direction means scaling: a 1920x1080 source encoded at 1280x720 is
        // scaled, while an encode size of 1920x1088 takes the plain conversion.
        if (s.encode_width < s.settings.source_width || s.encode_height < s.settings.source_height) {
            bgra_to_nv12_scaled(view, s.nv12.data(), s.encode_width, s.encode_height);
        } else {
            bgra_to_nv12(view, s.nv12.data(), s.encode_width, s.encode_height);
        }
        s.frame_pending = true;
        s.frame_timestamp = frame.timestamp_us;
    }
    s.wake.notify_all();
    return QV_KERNEL_OK;
}

int MfEncodeEngine::request_keyframe() {
    // Without the codec API the encode thread would never take the request.
    if (!state_->has_codec_api) return QV_KERNEL_UNSUPPORTED;
    state_->force_key = true;
    state_->wake.notify_all();
    return QV_KERNEL_OK;
}

// Takes effect with the next picture fed. Of several calls before that, the last one counts.
int MfEncodeEngine::set_bitrate(std::uint32_t kbps) {
    if (kbps == 0) return QV_KERNEL_BAD_ARGUMENT;
    state_->pending_kbps = kbps;
    state_->wake.notify_all();
    return QV_KERNEL_OK;
}

// Accepts 1 to 240. The encode thread applies it by opening a new transform, so OK means only that
// the request was noted.
int MfEncodeEngine::set_fps(std::int32_t fps) {
    State& s = *state_;
    if (fps < 1 || fps > 240) return QV_KERNEL_BAD_ARGUMENT;
    if (s.failed) return QV_KERNEL_WRONG_STATE;
    {
        std::lock_guard lock(s.mutex);
        s.pending_fps = static_cast<std::uint32_t>(fps);
    }
    s.wake.notify_all();
    return QV_KERNEL_OK;
}

int MfEncodeEngine::resize(std::uint32_t width, std::uint32_t height) {
    State& s = *state_;
    if (s.failed) return QV_KERNEL_WRONG_STATE;
    // One zero is enough to ask for the source size; the other value is dropped.
    if (width == 0 || height == 0) width = height = 0;
    if (width > 16384 || height > 16384) return QV_KERNEL_BAD_ARGUMENT;
    {
        std::lock_guard lock(s.mutex);
        // Logged under the mutex because it reads guarded fields. The log sink must therefore not
        // call back into a method that takes this mutex.
        s.log("收到改尺寸请求 %ux%u（当前 want %ux%u / 编码 %ux%u）", width, height, s.pending_width, s.pending_height,
              s.encode_width, s.encode_height);
        s.pending_width = width;
        s.pending_height = height;
    }
    s.wake.notify_all();
    return QV_KERNEL_OK;
}

void MfEncodeEngine::close() {
    // A second call finds the thread already joined or detached and does nothing.
    if (!thread_.joinable()) return;
    State& s = *state_;
    const EngineSettings& limits = s.settings;
    bool exited;
    {
        std::unique_lock lock(s.mutex);
        s.stop = true;
        s.wake.notify_all();
        // A rebuild under way (it may try several candidates, each with its
        // liveness test) has its own time; the close's bound counts from its end.
        const auto started = Clock::now();
        auto give_up_at = started + limits.close_bound;
        while (!s.exited) {
            const auto now = Clock::now();
            if (s.rebuilding && now < started + limits.rebuild_bound) {
                // The deadline moves along while a rebuild runs, but only up to the rebuild bound.
                // With bounds of 500 ms and 3000 ms, a rebuild ending after 2000 ms leaves until
                // about 2500 ms, and one that never ends is given up at about 3500 ms.
                give_up_at = std::max(give_up_at, now + limits.close_bound);
            } else if (now >= give_up_at) {
                break;
            }
            s.wake.wait_for(lock, 5ms);  // the thread's end wakes it at once
        }
        exited = s.exited;
        if (!exited) {
            // Set and counted with the mutex held, before the thread can look at the flag, so its
            // leave cannot come ahead of this enter.
            s.abandoned = true;
            if (limits.abandoned_threads) limits.abandoned_threads->enter();
        }
    }
    if (exited) {
        // Brief, since the thread marks its exit as almost its last act. After the join nobody
        // else uses the transform and it can be released here.
        thread_.join();
        s.transform.reset();
        return;
    }
    // The transform is stuck inside a call: waiting could take for ever, and
    // releasing it under the thread would crash. Leave both to the thread,
    // which still holds the state and releases the transform when it comes
    // back. A delivery under way ends before close returns; none follows.
    { std::lock_guard wait_for_delivery(s.delivery); }
    s.log("警告：编码线程 %lldms 未退出，放弃等待，编码器对象留给该线程（有意不释放）",
          static_cast<long long>(limits.close_bound.count()));
    // The engine object is about to go, and a joinable thread must not go with it; the state lives
    // on through the thread's own reference.
    thread_.detach();
}

// Sizes, rate and key frame interval are consistent with one another. The counters and flags are
// read one by one while the thread runs, so they may belong to slightly different moments.
MfEncodeEngine::Snapshot MfEncodeEngine::snapshot() const {
    const State& s = *state_;
    std::lock_guard lock(s.mutex);
    return {s.encode_width,   s.encode_height,   s.fps,           s.gop,           s.kbps.load(), s.inputs.load(),
            s.outputs.load(), s.rebuilds.load(), s.failed.load(), s.failure.load()};
}

}  // namespace qv::kernel
