#pragma once
// What a server endpoint keeps of connections that ended before they proved
// anything: under each of their connection IDs, the close the endpoint sent
// (to send again for every late packet, as a closing connection does) or
// nothing (the peer closed first: its late packets are dropped). The
// connection itself goes as soon as it ends, with its TLS state and buffers;
// these few bytes stay for its closing period, and only the newest
// `capacity` of them, so that strangers' churn cannot grow them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv/core/bytes.hpp"

namespace qv::net::detail {

class ClosedConnections {
public:
    using Clock = std::chrono::steady_clock;

    explicit ClosedConnections(std::size_t capacity) : capacity_(capacity) {}

    // Remembers one connection until `until`; the oldest goes when full.
    void add(std::vector<std::string> keys, Bytes close_packet, Clock::time_point until);

    // Whether a packet to `key` belongs to a connection remembered here, and
    // if so the close to answer it with (empty: drop the packet).
    struct Found {
        bool known = false;
        const Bytes* close_packet = nullptr;
    };
    Found find(const std::string& key, Clock::time_point now);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<std::string> keys;
        Bytes close_packet;
        Clock::time_point until;
    };
    void drop_oldest();
    void drop_expired(Clock::time_point now);

    std::size_t capacity_;
    std::deque<Entry> entries_;                              // oldest first
    std::unordered_map<std::string, std::uint64_t> by_key_;  // key -> the entry's number
    std::uint64_t first_number_ = 0;                         // the number of entries_.front()
};

}  // namespace qv::net::detail
