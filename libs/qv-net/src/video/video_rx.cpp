#include "qv/net/video_rx.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qv/net/video_clock.hpp"
#include "qv/proto/frame.hpp"

namespace qv::net {
namespace {

constexpr std::size_t kTimestamp = 8;

// Rebuilds the one missing fragment `missing` from the first parity group
// that covers it and whose other fragments all have the parity's length.
bool repair(FrameInProgress& frame, std::uint16_t missing) {
    const std::size_t count = *frame.count;
    for (const auto& [group, parity] : frame.parity) {
        const std::size_t start = group.first;
        const std::size_t end = std::min<std::size_t>(start + group.second, 65535);
        if (missing < start || missing >= end) continue;
        std::vector<std::span<const std::uint8_t>> others;
        bool usable = true;
        for (std::size_t i = start; i < std::min(end, count) && usable; ++i) {
            if (i == missing) continue;
            usable = frame.pieces[i].has_value();
            if (usable) others.emplace_back(*frame.pieces[i]);
        }
        if (!usable) continue;
        if (auto rebuilt = proto::rebuild_fragment(parity, others)) {
            frame.pieces[missing] = std::move(*rebuilt);
            return true;
        }
    }
    return false;
}

std::uint64_t latency_since(std::uint64_t sent_micros) {
    const std::int64_t now = now_micros();
    if (now <= 0 || sent_micros >= static_cast<std::uint64_t>(now)) return 0;
    return static_cast<std::uint64_t>(now) - sent_micros;
}

}  // namespace

void LatencySamples::add(std::uint64_t micros) {
    ++seen_;
    if (values_.size() < capacity) {
        values_.push_back(micros);
        return;
    }
    const std::uint64_t slot = std::uniform_int_distribution<std::uint64_t>(0, seen_ - 1)(generator_);
    if (slot < capacity) values_[slot] = micros;
}

std::optional<ReceivedFrame> video_rx_try_complete(VideoRx& rx) {
    if (!rx.current || !rx.current->count || *rx.current->count == 0) return std::nullopt;
    FrameInProgress& frame = *rx.current;
    const std::size_t count = *frame.count;
    if (frame.received + 1 < count || (frame.received < count && frame.parity.empty())) return std::nullopt;
    if (frame.pieces.size() < count) frame.pieces.resize(count);

    std::optional<std::uint16_t> missing;
    for (std::size_t i = 0; i < count; ++i) {
        if (frame.pieces[i]) continue;
        if (missing || frame.parity.empty()) return std::nullopt;
        missing = static_cast<std::uint16_t>(i);
    }
    if (missing && !repair(frame, *missing)) return std::nullopt;

    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += frame.pieces[i]->size();
    if (total < kTimestamp) {
        ++rx.incomplete;
        rx.current.reset();
        return std::nullopt;
    }

    // Join the fragments, peeling the time stamp off the front as it passes.
    std::uint8_t stamp[kTimestamp];
    std::size_t stamp_len = 0;
    ReceivedFrame done;
    done.payload.reserve(total - kTimestamp);
    for (std::size_t i = 0; i < count; ++i) {
        std::span<const std::uint8_t> piece = *frame.pieces[i];
        const std::size_t into_stamp = std::min(piece.size(), kTimestamp - stamp_len);
        std::memcpy(stamp + stamp_len, piece.data(), into_stamp);
        stamp_len += into_stamp;
        piece = piece.subspan(into_stamp);
        done.payload.insert(done.payload.end(), piece.begin(), piece.end());
    }
    done.latency_us = latency_since(get_u64_be(stamp));
    done.frame_id = frame.frame_id;
    done.key = frame.key;

    ++rx.completed;
    rx.latency_samples.add(done.latency_us);
    rx.last_done_id = frame.frame_id;
    rx.current.reset();
    return done;
}

std::optional<ReceivedFrame> video_rx_push(VideoRx& rx, std::span<const std::uint8_t> datagram) {
    const auto header = proto::FragmentHeader::parse(datagram);
    if (!header || header->frame_id <= rx.last_done_id) return std::nullopt;
    // A straggler of a frame already given up must not end the one in progress.
    if (rx.current && header->frame_id < rx.current->frame_id) return std::nullopt;
    ++rx.datagrams;

    if (!rx.current || header->frame_id != rx.current->frame_id) {
        if (rx.current) {
            if (auto finished = video_rx_try_complete(rx)) {
                rx.ready.push_back(std::move(*finished));
            } else if (rx.current) {
                ++rx.replaced;
            }
        }
        rx.current.emplace();
        rx.current->frame_id = header->frame_id;
    }

    FrameInProgress& frame = *rx.current;
    const auto bytes = proto::fragment_payload(datagram);
    if (header->is_parity()) {
        frame.parity.insert_or_assign({header->index, header->count}, Bytes(bytes.begin(), bytes.end()));
    } else {
        if (!frame.count) {
            frame.count = header->count;
            frame.key = header->is_key_frame();
        }
        if (frame.pieces.size() <= header->index) frame.pieces.resize(static_cast<std::size_t>(header->index) + 1);
        auto& piece = frame.pieces[header->index];
        if (!piece) {
            piece.emplace(bytes.begin(), bytes.end());
            if (header->index < *frame.count) ++frame.received;
        }
    }

    if (auto finished = video_rx_try_complete(rx)) rx.ready.push_back(std::move(*finished));
    if (rx.ready.empty()) return std::nullopt;
    ReceivedFrame front = std::move(rx.ready.front());
    rx.ready.pop_front();
    return front;
}

std::uint64_t percentile(std::span<const std::uint64_t> values, double p) {
    if (values.empty()) return 0;
    std::vector<std::uint64_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    const double wanted = std::ceil(static_cast<double>(sorted.size()) * p / 100.0);
    std::size_t rank = 0;
    if (wanted >= static_cast<double>(sorted.size())) {
        rank = sorted.size();
    } else if (wanted > 0) {
        rank = static_cast<std::size_t>(wanted);
    }
    const std::size_t index = std::min(std::max<std::size_t>(rank, 1) - 1, sorted.size() - 1);
    return sorted[index];
}

}  // namespace qv::net
