#include "quic_closed.hpp"

namespace qv::net::detail {

bool CloseAnswers::answer(std::size_t received, std::size_t reply) {
    received_ += received;
    if (++packets_ < next_answered_) return false;
    if (sent_ + reply > 3 * received_) return false;  // the next packet may bring the room
    next_answered_ = 2 * packets_;
    sent_ += reply;
    return true;
}

void ClosedConnections::add(std::vector<std::string> keys, asio::ip::udp::endpoint peer, Bytes close_packet,
                            Clock::time_point until) {
    if (capacity_ == 0) return;
    drop_expired(Clock::now());
    while (entries_.size() >= capacity_) drop_oldest();
    const std::uint64_t number = first_number_ + entries_.size();
    for (const auto& key : keys) by_key_[key] = number;
    close_packet.shrink_to_fit();
    entries_.push_back(Entry{std::move(keys), peer, std::move(close_packet), until, {}});
}

ClosedConnections::Found ClosedConnections::find(const std::string& key, const asio::ip::udp::endpoint& from,
                                                 std::size_t size, Clock::time_point now) {
    drop_expired(now);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return {};
    Entry& entry = entries_[static_cast<std::size_t>(it->second - first_number_)];
    // Closing periods differ a little: one behind an older entry may be over.
    if (entry.until <= now) return {};
    if (from != entry.peer || entry.close_packet.empty()) return Found{true, nullptr};
    if (!entry.answers.answer(size, entry.close_packet.size())) return Found{true, nullptr};
    return Found{true, &entry.close_packet};
}

void ClosedConnections::drop_oldest() {
    for (const auto& key : entries_.front().keys) {
        // A key reused by a later entry belongs to that one now.
        auto it = by_key_.find(key);
        if (it != by_key_.end() && it->second == first_number_) by_key_.erase(it);
    }
    entries_.pop_front();
    ++first_number_;
}

void ClosedConnections::drop_expired(Clock::time_point now) {
    while (!entries_.empty() && entries_.front().until <= now) drop_oldest();
}

}  // namespace qv::net::detail
