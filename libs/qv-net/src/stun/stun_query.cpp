// stun_query: one binding request per server, answers collected until the
// time-out or until every server answered.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/basic_resolver.hpp>

#include "qv/net/stun.hpp"
#include "stun_socket.hpp"

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
    asio::ip::udp::endpoint server;
    StunTransactionId id;
    Clock::time_point sent;
};

StunTransactionId fresh_transaction_id() {
    StunTransactionId id{};
    if (gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size()) != 0) {
        // The id only pairs answers with requests; any spread of values serves.
        std::random_device device;
        for (auto& byte : id) byte = static_cast<std::uint8_t>(device());
    }
    return id;
}

// Puts back the receive time-out found on entry: the punch that follows on the
// same socket relies on its own.
class ReceiveTimeoutGuard {
public:
    explicit ReceiveTimeoutGuard(NativeSocket socket) : socket_(socket), timeout_(detail::receive_timeout(socket)) {}
    ~ReceiveTimeoutGuard() {
        if (timeout_) detail::set_receive_timeout(socket_, *timeout_);
    }
    ReceiveTimeoutGuard(const ReceiveTimeoutGuard&) = delete;
    ReceiveTimeoutGuard& operator=(const ReceiveTimeoutGuard&) = delete;

private:
    NativeSocket socket_;
    std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace

std::vector<StunResponse> stun_query(NativeSocket socket, std::span<const asio::ip::udp::endpoint> servers,
                                     std::chrono::milliseconds timeout) {
    std::vector<StunResponse> responses;
    ReceiveTimeoutGuard guard(socket);

    std::vector<Pending> pending;
    for (const auto& server : servers) {
        const auto id = fresh_transaction_id();
        const auto request = stun_binding_request(id);
        if (!detail::send_datagram(socket, request, server)) continue;
        pending.push_back({server, id, Clock::now()});
    }
    if (pending.empty()) return responses;

    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> buffer(1500);
    while (!pending.empty()) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const auto capped =
            std::min<std::chrono::milliseconds::rep>(remaining.count(), std::numeric_limits<std::uint32_t>::max());
        if (!detail::set_receive_timeout(socket, std::chrono::milliseconds(std::max<std::int64_t>(capped, 1)))) break;

        const auto received = detail::receive_datagram(socket, buffer);
        if (received.status == detail::ReceiveStatus::timed_out) break;
        // An ICMP port-unreachable surfaces as a reset on some systems: keep listening.
        if (received.status == detail::ReceiveStatus::failed) continue;

        const auto message = parse_stun_message(std::span(buffer).first(received.size));
        if (!message || message->type != stun_binding_success_type) continue;
        const auto match = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
            return p.id == message->id && p.server == received.source &&
                   p.server.data()->sa_family == received.source.data()->sa_family;
        });
        if (match == pending.end()) continue;
        const auto rtt = std::max(Clock::now() - match->sent, Clock::duration::zero());
        pending.erase(match);
        if (message->mapped) responses.push_back({*message->mapped, rtt});
    }
    return responses;
}

namespace {

// "host:port" or "[v6]:port"; nothing when malformed.
std::optional<std::pair<std::string, std::string>> split_endpoint(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

// One lookup of one name, shared by every call that waits for it.
struct Lookup {
    bool done = false;
    std::optional<asio::ip::udp::endpoint> result;
};

// The lookups still running, by name, for every call in the process. Never
// destroyed: a lookup that hangs may outlive everything else.
struct Lookups {
    std::mutex mutex;
    std::condition_variable finished;
    std::map<std::string, std::shared_ptr<Lookup>, std::less<>> running;
};

Lookups& running_lookups() {
    static auto* lookups = new Lookups;
    return *lookups;
}

// The running lookup of `name`, or a new one on a thread of its own.
std::shared_ptr<Lookup> lookup_of(Lookups& lookups, const std::string& name, const StunResolver& resolve) {
    if (auto it = lookups.running.find(name); it != lookups.running.end()) return it->second;
    auto lookup = std::make_shared<Lookup>();
    lookups.running.emplace(name, lookup);
    try {
        std::thread([&lookups, name, lookup, resolve] {
            auto resolved = resolve ? resolve(name) : resolve_stun_endpoint(name);
            std::lock_guard lock(lookups.mutex);
            lookup->result = std::move(resolved);
            lookup->done = true;
            lookups.running.erase(name);
            lookups.finished.notify_all();
        }).detach();
    } catch (...) {
        lookups.running.erase(name);
        throw;
    }
    return lookup;
}

}  // namespace

std::optional<asio::ip::udp::endpoint> resolve_stun_endpoint(const std::string& endpoint) {
    const auto parts = split_endpoint(endpoint);
    if (!parts) return std::nullopt;
    asio::io_context io;
    asio::ip::udp::resolver resolver(io);
    asio::error_code ec;
    const auto results = resolver.resolve(parts->first, parts->second, ec);
    if (ec || results.empty()) return std::nullopt;
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) return entry.endpoint();
    }
    return results.begin()->endpoint();
}

std::vector<asio::ip::udp::endpoint> resolve_stun_servers(std::span<const std::string> endpoints,
                                                          std::chrono::milliseconds bound,
                                                          const StunResolver& resolve) {
    auto& lookups = running_lookups();
    std::unique_lock lock(lookups.mutex);
    std::vector<std::shared_ptr<Lookup>> wanted;
    for (const auto& name : endpoints) wanted.push_back(lookup_of(lookups, name, resolve));
    lookups.finished.wait_for(lock, bound, [&] {
        return std::all_of(wanted.begin(), wanted.end(), [](const auto& lookup) { return lookup->done; });
    });
    std::vector<asio::ip::udp::endpoint> servers;
    for (const auto& lookup : wanted) {
        if (lookup->done && lookup->result) servers.push_back(*lookup->result);
    }
    return servers;
}

std::vector<asio::ip::udp::endpoint> default_stun_servers() {
    const auto endpoints = built_in_stun_endpoints();
    return resolve_stun_servers(endpoints, std::chrono::milliseconds(1000));
}

}  // namespace qv::net
