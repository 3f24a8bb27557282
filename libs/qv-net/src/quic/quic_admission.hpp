#pragma once
// Whether a server endpoint lets a newcomer wait among its unproven
// connections: admitted, dropped without a word (its client sends its Initial
// again), or refused as busy. Those already waiting are never cut for it.
#include <cstddef>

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

using qv::net::network_of;

// Whether a connection that ended unproven for this reason holds it against
// its address: everything but the host's own busy or bye close.
bool ended_against_source(const CloseReason& reason);

}  // namespace qv::net::detail
