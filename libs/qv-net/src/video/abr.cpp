#include "qv/net/abr.hpp"

#include <algorithm>
#include <limits>

namespace qv::net {
namespace {

using std::chrono::seconds;

AbrStep unchanged() { return {}; }

// A cut to `percent` of the current rate, never below the floor.
AbrStep cut_to(AbrController& c, std::uint64_t percent) {
    const std::uint64_t scaled = static_cast<std::uint64_t>(c.kbps) * percent / 100;
    const auto target = static_cast<std::uint32_t>(std::max<std::uint64_t>(c.floor_kbps, scaled));
    if (target >= c.kbps) return unchanged();
    c.kbps = target;
    ++c.cuts;
    return {true, target};
}

// Called before a cut caused by trouble: a jump toward the remembered rate
// that ran into trouble did not hold, so that rate is forgotten; otherwise the
// rate we are leaving is worth coming back to.
void remember_rate(AbrController& c) {
    if (c.probing) {
        c.probing = false;
        c.best_kbps = 0;
    } else {
        c.best_kbps = std::max(c.best_kbps, c.kbps);
    }
}

std::uint32_t raise_target(std::uint64_t candidate, std::uint32_t kbps, std::uint32_t ceiling) {
    const std::uint64_t at_least = std::max<std::uint64_t>(candidate, static_cast<std::uint64_t>(kbps) + 50);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(at_least, ceiling));
}

AbrStep raise(AbrController& c) {
    c.good_steps = 0;
    c.probing = false;
    if (static_cast<std::uint64_t>(c.best_kbps) >= 2ull * c.kbps) {
        const std::uint32_t target =
            raise_target(static_cast<std::uint64_t>(c.best_kbps) * 70 / 100, c.kbps, c.ceiling_kbps);
        if (target > c.kbps) {
            c.kbps = target;
            c.probing = true;
            ++c.raises;
            return {true, target};
        }
    }
    const std::uint32_t target = raise_target(static_cast<std::uint64_t>(c.kbps) * 112 / 100, c.kbps, c.ceiling_kbps);
    if (target <= c.kbps) return unchanged();
    c.kbps = target;
    ++c.raises;
    if (c.best_kbps != 0 && static_cast<std::uint64_t>(target) * 10 >= static_cast<std::uint64_t>(c.best_kbps) * 9) {
        c.best_kbps = 0;
    }
    return {true, target};
}

}  // namespace

AbrController abr_new(std::uint32_t start_kbps, std::uint32_t floor_kbps, std::uint32_t ceiling_kbps,
                      const PathStats& baseline, std::uint64_t send_failures, AbrClock::time_point now) {
    AbrController c;
    c.last_step = now;
    c.prev_sent = baseline.sent_packets;
    c.prev_lost = baseline.lost_packets;
    c.prev_congestion = baseline.congestion_events;
    c.prev_failures = send_failures;
    c.kbps = start_kbps;
    c.floor_kbps = floor_kbps;
    c.ceiling_kbps = ceiling_kbps;
    c.best_kbps = start_kbps;
    return c;
}

AbrStep abr_update(AbrController& c, const PathStats& stats, std::uint64_t send_failures, AbrClock::time_point now) {
    if (now < c.last_step || now - c.last_step < seconds(1)) return unchanged();
    c.last_step = now;

    // Smaller counters belong to another connection: start measuring afresh.
    if (stats.sent_packets < c.prev_sent || stats.lost_packets < c.prev_lost ||
        stats.congestion_events < c.prev_congestion || send_failures < c.prev_failures) {
        c.prev_sent = stats.sent_packets;
        c.prev_lost = stats.lost_packets;
        c.prev_congestion = stats.congestion_events;
        c.prev_failures = send_failures;
        return unchanged();
    }

    const std::uint64_t d_sent = stats.sent_packets - c.prev_sent;
    const std::uint64_t d_lost = stats.lost_packets - c.prev_lost;
    const std::uint64_t d_congestion = stats.congestion_events - c.prev_congestion;
    const std::uint64_t d_failures = send_failures - c.prev_failures;
    c.prev_sent = stats.sent_packets;
    c.prev_lost = stats.lost_packets;
    c.prev_congestion = stats.congestion_events;
    c.prev_failures = send_failures;

    // Too few packets say nothing about loss; this second is simply skipped.
    const std::uint64_t min_packets = std::max<std::uint64_t>(8, static_cast<std::uint64_t>(c.kbps) * 125 / 9600);
    if (d_sent < min_packets) return unchanged();

    constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    c.loss_permille = d_lost > max64 / 1000 ? max64 / d_sent : d_lost * 1000 / d_sent;

    const bool delay_rising = stats.rtt_ms >= 120 && stats.min_rtt_ms != 0 &&
                              static_cast<double>(stats.min_rtt_ms) * 1.8 <= static_cast<double>(stats.rtt_ms);

    if (c.loss_permille > 20 || d_failures > 2 || d_congestion > 2) {
        c.event_steps = 0;
        c.good_steps = 0;
        remember_rate(c);
        return cut_to(c, 75);
    }
    if (d_failures > 0 || d_congestion > 0) {
        c.good_steps = 0;
        ++c.event_steps;
        if (c.event_steps == 1) return unchanged();  // a single event may be noise
        remember_rate(c);
        return cut_to(c, c.event_steps == 2 ? 92 : 85);
    }
    c.event_steps = 0;
    if (delay_rising) {
        c.good_steps = 0;
        return cut_to(c, 85);
    }
    if (c.loss_permille >= 6) {
        c.good_steps = 0;
        return unchanged();
    }
    ++c.good_steps;
    if (c.good_steps < 2) return unchanged();
    return raise(c);
}

}  // namespace qv::net
