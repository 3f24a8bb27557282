#pragma once
// Penalties per source address: an address whose connection ended without a
// proof (a time-out, a refusal, garbage, a wrong password) is refused new
// connections for a while, longer each time it does so again, until one of
// its connections proves itself. One table serves all of a host's endpoints
// that strangers can reach, from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>

#include <asio/ip/address.hpp>

namespace qv::net {

// The first penalty: short enough that a user who cancelled the prompt or
// mistyped the password is back before typing again.
inline constexpr std::chrono::seconds first_source_penalty{1};
// Each repeat doubles the penalty, up to this.
inline constexpr std::chrono::seconds longest_source_penalty{300};
// An address that stayed clean this long after its last penalty ended
// starts over from the first one.
inline constexpr std::chrono::minutes source_penalty_memory{10};
// Addresses remembered at once; beyond, the one whose last offence is oldest
// goes, so that strangers with many addresses cannot grow the table.
inline constexpr std::size_t penalised_sources_kept = 1024;

class SourcePenalties {
public:
    using Clock = std::chrono::steady_clock;
    using NowSource = std::function<Clock::time_point()>;

    // While `waived` says so, no penalty turns a newcomer away (they are
    // still earned and kept): the application has a refusal for everyone
    // then that it must be able to tell, as the host's lock-out is.
    using Waiver = std::function<bool()>;

    explicit SourcePenalties(NowSource now = Clock::now, std::size_t capacity = penalised_sources_kept,
                             Waiver waived = {})
        : now_(std::move(now)), capacity_(capacity == 0 ? 1 : capacity), waived_(std::move(waived)) {}

    // What is left of the penalty in force against the address, if any.
    std::optional<Clock::duration> remaining(const asio::ip::address& address);
    // Whether a newcomer from the address is refused for its penalty now.
    bool refuses(const asio::ip::address& address);
    // A connection from the address ended without a proof: returns the
    // penalty this earns it.
    Clock::duration offend(const asio::ip::address& address);
    // A connection from the address proved itself: its record goes.
    void forgive(const asio::ip::address& address);
    std::size_t size() const;

private:
    struct Entry {
        unsigned repeats = 0;  // offences before the latest, while remembered
        Clock::time_point until;
        std::list<asio::ip::address>::iterator age;
    };
    void erase(std::map<asio::ip::address, Entry>::iterator it);

    NowSource now_;
    std::size_t capacity_;
    Waiver waived_;  // asked without the table's lock held
    mutable std::mutex mutex_;
    std::map<asio::ip::address, Entry> entries_;
    std::list<asio::ip::address> by_age_;  // oldest offence first
};

}  // namespace qv::net
