#include "quic_send_buffer.hpp"

#include <algorithm>

namespace qv::net::detail {

void SendBuffer::append(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    if (chunks_.empty()) front_offset_ = end_;
    chunks_.emplace_back(data.begin(), data.end());
    end_ += data.size();
    held_ += data.size();
}

std::size_t SendBuffer::unsent(std::span<std::span<const std::uint8_t>> out) const {
    std::size_t count = 0;
    std::uint64_t chunk_start = front_offset_;
    for (const auto& chunk : chunks_) {
        if (count == out.size()) break;
        std::uint64_t chunk_end = chunk_start + chunk.size();
        if (chunk_end > sent_) {
            auto from = static_cast<std::size_t>(sent_ > chunk_start ? sent_ - chunk_start : 0);
            out[count++] = std::span<const std::uint8_t>(chunk).subspan(from);
        }
        chunk_start = chunk_end;
    }
    return count;
}

void SendBuffer::mark_sent(std::uint64_t length) { sent_ = std::min(end_, sent_ + length); }

std::uint64_t SendBuffer::acknowledge(std::uint64_t offset, std::uint64_t length) {
    // Only bytes that went out can come back acknowledged.
    std::uint64_t last = std::min(offset + length, sent_);
    if (offset >= last || last <= acked_) return 0;
    std::uint64_t before = acked_;
    if (offset > acked_) {
        // Past a gap: remember the range, merged with its neighbours.
        auto next = ahead_.upper_bound(offset);
        if (next != ahead_.begin() && std::prev(next)->second >= offset) {
            --next;
            offset = next->first;
            last = std::max(last, next->second);
            next = ahead_.erase(next);
        }
        while (next != ahead_.end() && next->first <= last) {
            last = std::max(last, next->second);
            next = ahead_.erase(next);
        }
        ahead_.emplace(offset, last);
        return 0;
    }
    acked_ = last;
    // The gap closed: ranges acknowledged earlier now join the front.
    while (!ahead_.empty() && ahead_.begin()->first <= acked_) {
        acked_ = std::max(acked_, ahead_.begin()->second);
        ahead_.erase(ahead_.begin());
    }
    while (!chunks_.empty() && front_offset_ + chunks_.front().size() <= acked_) {
        front_offset_ += chunks_.front().size();
        held_ -= chunks_.front().size();
        chunks_.pop_front();
    }
    return acked_ - before;
}

void SendBuffer::clear() {
    chunks_.clear();
    held_ = 0;
    front_offset_ = end_;
    ahead_.clear();
}

}  // namespace qv::net::detail
