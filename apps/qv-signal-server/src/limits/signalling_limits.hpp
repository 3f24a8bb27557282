#pragma once
// What a stranger can make the signalling side hold or do, per source
// address and in total, each number with its reason.
#include <chrono>
#include <cstddef>

#include "qv/signal/wire.hpp"

namespace qv::signal_server::limits {

using namespace std::chrono_literals;

// A TLS hand-shake takes a round trip or two; a client gives up on its own
// after 5 s. Ten seconds covers a slow path twice over; a connection that
// has not finished by then is a stranger holding a socket.
inline constexpr auto tls_handshake = 10s;

// The first bytes (a TLS record or the relay line's "QVRELAY ") come with the
// client's first segment; the hand-shake's own limit covers their wait.
inline constexpr auto first_bytes = tls_handshake;

// Clients send their hello right after the hand-shake, in the same breath.
inline constexpr auto hello = 10s;

// The framing's own limit on one line, line feed included.
inline constexpr std::size_t line_bytes = signal::max_signal_line;

// Connections from one source address (IPv4 address, or IPv6 /64), hello
// sent or not. Many hosts may sit behind one company or carrier NAT, so the
// number is generous; it still keeps one address from taking the server.
inline constexpr std::size_t connections_per_address = 256;

// Connections that have not yet sent their hello, per address: a client
// needs one at a time (two while a relay hand-shake runs beside it). This is
// what idle strangers that never speak run into first.
inline constexpr std::size_t unspoken_per_address = 16;

// Every connection the server holds: idle registered hosts are most of them,
// and the aim is 100,000 of those on one machine.
inline constexpr std::size_t connections_in_total = 150'000;

// Connections before their hello, in total: TLS hand-shakes cost CPU, and
// strangers from many addresses must not hold every slot.
inline constexpr std::size_t unspoken_in_total = 10'000;

// Codes a viewer may try from one address: a viewer for a code with no host
// spends one guess. Twenty at once (a user who mistypes, a few viewers
// behind one NAT), then one more every five minutes: at most 20 + 288 = 308
// guesses a day per address, against 56^10 codes. When the budget is spent
// every viewer from that address is refused, whether its code has a host or
// not, so the refusal tells a guesser nothing.
inline constexpr double guess_burst = 20;
inline constexpr auto guess_refill = 5min;
inline constexpr std::size_t guesses_per_day = 20 + 24 * 60 / 5;

// Addresses whose guess budget is being refilled. A full budget is not kept,
// so this counts only addresses that guessed in the last 100 minutes. When
// the table is full, new addresses get no guesses until it empties: the
// safe side, at a few megabytes.
inline constexpr std::size_t guess_table_addresses = 100'000;

// A viewer for a code whose host is not on line waits this long for it; the
// viewer itself gives up after 15 s.
inline constexpr auto viewer_wait = 20s;

// A pairing's clients leave once their rendezvous ends; the longest (punch,
// relay attempt, TCP simultaneous open) takes under a minute. Past this the
// server ends the pairing.
inline constexpr auto pairing = 90s;

// A Ping to every registered host and waiting viewer at this interval: the
// write that is never acknowledged fails after `unacknowledged` (the
// kernel's TCP_USER_TIMEOUT), so a host gone silently is noticed within 45 s
// and its code is free again.
inline constexpr auto ping_interval = 15s;
inline constexpr auto unacknowledged = 30s;

// TCP keep-alive on every connection as well: the first probe after 15 s of
// silence, then every 5 s, 3 probes.
inline constexpr auto keepalive_idle = 15s;
inline constexpr auto keepalive_interval = 5s;
inline constexpr int keepalive_probes = 3;

// Messages queued for one client that it does not read: a client reads
// everything at once, so a full queue is one that stopped reading.
inline constexpr std::size_t queued_messages = 64;

// After a goodbye the client closes at once; a connection whose client does
// not is closed after this.
inline constexpr auto goodbye_linger = 3s;

}  // namespace qv::signal_server::limits
