#pragma once
// Whether a server endpoint lets a newcomer wait among its unproven
// connections: admitted, dropped without a word (its client sends its Initial
// again), or refused as busy. Those already waiting are never cut for it.
#include <cstddef>

#include <asio/ip/address.hpp>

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

// The network an address counts under, one rule for IPv4 and IPv6: a
// loopback, private (unique local) or link-local address is a network of its
// own, since on a local network every address is a machine; a public one
// counts under the block one subscriber is typically given, /24 for IPv4 and
// /64 for IPv6 (where one machine may pick any address of its /64).
asio::ip::address network_of(const asio::ip::address& address);

// Whether a connection that ended unproven for this reason holds it against
// its address: everything but the host's own busy or bye close.
bool ended_against_source(const CloseReason& reason);

}  // namespace qv::net::detail
