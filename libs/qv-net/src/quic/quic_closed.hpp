#pragma once
// What a server endpoint keeps of connections that ended before they proved
// anything: under each of their connection IDs, the peer's address and the
// close the endpoint sent (to send again for the peer's late packets, as a
// closing connection does) or nothing (the peer closed first: its late
// packets are dropped). The connection itself goes as soon as it ends, with
// its TLS state and buffers; these few bytes stay for its closing period,
// and only the newest `capacity` of them, so that strangers' churn cannot
// grow them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>

#include "qv/core/bytes.hpp"

namespace qv::net::detail {

// How often a closing connection answers its peer's late packets with its
// close again (RFC 9000, 10.2.1): the 1st, 2nd, 4th, 8th ... packet, and
// never more than three times the bytes those packets carried, so that an
// ID and an address put on forged packets do not make the host a loud
// echo towards that address.
class CloseAnswers {
public:
    // A packet of `received` bytes came from the peer: whether to answer it
    // with the close of `reply` bytes.
    bool answer(std::size_t received, std::size_t reply);

private:
    std::uint64_t packets_ = 0;
    std::uint64_t next_answered_ = 1;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
};

class ClosedConnections {
public:
    using Clock = std::chrono::steady_clock;

    explicit ClosedConnections(std::size_t capacity) : capacity_(capacity) {}

    // Remembers one connection with `peer` until `until`; the oldest goes
    // when full.
    void add(std::vector<std::string> keys, asio::ip::udp::endpoint peer, Bytes close_packet, Clock::time_point until);

    // Whether a packet of `size` bytes from `from` to `key` belongs to a
    // connection remembered here, and if so the close to answer it with now
    // (null: drop the packet). Only the peer is ever answered.
    struct Found {
        bool known = false;
        const Bytes* answer = nullptr;
    };
    Found find(const std::string& key, const asio::ip::udp::endpoint& from, std::size_t size, Clock::time_point now);

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<std::string> keys;
        asio::ip::udp::endpoint peer;
        Bytes close_packet;
        Clock::time_point until;
        CloseAnswers answers;
    };
    void drop_oldest();
    void drop_expired(Clock::time_point now);

    std::size_t capacity_;
    std::deque<Entry> entries_;                              // oldest first
    std::unordered_map<std::string, std::uint64_t> by_key_;  // key -> the entry's number
    std::uint64_t first_number_ = 0;                         // the number of entries_.front()
};

}  // namespace qv::net::detail
