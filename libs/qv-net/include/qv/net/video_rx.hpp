#pragma once
// The viewer's reassembly of video frames from datagrams: one frame at a
// time, with one lost fragment rebuilt from its group's XOR parity.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "qv/core/bytes.hpp"

namespace qv::net {

struct ReceivedFrame {
    Bytes payload;  // the access unit, without the sender's time stamp
    std::uint64_t latency_us = 0;
    std::uint32_t frame_id = 0;
    bool key = false;
};

// Per-frame latencies for the end-of-session percentiles. A session can run
// for days, so past `capacity` the samples become a uniform random sample of
// every latency seen (reservoir sampling) instead of growing.
class LatencySamples {
public:
    static constexpr std::size_t capacity = 65536;

    void add(std::uint64_t micros);
    std::span<const std::uint64_t> values() const { return values_; }
    std::uint64_t seen() const { return seen_; }

private:
    std::vector<std::uint64_t> values_;
    std::uint64_t seen_ = 0;
    std::mt19937_64 generator_{0x5156};
};

struct FrameInProgress {
    std::uint32_t frame_id = 0;
    // Known from the first data fragment; a parity datagram that opens the
    // frame only carries its group's length.
    std::optional<std::uint16_t> count;
    bool key = false;
    std::vector<std::optional<Bytes>> pieces;
    // Distinct fragments below `count`: spares the completion check a scan of
    // every piece on every datagram.
    std::size_t received = 0;
    std::map<std::pair<std::uint16_t, std::uint16_t>, Bytes> parity;  // (group start, group length)
};

struct VideoRx {
    std::deque<ReceivedFrame> ready;
    std::optional<FrameInProgress> current;
    std::uint32_t last_done_id = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t completed = 0;
    std::uint64_t incomplete = 0;
    std::uint64_t replaced = 0;
    LatencySamples latency_samples;
};

// Takes one datagram; returns the oldest completed frame, if any.
std::optional<ReceivedFrame> video_rx_push(VideoRx& rx, std::span<const std::uint8_t> datagram);

// Finishes the current frame when it can be: every fragment present, or all
// but one and a parity datagram that rebuilds it.
std::optional<ReceivedFrame> video_rx_try_complete(VideoRx& rx);

// Nearest-rank percentile; 0 for no values.
std::uint64_t percentile(std::span<const std::uint64_t> values, double p);

}  // namespace qv::net
