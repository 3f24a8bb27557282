#pragma once
// Every number a stranger can make the server hold or do, with its reason.
// The server serves anyone who reaches its ports: whatever one connection or
// datagram can make it keep (memory, sockets, coroutines, timers) or spend
// (bandwidth, answers) has a bound here, per source and in total. Tests build
// the structs with smaller numbers; the server uses the defaults.
//
// A source is an address's network as the host counts its strangers
// (qv::net::network_of): the address itself on a local network, else its /24
// (IPv4) or /64 (IPv6), the block one subscriber is typically given.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qv::signal_server::limits {

using namespace std::chrono_literals;

// ---- Relay --------------------------------------------------------------
// The relay carries one QUIC connection between a host and a viewer that
// could not punch through: a video stream of 6-8 Mbit/s with its parity and
// QUIC's overhead, about 1.2 MB/s, plus files and clipboard copies when the
// user sends them.
struct RelayLimits {
    // A token is handed to both clients with `session`; each presents it only
    // after its own UDP punch failed: at most the candidate wait (6 s), the
    // punch (8 s) and the drain (1 s) later, so 60 s leaves a slow machine
    // four times that.
    std::chrono::seconds token_lifetime = 60s;
    // Tokens live at once. One is issued per pairing, and pairings need two
    // TLS connections with the same code, so 20,000 within a minute (333 per
    // second) is more than the signalling side lets through; a token costs
    // about 100 bytes. When full, pairings go without a token (the clients
    // then try TCP simultaneous open).
    std::size_t tokens_live = 20'000;

    // "QVRELAY " + 32 hex digits + " viewer\n" is 48 bytes: a longer line is
    // never ours.
    std::size_t line_max = 64;
    // The clients write the whole line in one write right after connecting;
    // a line not complete within this is a stranger's.
    std::chrono::milliseconds line_time = 5s;
    // The two clients' punches end at different moments: each waited up to
    // 6 s for the other's candidates and gathered its own (STUN, 0.8 s)
    // before its 8 s punch. 30 s covers that spread on a slow link; only
    // holders of a live token ever wait (one per token and role).
    std::chrono::milliseconds partner_wait = 30s;

    // Hand-shakes reading their line or waiting for their partner. A stranger
    // without a token is gone within line_time; a real hand-shake takes one
    // round trip or waits for its partner.
    std::size_t handshakes_total = 1024;
    std::size_t handshakes_per_source = 8;

    // Relays at once, each two sockets and two buffers (2 x buffer_bytes):
    // 2,000 relays hold 256 MiB of buffers at most and 4,000 descriptors,
    // which a small VPS has; as video they need 2.4 GB/s, far above
    // total_rate, which then shares the link among them.
    std::size_t relays_total = 2000;
    // Relay ends (one per socket) from one source: a host and a viewer behind
    // one NAT count twice. Sixteen lets an office run eight relayed sessions.
    std::size_t relay_ends_per_source = 16;

    // A relay that carried no byte either way for this long carries nothing
    // any more: the QUIC connection in it timed out long before (after 25 s
    // of silence). Ends relays whose clients vanished without closing, and a
    // reader that stopped reading.
    std::chrono::milliseconds idle_limit = 120s;

    // Bytes held per direction of a relay: one read's worth. A reader that
    // stops reading stalls the writer through TCP's own flow control.
    std::size_t buffer_bytes = 64 * 1024;

    // Bytes per second one relay forwards, both directions together: 16 MB/s
    // (128 Mbit/s) is ten times a video stream, so a file sent during a
    // session still moves at a broadband's speed, while one relay cannot take
    // the whole link of a server with a 1 Gbit/s port.
    std::uint64_t rate_bytes = 16'000'000;
    // What a relay may send at once after a quiet while: four buffers, so a
    // key frame (a few hundred KB) is not held back.
    std::uint64_t burst_bytes = 256 * 1024;
    // Bytes per second all relays forward together: 100 MB/s is 800 Mbit/s
    // out (and as much in), what a cheap VPS's 1 Gbit/s port carries while
    // the signalling and STUN traffic still get through.
    std::uint64_t total_rate_bytes = 100'000'000;
    std::uint64_t total_burst_bytes = 4 * 1024 * 1024;
};

