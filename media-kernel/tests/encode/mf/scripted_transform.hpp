/*
 * Turns each input into a queued record of time and key flag, which a later pull expands into a
 * tiny fixed H.264 packet for the visitor. In asynchronous mode the same calls also append events,
 * which the caller collects in batches to learn when to feed and when to pull. The script is held
 * by shared pointer, so a test can steer the transform while it runs and read the counts after it
 * is gone. The event and output queues have no lock, so calls that touch them must not overlap.
 */
#pragma once
// A scripted H.264 encoder transform for the engine's and the opener's
// tests: one output per input (Annex-B or length-prefixed), asynchronous
// events when asked, an input that can be held, and counts of the
// transforms made and released (a released transform is shut down).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encode/mf/mf_engine.hpp"

namespace qv::kernel {

using Bytes = std::vector<std::uint8_t>;

// What every scripted transform shares with its test.
struct Script {
    // The plain settings down to the SPS are read without the mutex, so set them before another
    // thread uses the transform.
    bool asynchronous = false;
    bool outputs = true;           // one output per input
    bool length_prefixed = false;  // outputs framed by 4-byte lengths (first unit of 1 byte)
    Bytes sps;                     // an SPS NAL unit ahead of each key frame's output
    // While this is true, an input call stays inside its wait loop. The flag below reports that a
    // call got there; the transform never sets it back to false.
    std::atomic<bool> block_input{false};
    std::atomic<bool> blocked{false};
    // Guards the input sizes, the call log and the forced-key count, which a test may read while
    // another thread encodes.
    std::mutex mutex;
    std::vector<std::size_t> input_sizes;
    std::vector<std::string> calls;
    int forced_keys = 0;
    std::atomic<int> made{0};
    std::atomic<int> released{0};  // a released transform is shut down
};

class ScriptedTransform : public EncodeTransform {
public:
    ScriptedTransform(std::shared_ptr<Script> script, std::uint32_t w, std::uint32_t h)
        : script_(std::move(script)), width_(w), height_(h) {
        ++script_->made;
    }
    ~ScriptedTransform() override { ++script_->released; }

    bool asynchronous() const override { return script_->asynchronous; }
    bool has_codec_api() const override { return true; }
    bool hardware() const override { return script_->asynchronous; }
    bool provides_samples() const override { return false; }
    std::string name() const override { return "脚本编码器"; }
    std::uint32_t encode_width() const override { return width_; }
    std::uint32_t encode_height() const override { return height_; }

    void start_streaming() override {
        record("start");
        // The first request for input has to come from here, because later ones are posted only by
        // an input call.
        if (script_->asynchronous) events_.push_back({TransformEventKind::need_input, 601, 0});
    }
    // Copies the events out and clears the queue, so each event is delivered once, in the order it
    // was posted.
    std::vector<TransformEvent> pending_events() override {
        std::vector<TransformEvent> out(events_.begin(), events_.end());
        events_.clear();
        return out;
    }
    InputStatus process_input(std::span<const std::uint8_t> nv12, std::optional<std::int64_t> time, std::int64_t,
                              std::uint32_t&) override {
        // Waits before taking the mutex, so a test can still inspect the script while an input is
        // held.
        while (script_->block_input) {
            script_->blocked = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard lock(script_->mutex);
            script_->input_sizes.push_back(nv12.size());
        }
        if (script_->outputs) {
            // The key request is used up by one input. It starts false, so even the first output
            // is a key frame only if one was forced. With outputs off, the request stays pending.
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
            // Two units, of 1 and 3 bytes. The first length, 00 00 00 01, is also a valid start
            // code, which makes the framing ambiguous on purpose.
            data = {0, 0, 0, 1, 0x09, 0, 0, 0, 3, q.key ? std::uint8_t{0x65} : std::uint8_t{0x41}, 0x88, 0x99};
        } else {
            data = {0, 0, 0, 1, q.key ? std::uint8_t{0x65} : std::uint8_t{0x41}, 0x88};
        }
        if (q.key && !script_->sps.empty()) {
            Bytes unit{0, 0, 0, 1};
            unit.insert(unit.end(), script_->sps.begin(), script_->sps.end());
            data.insert(data.begin(), unit.begin(), unit.end());
        }
        visit({data, q.key, q.time});
        return PullStatus::taken;
    }
    std::uint32_t force_key_frame() override {
        // Two requests before the next input still give one key frame, though both are counted.
        key_next_ = true;
        std::lock_guard lock(script_->mutex);
        ++script_->forced_keys;
        return 0;
    }
    void set_bitrate(std::uint32_t kbps) override { record("bitrate " + std::to_string(kbps)); }
    void end_streaming() override { record("end streaming"); }
    void end_of_stream_and_drain() override {
        record("drain");
        // Posted at once, behind any have-output events still waiting. Queued outputs can still be
        // pulled afterwards.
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

}  // namespace qv::kernel
