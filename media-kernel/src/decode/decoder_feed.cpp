/*
 * Hands compressed pictures from a producer to the decoding side through a single slot guarded by
 * one mutex. put overwrites a unit that has not been taken yet, take waits for one, and stop gives
 * a last waiting unit time to drain. The same lock guards the SPS tracker, which put feeds and
 * look reads to find a decoded picture's crop and colours, and the counters that stats copies out.
 */
#include "decode/decoder_feed.hpp"

#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "base/kernel_log.hpp"
#include "base/sps.hpp"

namespace qv::kernel {

void DecoderFeed::put(const std::uint8_t* data, std::size_t length, bool is_key, std::uint64_t timestamp_us) {
    {
        std::lock_guard lock(mutex_);
        // Every key frame's SPS is read: each coded size keeps its own crop
        // and colour description, so the pictures of an old size still inside
        // the decoder after a size change keep theirs.
        if (sps_.observe(data, length, is_key)) {
            const SpsCrop& c = sps_.crop();
            dec_log("SPS 裁剪：可见 %ux%u @(%u,%u)", c.width, c.height, c.x, c.y);
            const YuvSpace space = declared_space(c.colour);
            dec_log("SPS 色彩：%s %s（矩阵 %u，范围%s）", space.bt709 ? "BT.709" : "BT.601",
                    space.full_range ? "全范围" : "有限范围", c.colour.matrix, c.colour.signal_type ? "已声明" : "未声明");
        }
        // The waiting unit was never taken and is lost to the new one; in_ counts both, so in_ can
        // run ahead of out_.
        if (present_) ++replaced_;
        pending_.bytes.assign(data, data + length);
        pending_.timestamp_us = timestamp_us;
        pending_.submitted_us = now_us();
        present_ = true;
        ++in_;
    }
    wake_.notify_all();
}

bool DecoderFeed::take(Unit& unit) {
    std::unique_lock lock(mutex_);
    while (!present_ && !stop_) wake_.wait_for(lock, std::chrono::milliseconds(2));
    // After stop a waiting unit is still handed out; false comes only once the slot is empty, so a
    // taker's loop can end on it.
    if (!present_) return false;  // stopped with nothing left
    // Swapping avoids a copy, and clear keeps the capacity, so the two buffers are used in turn.
    unit.bytes.swap(pending_.bytes);
    pending_.bytes.clear();
    unit.timestamp_us = pending_.timestamp_us;
    unit.submitted_us = pending_.submitted_us;
    present_ = false;
    return true;
}

void DecoderFeed::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Waits at most 100 times 10 ms, about a second, for the taker to empty the slot, and lets go
    // of the lock between looks so that take can get in.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (!present_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

DecoderFeed::Look DecoderFeed::look(std::uint32_t coded_width, std::uint32_t coded_height,
                                    const PixelArea& fallback) const {
    PixelArea preferred = fallback;
    YuvSpace space;
    {
        std::lock_guard lock(mutex_);
        // Only a crop announced for this picture's coded size applies.
        if (const SpsCrop* c = sps_.crop_for(coded_width, coded_height)) {
            preferred = {c->x, c->y, c->width, c->height};
            space = declared_space(c->colour);
        } else if (sps_.known()) {
            // With no fitting crop the colours of the latest SPS still apply, while the rectangle
            // stays the fallback.
            space = declared_space(sps_.crop().colour);
        }
    }
    return {visible_area(preferred, coded_width, coded_height), space};
}

void DecoderFeed::count_out() {
    std::lock_guard lock(mutex_);
    ++out_;
}

void DecoderFeed::count_stream_change() {
    std::lock_guard lock(mutex_);
    ++stream_changes_;
}

void DecoderFeed::stats(std::uint64_t out[4]) const {
    std::lock_guard lock(mutex_);
    out[0] = in_;
    out[1] = out_;
    out[2] = replaced_;
    out[3] = stream_changes_;
}

void DecoderFeed::log_closing(std::int64_t last_conversion_us, std::uint64_t short_buffers) const {
    std::uint64_t counters[4];
    stats(counters);
    dec_log("解码器关闭：入 %llu / 出 %llu / 顶掉 %llu / STREAM_CHANGE %llu / 末帧转换 %lldus / 缓冲不足 %llu",
            static_cast<unsigned long long>(counters[0]), static_cast<unsigned long long>(counters[1]),
            static_cast<unsigned long long>(counters[2]), static_cast<unsigned long long>(counters[3]),
            static_cast<long long>(last_conversion_us), static_cast<unsigned long long>(short_buffers));
}

}  // namespace qv::kernel
