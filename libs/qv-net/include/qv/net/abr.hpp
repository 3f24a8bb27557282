#pragma once
// Bitrate adaptation for the host's video: one step per second from the QUIC
// connection's path statistics and the video sender's refused datagrams. The
// controller only decides; the caller hands a changed rate to the encoder.
#include <chrono>
#include <cstdint>

namespace qv::net {

using AbrClock = std::chrono::steady_clock;

// One reading of the connection's path statistics. The counters are
// cumulative since the connection began; the round-trip times are in whole
// milliseconds, truncated (before the first smoothed value `rtt_ms` is the
// latest sample).
struct PathStats {
    std::uint64_t sent_packets = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t congestion_events = 0;
    std::uint64_t rtt_ms = 0;
    std::uint64_t min_rtt_ms = 0;
};

struct AbrController {
    AbrClock::time_point last_step;
    std::uint64_t prev_sent = 0;
    std::uint64_t prev_lost = 0;
    std::uint64_t prev_congestion = 0;
    std::uint64_t prev_failures = 0;
    std::uint64_t loss_permille = 0;
    std::uint64_t cuts = 0;
    std::uint64_t raises = 0;
    std::uint32_t kbps = 0;
    std::uint32_t floor_kbps = 0;
    std::uint32_t ceiling_kbps = 0;
    std::uint32_t good_steps = 0;
    std::uint32_t best_kbps = 0;
    std::uint32_t event_steps = 0;
    bool probing = false;
};

struct AbrStep {
    bool changed = false;
    std::uint32_t kbps = 0;  // meaningful only when `changed`
};

// A controller starting at `start_kbps` (floor <= start <= ceiling, ceiling at
// least 100). `baseline` and `send_failures` are the counters as they stand
// now: a controller made in the middle of a connection (a quality-plan switch)
// must measure its first step from here, not from the connection's start.
AbrController abr_new(std::uint32_t start_kbps, std::uint32_t floor_kbps, std::uint32_t ceiling_kbps,
                      const PathStats& baseline, std::uint64_t send_failures,
                      AbrClock::time_point now = AbrClock::now());

// One step; at most one per second takes effect.
AbrStep abr_update(AbrController& controller, const PathStats& stats, std::uint64_t send_failures,
                   AbrClock::time_point now = AbrClock::now());

}  // namespace qv::net
