#include "qv/net/abr_quic.hpp"

namespace qv::net {
namespace {

std::uint64_t whole_millis(std::chrono::nanoseconds duration) {
    if (duration.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

PathStats path_stats(const ConnectionStats& stats) {
    return {stats.sent_packets, stats.lost_packets, stats.congestion_events, whole_millis(stats.smoothed_rtt),
            whole_millis(stats.min_rtt)};
}

}  // namespace qv::net
