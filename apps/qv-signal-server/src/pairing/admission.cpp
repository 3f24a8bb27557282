/*
 * Counts what each source network has open and how many code guesses it has left. ConnectionTally
 * moves its counts per key and its totals together: every successful admit needs one leave, with
 * spoke at most once between. GuessBudget refills a budget when it is looked at, not by a timer.
 * Both can drop an entry that says no more than a missing one would.
 */
#include "pairing/admission.hpp"

#include <algorithm>

#include "qv/net/address.hpp"

namespace qv::signal_server {

AddressKey address_key(const asio::ip::address& address) { return net::network_of(address); }

bool ConnectionTally::admit(const AddressKey& key) {
    if (total_ >= limits_.in_total || unspoken_ >= limits_.unspoken_in_total) return false;
    Counts& counts = counts_[key];
    if (counts.all >= limits_.per_address || counts.unspoken >= limits_.unspoken_per_address) {
        // The lookup above may have just made this entry; without connections it goes again, so a
        // refused address leaves nothing behind.
        if (counts.all == 0) counts_.erase(key);
        return false;
    }
    ++counts.all;
    ++counts.unspoken;
    ++total_;
    ++unspoken_;
    return true;
}

void ConnectionTally::spoke(const AddressKey& key) {
    const auto found = counts_.find(key);
    if (found == counts_.end() || found->second.unspoken == 0) return;
    --found->second.unspoken;
    --unspoken_;
}

// `spoken` must tell whether spoke was called for this connection. A wrong value would leave the
// unspoken counts too high or too low.
void ConnectionTally::leave(const AddressKey& key, bool spoken) {
    const auto found = counts_.find(key);
    if (found == counts_.end()) return;
    if (!spoken && found->second.unspoken > 0) {
        --found->second.unspoken;
        --unspoken_;
    }
    --found->second.all;
    --total_;
    if (found->second.all == 0) counts_.erase(found);
}

GuessBudget::Budget* GuessBudget::current(const AddressKey& key, Clock::time_point now) {
    const auto found = budgets_.find(key);
    if (found == budgets_.end()) return nullptr;
    Budget& budget = found->second;
    // With a refill of 60 s, 90 s add 1.5 guesses. Fractions are kept, and a guess needs a whole
    // one.
    const auto refilled =
        std::chrono::duration<double>(now - budget.as_of) / std::chrono::duration<double>(limits_.refill);
    budget.guesses = std::min(limits_.burst, budget.guesses + std::max(0.0, refilled));
    budget.as_of = now;
    if (budget.guesses >= limits_.burst) {
        budgets_.erase(found);
        return nullptr;
    }
    return &budget;
}

bool GuessBudget::has_guess(const AddressKey& key, Clock::time_point now) {
    const Budget* budget = current(key, now);
    if (budget != nullptr) return budget->guesses >= 1.0;
    // Not tracked: a full budget, unless the table has no room to track it.
    forget_full(now);
    return budgets_.size() < limits_.addresses;
}

bool GuessBudget::spend(const AddressKey& key, Clock::time_point now) {
    if (Budget* budget = current(key, now)) {
        if (budget->guesses < 1.0) return false;
        budget->guesses -= 1.0;
        return true;
    }
    forget_full(now);
    if (budgets_.size() >= limits_.addresses) return false;
    // An untracked address has a full budget, so its first guess leaves burst - 1.
    budgets_.emplace(key, Budget{limits_.burst - 1.0, now});
    return true;
}

void GuessBudget::forget_full(Clock::time_point now) {
    // A sweep at most once a refill period keeps this cheap under a flood.
    if (budgets_.size() < limits_.addresses || now - last_sweep_ < limits_.refill) return;
    last_sweep_ = now;
    std::erase_if(budgets_, [&](auto& entry) {
        const auto refilled =
            std::chrono::duration<double>(now - entry.second.as_of) / std::chrono::duration<double>(limits_.refill);
        // Worked out without writing back: entries not looked at lately still hold their old
        // count.
        return entry.second.guesses + refilled >= limits_.burst;
    });
}

}  // namespace qv::signal_server
