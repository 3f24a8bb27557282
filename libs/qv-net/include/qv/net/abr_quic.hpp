#pragma once
// The bitrate adaptation's view of a QUIC connection's statistics.
#include "qv/net/abr.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::net {

// Round-trip times in whole milliseconds, truncated.
PathStats path_stats(const ConnectionStats& stats);

}  // namespace qv::net