// ---- STUN ---------------------------------------------------------------
// Anyone can send a UDP datagram with any source address, so the responder
// must be worthless as a reflector: answers are small, never much larger than
// what provoked them, and few per source.
struct StunLimits {
    // How many bytes an answer may be longer than its request. The clients send
    // the plain 20-byte Binding request, and the shortest answer that carries
    // their address is 32 bytes (IPv4) or 44 (IPv6): 24 answers them and no
    // more. A spoofed victim gets at most per_source_rate answers of 44 bytes
    // a second (under 1 KB/s) from us, a reflection worth nothing.
    std::size_t answer_growth = 24;

    // A client asks once per rendezvous, and retries are seconds apart; ten a
    // second with a burst of twenty also serves a lab where many clients
    // share one NAT address.
    double per_source_rate = 10.0;
    double per_source_burst = 20.0;
    // 20,000 answers a second of at most 44 bytes: under 1 MB/s out, one core
    // a small fraction busy.
    double total_rate = 20'000.0;
    double total_burst = 2'000.0;
    // Sources remembered at once (about 100 bytes each); beyond, the least
    // recently seen is forgotten. Forgetting a source gives it a full burst
    // again, which the total rate still bounds.
    std::size_t sources_kept = 4096;
};

// ---- Signalling ---------------------------------------------------------
// The TLS connections of hosts and viewers: a registered host holds one for
// as long as it waits for a controller, a viewer one for its rendezvous.
struct SignallingLimits {
    // A TLS hand-shake takes a round trip or two, and a client gives up on
    // its own after 5 s. Ten seconds covers a slow path twice over; a
    // connection that has not finished by then is a stranger holding a
    // socket. The same limit covers the wait for the first bytes, which come
    // with the client's first segment.
    std::chrono::milliseconds tls_handshake = 10s;
    // Clients send their hello in the same breath as the hand-shake's end.
    std::chrono::milliseconds hello = 10s;
    // The line framing's own limit, line feed included (qv::signal).
    std::size_t line_bytes = 65536;

    // Connections from one source, hello sent or not. Many hosts may sit
    // behind one company or carrier NAT, so the number is generous; it still
    // keeps one source from taking the server.
    std::size_t connections_per_source = 256;
    // Connections of one source that have not sent their hello: a client
    // needs one at a time. Idle strangers that never speak run into this.
    std::size_t unspoken_per_source = 16;
    // Every connection: idle registered hosts are most of them, and the aim
    // is 100,000 of those on one machine.
    std::size_t connections_total = 150'000;
    // Connections before their hello, in total: hand-shakes cost CPU, and
    // strangers from many sources must not hold every slot.
    std::size_t unspoken_total = 10'000;

    // Codes a viewer may try from one source: a viewer for a code whose host
    // is not on line spends one guess (one for a host that is costs none).
    // Twenty at once (a user who mistypes, a few viewers behind one NAT),
    // then one more every five minutes: at most 20 + 288 = 308 guesses a
    // day per source, against 56^10 codes. A spent budget refuses every
    // viewer of that source, host or no host, so the refusal tells a guesser
    // nothing.
    double guess_burst = 20;
    std::chrono::seconds guess_refill = 5min;
    // Sources whose budget is being refilled. A full budget is not kept, so
    // this counts only sources that guessed in the last 100 minutes (about
    // 100 bytes each). When the table is full, new sources get no guesses
    // until it empties: the safe side.
    std::size_t guess_sources = 100'000;

    // A viewer for a code whose host is not on line waits this long for it;
    // the viewer itself gives up after 15 s.
    std::chrono::milliseconds viewer_wait = 20s;
    // A pairing's clients leave once their rendezvous ends: the longest
    // (candidates, punch, relay attempt, TCP simultaneous open) takes under a
    // minute. Past this the server ends the pairing.
    std::chrono::milliseconds pairing = 90s;

    // A ping to every registered host and waiting viewer at this interval;
    // a write the client's machine never acknowledges fails after
    // `unacknowledged` (the kernel's TCP_USER_TIMEOUT), so a host gone
    // silently is noticed within 45 s and its code is free again.
    std::chrono::milliseconds ping_interval = 15s;
    std::chrono::milliseconds unacknowledged = 30s;
    // TCP keep-alive on every connection as well: the first probe after 15 s
    // of silence, then one every 5 s, three in all.
    std::chrono::seconds keepalive_idle = 15s;
    std::chrono::seconds keepalive_interval = 5s;
    int keepalive_probes = 3;

    // Messages queued for one client: a client reads everything at once,
    // so a full queue is one that stopped reading, and it is closed.
    std::size_t queued_messages = 64;
    // After a goodbye the client closes at once; a connection whose client
    // does not is closed after this.
    std::chrono::milliseconds goodbye_linger = 3s;
};

}  // namespace qv::signal_server::limits
