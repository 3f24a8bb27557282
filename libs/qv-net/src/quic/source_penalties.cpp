#include "qv/net/source_penalties.hpp"

#include <algorithm>

namespace qv::net {

namespace {

SourcePenalties::Clock::duration penalty_after(unsigned repeats) {
    SourcePenalties::Clock::duration penalty = first_source_penalty;
    for (unsigned i = 0; i < repeats && penalty < longest_source_penalty; ++i) penalty *= 2;
    return std::min<SourcePenalties::Clock::duration>(penalty, longest_source_penalty);
}

}  // namespace

std::optional<SourcePenalties::Clock::duration> SourcePenalties::remaining(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(address);
    if (it == entries_.end()) return std::nullopt;
    const auto now = now_();
    if (it->second.until > now) return it->second.until - now;
    if (it->second.until + source_penalty_memory <= now) erase(it);
    return std::nullopt;
}

bool SourcePenalties::refuses(const asio::ip::address& address) {
    if (waived_ && waived_()) return false;
    return remaining(address).has_value();
}

SourcePenalties::Clock::duration SourcePenalties::offend(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    unsigned repeats = 0;
    if (const auto it = entries_.find(address); it != entries_.end()) {
        if (it->second.until + source_penalty_memory > now) repeats = std::min(it->second.repeats + 1, 32u);
        erase(it);
    }
    while (entries_.size() >= capacity_) erase(entries_.find(by_age_.front()));
    const auto penalty = penalty_after(repeats);
    by_age_.push_back(address);
    entries_.emplace(address, Entry{repeats, now + penalty, std::prev(by_age_.end())});
    return penalty;
}

void SourcePenalties::forgive(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(address); it != entries_.end()) erase(it);
}

std::size_t SourcePenalties::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void SourcePenalties::erase(std::map<asio::ip::address, Entry>::iterator it) {
    by_age_.erase(it->second.age);
    entries_.erase(it);
}

}  // namespace qv::net
