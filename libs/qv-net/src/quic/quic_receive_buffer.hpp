#pragma once
// The receive side of one stream: bytes that arrived in order and that the
// application has not read yet. ngtcp2 hands over every STREAM frame on its
// own, whatever its size; the bytes are copied into blocks of at most
// `block_size`, so that what the buffer holds stays within a small factor of
// the bytes waiting, whether a peer sends one large frame or a million
// one-byte ones.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "qv/core/bytes.hpp"

namespace qv::net::detail {

class ReceiveBuffer {
public:
    static constexpr std::size_t block_size = 32 * 1024;
    // What each block costs besides its bytes: its place in the list and the
    // allocator's own header.
    static constexpr std::size_t block_overhead = sizeof(Bytes) + 16;

    // Takes the bytes after everything received so far.
    void append(std::span<const std::uint8_t> data);
    // Moves up to out.size() of the oldest bytes into `out`; returns how many.
    std::size_t read(std::span<std::uint8_t> out);
    // Drops every byte waiting and frees the blocks.
    void clear();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Memory the buffer holds: its blocks' capacity and their overhead.
    std::size_t held() const { return held_; }

private:
    void reserve_back(std::size_t capacity);

    std::deque<Bytes> blocks_;
    std::size_t front_read_ = 0;  // bytes of the first block already read
    std::size_t size_ = 0;
    std::size_t held_ = 0;
};

}  // namespace qv::net::detail
