#pragma once
// What every decoder of the kernel shares on its way in: the one-deep
// hand-over from the session's task to the decoder's own thread (a newer
// access unit replaces one not taken yet, so decoding never falls behind the
// network), the stream's SPS as it goes by (each picture's crop and colours),
// and the counters decoder_get_stats reports.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/colour.hpp"
#include "decode/decode_geometry.hpp"
#include "decode/decoder_slot.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

// A decoder whose failures in a row exceed this is dead: it refuses further
// access units, and the viewer opens a new one and asks for a key frame.
inline constexpr int dead_after_failures = 3;

class DecoderFeed {
public:
    struct Unit {
        std::vector<std::uint8_t> bytes;
        std::uint64_t timestamp_us = 0;
        std::int64_t submitted_us = 0;  // when the session handed it over
    };

    // The session's side: reads a key unit's SPS, stores the unit in place of
    // one still pending and wakes the decoder's thread.
    void put(const std::uint8_t* data, std::size_t length, bool is_key, std::uint64_t timestamp_us);
    // The decoder's thread: waits for the next unit and moves it into `unit`
    // (whose buffer is reused); false once stopped with nothing left.
    bool take(Unit& unit);
    // Sets the stop flag, wakes the thread and gives it up to a second to take
    // a pending unit; the decoder joins its thread after.
    void stop();

    // What to show of a picture the decoder gives at `coded_width` x
    // `coded_height`: the crop announced for that size, else `fallback`, cut
    // to the picture; and the colours its stream declares.
    struct Look {
        PixelArea area;
        YuvSpace space;
    };
    Look look(std::uint32_t coded_width, std::uint32_t coded_height, const PixelArea& fallback) const;

    void count_out();
    void count_stream_change();
    // in, out, replaced, stream changes.
    void stats(std::uint64_t out[4]) const;
    // The closing counter line, with the last conversion's time and the
    // pictures dropped for short buffers.
    void log_closing(std::int64_t last_conversion_us, std::uint64_t short_buffers) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    Unit pending_;
    bool present_ = false;
    SpsTracker sps_;
    std::uint64_t in_ = 0;
    std::uint64_t out_ = 0;
    std::uint64_t replaced_ = 0;
    std::uint64_t stream_changes_ = 0;
};

// A decoder of the kernel's slot fed through a DecoderFeed on a thread of
// its own, which the decoder starts into `thread_`.
class FedDecoder : public KernelDecoder {
public:
    int decode(const std::uint8_t* data, std::size_t length, bool is_key, std::uint64_t timestamp_us) final {
        if (dead()) return QV_KERNEL_CREATE_FAILED;
        feed_.put(data, length, is_key, timestamp_us);
        return QV_KERNEL_OK;
    }
    void stats(std::uint64_t out[4]) final { feed_.stats(out); }

protected:
    virtual bool dead() const = 0;
    // Lets the thread take what is pending, then joins it.
    void stop_thread() {
        feed_.stop();
        if (thread_.joinable()) thread_.join();
    }

    DecoderFeed feed_;
    std::thread thread_;
};

}  // namespace qv::kernel
