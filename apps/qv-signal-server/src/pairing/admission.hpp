#pragma once
// What one source address may hold and try: its connections (all, and those
// that have not sent their hello) and its budget of code guesses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include <asio/ip/address.hpp>

namespace qv::signal_server {

// A source as the limits count it: the network of its address, as the host
// counts its strangers (qv::net::network_of).
using AddressKey = asio::ip::address;
AddressKey address_key(const asio::ip::address& address);
using AddressKeyHash = std::hash<asio::ip::address>;

struct ConnectionLimits {
    std::size_t per_address;
    std::size_t unspoken_per_address;
    std::size_t in_total;
    std::size_t unspoken_in_total;
};

// Counts the connections of each address. A connection is admitted
// unspoken, becomes spoken with its hello, and leaves either way.
class ConnectionTally {
public:
    explicit ConnectionTally(ConnectionLimits limits) : limits_(limits) {}

    // False when the address or the server is at its limit.
    bool admit(const AddressKey& key);
    void spoke(const AddressKey& key);
    void leave(const AddressKey& key, bool spoken);

    std::size_t total() const { return total_; }
    std::size_t unspoken() const { return unspoken_; }

private:
    struct Counts {
        std::size_t all = 0;
        std::size_t unspoken = 0;
    };
    ConnectionLimits limits_;
    std::unordered_map<AddressKey, Counts, AddressKeyHash> counts_;
    std::size_t total_ = 0;
    std::size_t unspoken_ = 0;
};

struct GuessLimits {
    double burst;                                // guesses at once
    std::chrono::steady_clock::duration refill;  // one more guess after each
    std::size_t addresses;                       // addresses tracked at most
};

// A budget of code guesses per address: a burst, then a slow refill. An
// address with a full budget is forgotten, so the table holds only
// addresses that guessed lately.
class GuessBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit GuessBudget(GuessLimits limits) : limits_(limits) {}

    // Whether the address has a guess left (spends nothing).
    bool has_guess(const AddressKey& key, Clock::time_point now);
    // Spends one guess; false when none was left.
    bool spend(const AddressKey& key, Clock::time_point now);
    std::size_t tracked() const { return budgets_.size(); }

private:
    struct Budget {
        double guesses;
        Clock::time_point as_of;
    };
    // The address's budget brought up to `now`; nullptr for a full one that is not kept.
    Budget* current(const AddressKey& key, Clock::time_point now);
    void forget_full(Clock::time_point now);

    GuessLimits limits_;
    std::unordered_map<AddressKey, Budget, AddressKeyHash> budgets_;
    Clock::time_point last_sweep_{};
};

}  // namespace qv::signal_server
