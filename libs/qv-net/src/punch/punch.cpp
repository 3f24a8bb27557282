// The punch loop: sweeps of probes every 100 ms, answers to the peer's
// probes, and a short grace period after success.
#include "qv/net/punch.hpp"

#include <algorithm>

#include "punch_socket.hpp"
#include "qv/auth/crypto.hpp"
#include "qv/net/address.hpp"
#include "qv/net/local_addresses.hpp"

namespace qv::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds sweep_interval{100};
constexpr milliseconds receive_wait{50};

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

milliseconds wait_until(Clock::time_point now, Clock::time_point end) {
    const auto left = std::chrono::ceil<milliseconds>(end - now);
    return std::clamp(left, milliseconds(1), receive_wait);
}

struct Punch {
    NativeSocket socket;
    const PunchToken& token;
    std::vector<asio::ip::udp::endpoint> targets;
    const PunchOptions& options;
    PunchNonce nonce{};

    // A probe we should answer: our token, not our own nonce (a probe sent to
    // one of our own addresses comes back to us). The sender's address is not
    // checked against the targets: behind a carrier NAT with address pooling,
    // or when the peer's STUN was blocked, its probes come from an address it
    // never learned; the token and the nonces are what identify it.
    bool answerable(const PunchDatagram& datagram) const {
        return datagram.kind == PunchDatagram::Kind::Probe && datagram.token == token && datagram.nonce != nonce;
    }

    void answer(const PunchNonce& peer_nonce, const asio::ip::udp::endpoint& to) const {
        detail::send_datagram(socket, as_bytes(punch_reply_text(peer_nonce)), to);
    }

    void grace(const PunchResult& result, const std::optional<PunchNonce>& answered) const {
        const auto begin = Clock::now();
        const auto end = begin + options.grace;
        const auto repeat_every = options.grace / (std::max(options.reply_repeats, 0) + 1);
        int repeats_left = answered ? options.reply_repeats : 0;
        auto next_repeat = begin + repeat_every;
        std::array<std::uint8_t, max_punch_datagram + 1> buffer{};
        for (auto now = Clock::now(); now < end && !options.stop.stop_requested(); now = Clock::now()) {
            if (repeats_left > 0 && now >= next_repeat) {
                answer(*answered, result.peer);
                --repeats_left;
                next_repeat += repeat_every;
            }
            const auto limit = repeats_left > 0 ? std::min(end, next_repeat) : end;
            if (!detail::wait_readable(socket, wait_until(now, limit))) continue;
            auto peeked = detail::take_datagram(socket, buffer, true);
            if (!peeked) continue;
            // Anything but punch traffic is the peer's QUIC: leave it queued and stop.
            if (peeked->size > max_punch_datagram) return;
            const auto datagram = parse_punch_datagram(std::span(buffer.data(), peeked->size));
            if (datagram.kind == PunchDatagram::Kind::Other) return;
            detail::take_datagram(socket, buffer, false);
            if (answerable(datagram)) answer(datagram.nonce, peeked->from);
        }
    }

    std::optional<PunchResult> run(milliseconds timeout) {
        const auto start = Clock::now();
        const auto deadline = start + timeout;
        auth::secure_random(nonce);
        const Bytes probe = as_bytes(punch_probe_text(token, nonce));
        auto last_sweep = start - std::chrono::seconds(1);
        std::array<std::uint8_t, max_punch_datagram + 1> buffer{};

        for (;;) {
            auto now = Clock::now();
            if (options.stop.stop_requested() || now >= deadline) return std::nullopt;
            if (now - last_sweep >= sweep_interval) {
                for (const auto& target : targets) detail::send_datagram(socket, probe, target);
                now = Clock::now();
                last_sweep = now;
            }
            if (!detail::wait_readable(socket, wait_until(now, deadline))) continue;
            auto received = detail::take_datagram(socket, buffer, false);
            // Longer datagrams are not truncated and read: they are not ours.
            if (!received || received->size > max_punch_datagram) continue;
            const auto datagram = parse_punch_datagram(std::span(buffer.data(), received->size));
            if (answerable(datagram)) {
                answer(datagram.nonce, received->from);
                PunchResult result{Clock::now() - start, received->from, true};
                grace(result, datagram.nonce);
                return result;
            }
            if (datagram.kind == PunchDatagram::Kind::Reply && datagram.nonce == nonce) {
                PunchResult result{Clock::now() - start, received->from, false};
                grace(result, std::nullopt);
                return result;
            }
        }
    }
};

bool is_broadcast_or_multicast(const asio::ip::address_v4& address,
                               std::span<const asio::ip::address_v4> own_broadcasts) {
    return address == asio::ip::address_v4::broadcast() || address.is_multicast() ||
           std::find(own_broadcasts.begin(), own_broadcasts.end(), address) != own_broadcasts.end();
}

}  // namespace

bool is_punch_target(const asio::ip::udp::endpoint& target, std::span<const asio::ip::address_v4> own_broadcasts) {
    const auto address = unmapped(target.address());
    if (target.port() == 0 || address.is_unspecified() || address.is_multicast()) return false;
    if (address.is_v4()) return !is_broadcast_or_multicast(address.to_v4(), own_broadcasts);
    return true;
}

std::vector<asio::ip::udp::endpoint> usable_punch_targets(std::span<const asio::ip::udp::endpoint> candidates,
                                                          std::span<const asio::ip::address_v4> own_broadcasts) {
    std::vector<asio::ip::udp::endpoint> targets;
    for (const auto& candidate : candidates) {
        if (targets.size() == max_punch_targets) break;
        if (!is_punch_target(candidate, own_broadcasts)) continue;
        if (std::find(targets.begin(), targets.end(), candidate) != targets.end()) continue;
        targets.push_back(candidate);
    }
    return targets;
}

std::optional<PunchResult> udp_punch(NativeSocket socket, const PunchToken& token,
                                     std::span<const asio::ip::udp::endpoint> targets, milliseconds timeout,
                                     const PunchOptions& options) {
    Punch punch{socket, token, usable_punch_targets(targets, local_directed_broadcasts()), options};
    if (punch.targets.empty()) return std::nullopt;
    // A time-out set through another handle of the socket (candidate gathering
    // sets its own) must not slow the probe cadence.
    detail::set_receive_timeout(socket, receive_wait);
    return punch.run(timeout);
}

}  // namespace qv::net
