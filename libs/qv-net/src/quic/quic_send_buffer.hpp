#pragma once
// The send side of one stream: the bytes written but not yet acknowledged,
// and the three offsets that describe them. The bytes stay until the peer has
// acknowledged every byte before them, because ngtcp2 may ask for any of them
// again when a packet is lost.
#include <cstdint>
#include <deque>
#include <map>
#include <span>

#include "qv/core/bytes.hpp"

namespace qv::net::detail {

class SendBuffer {
public:
    // Takes the bytes after everything written so far.
    void append(std::span<const std::uint8_t> data);

    // The unsent bytes from sent(), as at most out.size() pieces in stream
    // order; returns how many pieces were filled.
    std::size_t unsent(std::span<std::span<const std::uint8_t>> out) const;
    // `length` more bytes went out; never past end().
    void mark_sent(std::uint64_t length);

    // The peer acknowledged [offset, offset + length). Ranges may come in any
    // order and more than once; bytes never sent cannot be acknowledged and
    // are ignored. Returns how far acked() moved.
    std::uint64_t acknowledge(std::uint64_t offset, std::uint64_t length);

    // Drops every byte; the offsets stay, so a late acknowledgement is harmless.
    void clear();

    std::uint64_t acked() const { return acked_; }  // every byte before this is acknowledged
    std::uint64_t sent() const { return sent_; }    // handed to ngtcp2 so far
    std::uint64_t end() const { return end_; }      // after the last byte written
    std::uint64_t unacked() const { return end_ - acked_; }
    bool has_unsent() const { return sent_ < end_; }
    // Bytes held in memory (0 after clear()).
    std::uint64_t held() const { return held_; }

private:
    std::deque<Bytes> chunks_;
    std::uint64_t front_offset_ = 0;  // stream offset of chunks_.front()[0]
    std::uint64_t held_ = 0;
    std::uint64_t acked_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t end_ = 0;
    std::map<std::uint64_t, std::uint64_t> ahead_;  // acknowledged ranges past a gap: start -> end
};

}  // namespace qv::net::detail
