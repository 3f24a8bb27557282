#pragma once
// When each access unit still inside the decoder was handed over, by its
// time stamp. A decoder may give a picture back several units later (Wine's
// transform holds about one per processor); a picture's latency is counted
// from its own unit's hand-over, not from the newest unit's.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace qv::kernel {

class SubmitTimes {
public:
    static constexpr std::size_t capacity = 64;

    void add(std::uint64_t timestamp_us, std::int64_t submitted_us) {
        if (units_.size() == capacity) units_.pop_front();
        units_.emplace_back(timestamp_us, submitted_us);
    }

    // The hand-over time of the unit with `timestamp_us`, forgetting it and
    // every unit handed over before it (their pictures, if any, are past).
    std::optional<std::int64_t> take(std::uint64_t timestamp_us) {
        for (std::size_t i = 0; i < units_.size(); ++i) {
            if (units_[i].first != timestamp_us) continue;
            const std::int64_t submitted = units_[i].second;
            units_.erase(units_.begin(), units_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return submitted;
        }
        return std::nullopt;
    }

    void clear() { units_.clear(); }

private:
    std::deque<std::pair<std::uint64_t, std::int64_t>> units_;
};

}  // namespace qv::kernel
