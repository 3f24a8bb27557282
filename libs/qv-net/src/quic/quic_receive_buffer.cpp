#include "quic_receive_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace qv::net::detail {

void ReceiveBuffer::reserve_back(std::size_t capacity) {
    Bytes& back = blocks_.back();
    held_ -= back.capacity();
    back.reserve(capacity);
    held_ += back.capacity();
}

void ReceiveBuffer::append(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        if (blocks_.empty() || blocks_.back().size() == block_size) {
            blocks_.emplace_back();
            held_ += block_overhead;
        }
        Bytes& back = blocks_.back();
        const std::size_t n = std::min(data.size(), block_size - back.size());
        if (back.capacity() < back.size() + n) {
            // Doubling keeps the copies linear in the bytes; a block never
            // grows past its size, so a small stream keeps a small block.
            reserve_back(std::min(block_size, std::max(back.size() + n, 2 * back.capacity())));
        }
        back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        size_ += n;
        data = data.subspan(n);
    }
}

std::size_t ReceiveBuffer::read(std::span<std::uint8_t> out) {
    std::size_t copied = 0;
    while (copied < out.size() && !blocks_.empty()) {
        const Bytes& front = blocks_.front();
        const std::size_t n = std::min(out.size() - copied, front.size() - front_read_);
        std::memcpy(out.data() + copied, front.data() + front_read_, n);
        copied += n;
        front_read_ += n;
        if (front_read_ == front.size()) {
            // A block read to its end goes, even the one still filling: an
            // idle stream holds nothing.
            held_ -= front.capacity() + block_overhead;
            blocks_.pop_front();
            front_read_ = 0;
        }
    }
    size_ -= copied;
    return copied;
}

void ReceiveBuffer::clear() {
    blocks_.clear();
    front_read_ = 0;
    size_ = 0;
    held_ = 0;
}

}  // namespace qv::net::detail
