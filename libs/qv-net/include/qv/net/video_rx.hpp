#pragma once
// The viewer's reassembly of video frames from datagrams: one frame at a
// time, with one lost fragment per parity group rebuilt from the group's XOR
// parity.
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

// A parity datagram of the frame in progress and what the frame holds of the
// group it covers.
struct ParityGroup {
    std::uint16_t length = 0;  // fragments covered, from the group's start
    Bytes parity;
    // Fragments of the group held (below the frame's count), and whether they
    // all have one length: a repair needs them as long as the parity.
    std::size_t held = 0;
    std::optional<std::size_t> held_size;
    bool uneven = false;
};

struct FrameInProgress {
    std::uint32_t frame_id = 0;
    // Known from the first data fragment; a parity datagram that opens the
    // frame only carries its group's length.
    std::optional<std::uint16_t> count;
    bool key = false;
    // Fragments by index, only below `count`: what the frame holds follows
    // what arrived, not what a header claims.
    std::map<std::uint16_t, Bytes> pieces;
    // Parity groups by their first index. A sender's groups never overlap, so
    // a group overlapping one already held is not kept: at most one entry per
    // group, and a fragment belongs to at most one.
    std::map<std::uint16_t, ParityGroup> parity;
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

// Finishes the current frame when it can be: every fragment present, after
// the repairs the parity groups allowed as their datagrams arrived.
std::optional<ReceivedFrame> video_rx_try_complete(VideoRx& rx);

// Nearest-rank percentile; 0 for no values.
std::uint64_t percentile(std::span<const std::uint64_t> values, double p);

}  // namespace qv::net
