#pragma once
// Whether a server endpoint lets a newcomer wait among its unproven
// connections: admitted, dropped without a word (its client sends its Initial
// again), or refused as busy. Those already waiting are never cut for it.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include <asio/ip/address.hpp>

#include "qv/net/address.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/net/quic_endpoint.hpp"

namespace qv::net::detail {

struct AdmissionLimits {
    std::size_t waiting = max_waiting_connections;
    std::size_t drop_start = early_drop_start;
    double drop_percent = early_drop_percent;
    std::size_t per_address = max_waiting_per_address;
    std::size_t per_network = max_waiting_per_network;
};

// The unproven connections waiting now: all of them, and those from the
// newcomer's address and network (counted only where sources are limited).
struct WaitingCounts {
    std::size_t all = 0;
    std::size_t address = 0;
    std::size_t network = 0;
};

enum class Admission { admit, drop, refuse };

// `draw` is uniform in [0, 100): the newcomer is dropped when it falls below
// the drop chance, which grows from drop_percent at drop_start to 100 at a
// full set.
Admission admission_for(const WaitingCounts& counts, const AdmissionLimits& limits, bool per_source, double draw);

// Newcomers dropped once as the waiting set filled, by the destination ID
// of their Initial, which their client sends again unchanged: a second drop
// would leave its user waiting for a handshake that never comes, to end
// blaming the network. The resend of one dropped before is refused as busy
// instead, so a real viewer hears that the host is full. Bounded: the oldest
// are forgotten first, and none is kept longer than a client retries.
class DroppedOnce {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kept = 1024;
    static constexpr std::chrono::seconds memory{10};

    // True when `key` was dropped before (it is forgotten then); otherwise
    // it is remembered as dropped now.
    bool again(const std::string& key, Clock::time_point now);

private:
    std::deque<std::pair<std::string, Clock::time_point>> order_;  // oldest first
    std::map<std::string, Clock::time_point> keys_;
};

using qv::net::network_of;

// Whether a connection that ended unproven for this reason holds it against
// its address: everything but the host's own busy or bye close.
bool ended_against_source(const CloseReason& reason);

}  // namespace qv::net::detail
