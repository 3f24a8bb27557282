// The endpoint: one UDP socket, a receive loop that routes packets to
// connections by connection ID, server accept, client connect, version
// negotiation and stateless reset. Strand only, except the public calls.
#include <algorithm>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_internal.hpp"
#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/net/close_codes.hpp"

namespace qv::net {

namespace detail {

namespace {

// How long a client has to come back with the token of a Retry.
constexpr ngtcp2_duration retry_token_lifetime = 10 * NGTCP2_SECONDS;

// Zeroes the whole storage first, so the bytes past the address are the same each time. The
// returned length tells the token functions how much of it counts. Making and checking a Retry
// token must both go through here, so that the same peer gives the same bytes.
ngtcp2_socklen address_of(const asio::ip::udp::endpoint& endpoint, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, endpoint.data(), endpoint.size());
    return static_cast<ngtcp2_socklen>(endpoint.size());
}

}  // namespace

// The explicit length keeps zero bytes inside an ID. The key owns its bytes, so it may outlive the
// receive buffer that the ID was read from.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

EndpointImpl::EndpointImpl(asio::ip::udp::socket socket_in, bool is_server_in, std::optional<ServerConfig> config)
    : strand(asio::make_strand(socket_in.get_executor())),
      socket(std::move(socket_in)),
      is_server(is_server_in),
      server_config(std::move(config)),
      io(socket),
      accept_signal_(strand),
      proof_timer_(strand),
      closing_timer_(strand) {
    // Both secrets are drawn anew for each endpoint object, so a Retry token made by another
    // endpoint, or before a restart, does not verify here.
    gnutls_rnd(GNUTLS_RND_KEY, reset_secret.data(), reset_secret.size());
    gnutls_rnd(GNUTLS_RND_KEY, token_secret.data(), token_secret.size());
    // The error is swallowed on purpose: with a socket that is not open, local stays a default
    // endpoint and make_endpoint_with reports the failure through its own is_open test.
    asio::error_code ec;
    local = socket.local_endpoint(ec);
}

Endpoint EndpointImpl::make_handle(std::shared_ptr<EndpointImpl> impl) {
    auto handle = std::make_shared<EndpointHandle>();
    handle->impl = std::move(impl);
    return Endpoint(std::move(handle));
}

// Gives null for an Endpoint without a handle, so callers have to test the result.
std::shared_ptr<EndpointImpl> EndpointImpl::impl_of(const Endpoint& endpoint) {
    return endpoint.handle_ ? endpoint.handle_->impl : nullptr;
}

// The loop calls shared_from_this, so the object must already be held by a shared_ptr; that is why
// this cannot happen in the constructor.
void EndpointImpl::start() { asio::co_spawn(strand, receive_loop(), asio::detached); }

// Each turn waits until the socket is readable, takes up to four batches, and then lets every
// connection that got a packet write once. If ten packets of a turn belong to one connection, the
// set holds it once and it answers all ten in a single write(). The self pointer keeps the
// endpoint alive for as long as the loop runs.
asio::awaitable<void> EndpointImpl::receive_loop() {
    auto self = shared_from_this();
    std::set<std::shared_ptr<ConnectionImpl>> touched;
    // Batches taken before the connections answer: enough for acknowledgements
    // to gather, few enough that a flood cannot starve the sending side.
    constexpr int batches_per_turn = 4;
    for (;;) {
        auto waiting = io.wait_readable();
        // Set before the coroutine suspends, because a shutdown that runs on the strand meanwhile
        // reads it in close_when_idle to learn that a wait is still out on the socket.
        receiving_ = true;
        asio::error_code ec = co_await std::move(waiting);
        receiving_ = false;
        // The endpoint may have been shut down while the loop was suspended, so this comes before
        // anything touches the socket again.
        if (shut_down_ || !socket.is_open()) break;
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        for (int batch = 0; batch < batches_per_turn && !shut_down_; ++batch) {
            auto packets = io.receive(ec);
            if (ec == asio::error::bad_descriptor) co_return;
            // Any other failure is a truncated packet or an ICMP report: a
            // lost packet, nothing more.
            auto ts = now_ts();
            for (const auto& packet : packets) {
                if (shut_down_) break;
                handle_datagram(packet.from, packet.data, ts, touched);
            }
            // A batch that is not full means the socket had no more to give for now; back to
            // waiting rather than asking again for nothing.
            if (packets.size() < PacketIo::batch_packets) break;
        }
        // The set holds a share of each connection, so one that was removed from the maps during
        // the batches still exists here.
        for (const auto& connection : touched) connection->write();
        touched.clear();
    }
    // With receiving_ now false, this closes the socket at once, unless an asynchronous send is
    // still out; then that send's handler does it.
    if (shut_down_) close_when_idle();
}

// The order of the lookups decides what a packet means: first a live connection with this ID, then
// a recently closed one, then a possible new client, and last an ID nobody knows. Testing for new
// clients earlier would let a late packet of an old connection open another one.
void EndpointImpl::handle_datagram(const asio::ip::udp::endpoint& from, std::span<std::uint8_t> data, ngtcp2_tstamp ts,
                                   std::set<std::shared_ptr<ConnectionImpl>>& touched) {
    if (data.empty()) return;
    ngtcp2_version_cid vc{};
    // A short header does not carry the length of its connection ID, so it has to be given. Every
    // ID this endpoint hands out must therefore be scid_length bytes long, the one in a Retry
    // included.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), scid_length);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (is_server) send_version_negotiation(from, vc);
        return;
    }
    if (rv != 0) return;
    const auto key = cid_key(vc.dcid, vc.dcidlen);
    if (auto it = by_cid_.find(key); it != by_cid_.end()) {
        // A copy, not a reference into the map: on_packet may lead to this ID being erased, and
        // the connection is still needed for touched.
        auto connection = it->second;
        connection->on_packet(from, data, ts);
        touched.insert(connection);
        return;
    }
    // The packet ends here whether or not there is an answer to send, so leftovers of a closed
    // connection neither open a new one nor draw a stateless reset.
    if (auto closed = closed_.find(key, from, data.size(), Clock::now()); closed.known) {
        if (closed.answer) send_stateless(from, *closed.answer);
        return;
    }
    // The top bit of the first byte marks a long header: 0xC0 & 0x80 is 0x80, so long; 0x40 & 0x80
    // is 0, so short.
    bool long_header = (data[0] & 0x80) != 0;
    if (long_header) {
        // Here closed is the endpoint's own flag again; the lookup result of the same name ended
        // with the if above. A closed endpoint goes on serving its connections but takes no new
        // ones.
        if (is_server && server_config && !closed) accept_initial(from, data, ts, touched);
        return;
    }
    // A short header with an unknown ID: the peer may believe in a connection this endpoint no
    // longer has, and the reset lets it give up before its idle timeout.
    send_stateless_reset(from, vc, data.size());
}

// The checks run from cheap to costly: parse the header, refuse if newcomers are unwanted, settle
// the Retry question, ask admission_of, and only then create a connection. Until that last step
// the client gets at most one small packet and no connection state.
void EndpointImpl::accept_initial(const asio::ip::udp::endpoint& from, std::span<std::uint8_t> data, ngtcp2_tstamp ts,
                                  std::set<std::shared_ptr<ConnectionImpl>>& touched) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, data.data(), data.size()) != 0) return;
    if (refusing_newcomers) {
        refuse_initial(from, header, NGTCP2_CONNECTION_REFUSED, close_reason_busy);
        tell_turned_away(from.address());
        return;
    }
    // Ended connections must leave the list before it is looked at: the Retry decision asks
    // whether it is empty, and admission_of counts its entries.
    forget_ended_unproven();
    // Anyone can send an Initial from an address that is not theirs (its keys
    // come from an ID the sender picks). While the endpoint is idle the first
    // comes in at once; after that only a client that answered a Retry from
    // its address gets a connection, so forged Initials hold nothing. The
    // first one's end is held against its address only once the address
    // showed it is there (see charge).
    std::optional<ngtcp2_cid> original;
    // The first byte tells a Retry token from other kinds. An Initial with some other token is
    // treated like one without a token, so it may still be sent a Retry.
    if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        original = verify_retry_token(from, header, ts);
        if (!original) {
            refuse_initial(from, header, NGTCP2_INVALID_TOKEN, "invalid token");
            tell_turned_away(from.address());
            return;
        }
    } else if (!unproven_.empty()) {
        // Nothing is remembered about this client. What is needed to recognise it travels in the
        // token, and it comes back through the branch above.
        send_retry(from, header, ts);
        return;
    }
    switch (admission_of(from.address())) {
    case Admission::admit: break;
    case Admission::drop:
        // The first Initial with this destination ID is dropped without a word; if it is seen
        // again, the case falls through and the client is told. A client keeps this ID when it
        // repeats its first Initial, so one that is really there learns of the refusal on its next
        // try.
        if (!dropped_once_.again(cid_key(header.dcid.data, header.dcid.datalen), Clock::now())) return;
        [[fallthrough]];
    case Admission::refuse:
        refuse_initial(from, header, NGTCP2_CONNECTION_REFUSED, close_reason_busy);
        tell_turned_away(from.address());
        return;
    }
    // After a Retry, header.dcid is the ID the Retry gave out, so the one the client chose at
    // first is passed separately, taken from the token. Null means there was no Retry and
    // header.dcid is still the client's own choice.
    auto connection = ConnectionImpl::create_server(shared_from_this(), *server_config, from, header,
                                                    original ? &*original : nullptr);
    if (!connection) {
        log::warn("qv_net::quic", "接受 QUIC 连接失败：{}", connection.error().display());
        return;
    }
    connections_.insert(*connection);
    // Registered before on_packet sees the first packet, so that whatever this packet sets off
    // finds the entry. Appending keeps the list ordered by since, and the proof timer relies on
    // the front being the oldest.
    unproven_.push_back({*connection, from.address(), network_of(from.address()), Clock::now()});
    counters->unproven.store(unproven_.size());
    arm_proof_timer();
    (*connection)->on_packet(from, data, ts);
    touched.insert(*connection);
}

// Penalties are asked first and decide alone. Otherwise the waiting connections are counted: with
// three waiting, one from the same address and two from the same network, the total is 3, address
// goes up by one and network by two. Without per_source only the total is filled in.
Admission EndpointImpl::admission_of(const asio::ip::address& address) {
    if (penalties && penalties->refuses(address)) return Admission::refuse;
    WaitingCounts counts{unproven_.size()};
    if (per_source) {
        const auto network = network_of(address);
        for (const auto& entry : unproven_) {
            if (entry.address == address) ++counts.address;
            if (entry.network == network) ++counts.network;
        }
    }
    // Maps 32 random bits to a percentage from 0 up to but not including 100: 2147483648 gives 50,
    // and the largest value, 4294967295, stays just below 100.
    std::uint32_t random = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &random, sizeof random);
    const double draw = static_cast<double>(random) * 100.0 / 4294967296.0;
    return admission_for(counts, admission, per_source, draw);
}

// Charging comes before admit_without_proof because the address pointer leads into the list entry
// that call erases. With the entry gone, leave_unproven finds nothing when the close is processed,
// so the same address is not charged twice.
void EndpointImpl::give_way(const std::shared_ptr<ConnectionImpl>& connection, std::uint64_t code,
                            std::string_view reason) {
    auto keep = connection;
    // Its time to prove itself ran out: that is held against its address
    // whatever the close below says.
    if (const auto* address = unproven_address(keep.get())) charge(*keep, *address);
    admit_without_proof(keep.get());
    keep->turn_away(code, reason);
}

void ConnectionImpl::turn_away(std::uint64_t code, std::string_view reason) {
    accepted_ = true;
    close_local(code, reason, CloseReason::Kind::Local);
}

// Works in two passes because leave_unproven erases from unproven_, which would break the loop
// over it. The raw pointers stay valid, since each entry holds its connection until its own turn
// comes.
void EndpointImpl::forget_ended_unproven() {
    std::vector<const ConnectionImpl*> ended;
    for (const auto& entry : unproven_) {
        if (!entry.connection->open()) ended.push_back(entry.connection.get());
    }
    for (const auto* connection : ended) leave_unproven(connection);
}

// Does nothing for a connection that is no longer in the list, so it may be called again, as
// remove_connection does, without a second charge. The reason and the address are used before the
// entry is erased.
void EndpointImpl::leave_unproven(const ConnectionImpl* connection) {
    const auto* address = unproven_address(connection);
    if (!address) return;
    const auto& reason = connection->ended_reason();
    if (reason && ended_against_source(*reason)) charge(*connection, *address);
    admit_without_proof(connection);
}

void EndpointImpl::charge(const ConnectionImpl& connection, const asio::ip::address& address) {
    // An address that never showed it is there may be someone else's, put
    // on an Initial (or a close) by whoever wants that someone refused.
    if (penalties && connection.address_is_shown()) penalties->offend(address);
}

// Only takes the entry out, with no word to the penalties either way; callers charge or forgive
// beforehand. The counter is updated with the list because stats() reads the counter, not the
// list.
void EndpointImpl::admit_without_proof(const ConnectionImpl* connection) {
    std::erase_if(unproven_, [connection](const Unproven& entry) { return entry.connection.get() == connection; });
    counters->unproven.store(unproven_.size());
}

// The pointer leads into unproven_ and is good only until the list next changes. Null means the
// connection is not, or no longer, waiting for proof.
const asio::ip::address* EndpointImpl::unproven_address(const ConnectionImpl* connection) const {
    const auto entry = std::find_if(unproven_.begin(), unproven_.end(), [connection](const Unproven& waiting) {
        return waiting.connection.get() == connection;
    });
    return entry == unproven_.end() ? nullptr : &entry->address;
}

// The opposite of leave_unproven: a peer that proved itself clears what was held against its
// address. The address is read before its entry goes.
void EndpointImpl::admit(const ConnectionImpl* connection) {
    if (const auto* address = unproven_address(connection); address && penalties) penalties->forgive(*address);
    admit_without_proof(connection);
}

// Runs its effects once, however often it is called. The endpoint is told even when the connection
// has already closed, so its address is still forgiven; only the wider window needs an open
// connection.
void ConnectionImpl::proven() {
    if (proven_) return;
    proven_ = true;
    if (auto endpoint = owner()) endpoint->admit(this);
    if (!open()) return;
    // Until now the narrow window of an unproven connection bounded what the
    // peer could make us hold; from here it is the full connection window.
    // Streams whose reader waits (a file for the disk) keep their whole
    // stream window each; with room for every stream the peer may open at
    // once, the others (input, control, clipboard) never wait for them.
    const std::uint64_t widening =
        settings_.receive_window - std::min(settings_.receive_window, settings_.unproven_receive_window);
    // With a receive window of 100, an unproven window of 30 and 4 streams of 20 each, this adds
    // 70 + 80 = 150. The min above keeps the subtraction from wrapping round when the unproven
    // window is the larger one: the widening is then 0.
    ngtcp2_conn_extend_max_offset(conn, widening + static_cast<std::uint64_t>(settings_.max_concurrent_bidi_streams) *
                                                       settings_.stream_receive_window);
    // The peer learns of the new limit only from a packet, so one has to be scheduled even if
    // there is nothing else to send.
    schedule_write();
}

// One timer serves the whole list: it is set for the front entry, which is the oldest and so the
// first to run out. Calling this again for the same front changes nothing.
void EndpointImpl::arm_proof_timer() {
    if (unproven_.empty() || shut_down_) return;
    auto at = unproven_.front().since + proof_limit;
    if (at == proof_timer_at_) return;
    proof_timer_at_ = at;
    proof_timer_.expires_at(at);
    proof_timer_.async_wait(asio::bind_executor(strand, [self = shared_from_this(), at](asio::error_code ec) {
        // Moving the timer cancels the earlier wait, but a handler that was already queued still
        // arrives without an error. The comparison drops it, since proof_timer_at_ then holds a
        // different time.
        if (ec || self->proof_timer_at_ != at) return;
        // Marks the timer as not set; otherwise arm_proof_timer could take the next entry for one
        // it is already waiting for.
        self->proof_timer_at_ = Clock::time_point::max();
        self->on_proof_timer();
    }));
}

void EndpointImpl::on_proof_timer() {
    // Those that ended by themselves go first, so they are judged by the reason they ended and not
    // as having run out of time.
    forget_ended_unproven();
    auto now = Clock::now();
    // Ends because give_way takes the front entry out each time. If the limit were 10 s and two
    // entries dated from second 0 and second 4, the first would go at 10 and arm_proof_timer would
    // set the timer for 14.
    while (!unproven_.empty() && unproven_.front().since + proof_limit <= now) {
        // A copy, because give_way erases the entry it comes from. For the same reason claimed and
        // the address are read before that call.
        auto connection = unproven_.front().connection;
        // Taken by the application: it was checking the peer, which did not
        // prove itself in time (its user kept the prompts open too long).
        // Still in the queue: nobody came to check it.
        bool claimed = !connection->unclaimed();
        if (!claimed) tell_turned_away(unproven_.front().address);
        give_way(connection, claimed ? close_code_auth_failed : close_code_busy,
                 claimed ? close_reason_auth_timeout : close_reason_busy);
    }
    arm_proof_timer();
}

// Keeps no state: the token is made with token_secret from the client's address, the new ID, the
// client's original ID and the time, and verify_retry_token checks all that when it returns. Any
// failure on the way sends nothing, and the client repeats its Initial.
void EndpointImpl::send_retry(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial, ngtcp2_tstamp ts) {
    ngtcp2_cid retry_scid{};
    // The client will use this ID as the destination of its next Initial, so it must have the
    // length that handle_datagram expects.
    retry_scid.datalen = scid_length;
    gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen);
    sockaddr_storage address{};
    auto length = address_of(to, address);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    auto token_length = ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(),
                                                           initial.version, reinterpret_cast<sockaddr*>(&address),
                                                           length, &retry_scid, &initial.dcid, ts);
    if (token_length < 0) return;
    // Far smaller than the padded Initial that provoked it.
    std::array<std::uint8_t, 256> packet{};
    auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), initial.version, &initial.scid, &retry_scid,
                                       &initial.dcid, token.data(), static_cast<std::size_t>(token_length));
    if (n > 0) send_stateless(to, std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)));
}

// The client now addresses the ID from the Retry, so initial.dcid must be the one the token was
// made for. A token also fails when it comes from another address or port, was made with another
// secret, or is too old: issued at second 0, it is no longer good at second 11. The timestamps
// here and in send_retry both come from the receive loop, so they share one clock.
std::optional<ngtcp2_cid> EndpointImpl::verify_retry_token(const asio::ip::udp::endpoint& from,
                                                           const ngtcp2_pkt_hd& initial, ngtcp2_tstamp ts) const {
    sockaddr_storage address{};
    auto length = address_of(from, address);
    ngtcp2_cid original{};
    if (ngtcp2_crypto_verify_retry_token(&original, initial.token.base, initial.token.len, token_secret.data(),
                                         token_secret.size(), initial.version, reinterpret_cast<sockaddr*>(&address),
                                         length, &initial.dcid, retry_token_lifetime, ts) != 0) {
        return std::nullopt;
    }
    return original;
}

// Answers without creating a connection. The client's source ID becomes the destination and its
// destination ID the source, or the client would not recognise the packet. The error is a
// transport code, which is what refused_as_busy looks for at the other end.
void EndpointImpl::refuse_initial(const asio::ip::udp::endpoint& to, const ngtcp2_pkt_hd& initial, std::uint64_t error,
                                  std::string_view reason) {
    // Far smaller than the padded Initial that provoked it.
    std::array<std::uint8_t, 256> packet{};
    auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), initial.version, &initial.scid,
                                                  &initial.dcid, error,
                                                  reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    if (n > 0) send_stateless(to, std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)));
}

void EndpointImpl::send_version_negotiation(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& vc) {
    std::array<std::uint8_t, 256> packet{};
    std::uint8_t unused = 0;
    // Fills the bits of the first byte that a version negotiation packet leaves without meaning.
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The IDs are swapped, as they are in every answer sent without a connection: what the client
    // named as its source is where this goes.
    auto n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) send_stateless(to, std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)));
}

void EndpointImpl::send_stateless_reset(const asio::ip::udp::endpoint& to, const ngtcp2_version_cid& vc,
                                        std::size_t size) {
    // Always smaller than what provoked it, so two endpoints cannot loop, and
    // long enough to look like any short-header packet.
    constexpr std::size_t min_trigger = 43;
    if (size < min_trigger || vc.dcidlen == 0) return;
    ngtcp2_cid cid{};
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
    // The token depends only on the ID and reset_secret, so it can be made for a connection of
    // which nothing is left. The peer accepts the reset only if it was given this same token for
    // that ID earlier, so the connections' tokens must come from the same secret.
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &cid) !=
        0) {
        return;
    }
    // One byte shorter than the trigger and never over 64. A trigger of 43 gives 42 bytes, 16 of
    // token after 26 random ones; a trigger of 1200 gives 64, with 48 random. The minimum of 43
    // also keeps both subtractions from going below zero.
    std::size_t total = std::min<std::size_t>(size - 1, 64);
    std::array<std::uint8_t, 64> random{};
    std::size_t random_length = total - NGTCP2_STATELESS_RESET_TOKENLEN;
    gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random_length);
    std::array<std::uint8_t, 128> packet{};
    auto n = ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(), random.data(), random_length);
    if (n > 0) send_stateless(to, std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)));
}

void EndpointImpl::send_stateless(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packet) {
    // Whoever provoked it can provoke it again; what waits behind a full
    // socket is what the connections sent.
    if (shut_down_ || !pending_.empty()) return;
    asio::error_code ec;
    // The segment equals the whole length, so this goes out as a single datagram. The result is
    // not looked at: an answer that does not fit is dropped, not queued.
    io.send(to, packet, packet.size(), ec);
}

// Tried on the socket even when older packets are queued, and put ahead of them if the socket is
// full. A close makes it pointless for the peer to wait for what was to come before it.
void EndpointImpl::send_close(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packet) {
    if (shut_down_ || packet.empty()) return;
    asio::error_code ec;
    if (io.send(to, packet, packet.size(), ec) == packet.size()) return;
    // The run being flushed has already left the queue: this goes next.
    pending_.push_front({to, Bytes(packet.begin(), packet.end()), packet.size()});
    flush_pending();
}

// Both conditions are needed: the packet being sent asynchronously has already left pending_, so
// an empty queue alone does not mean that everything is out.
bool EndpointImpl::goodbye_settled(Clock::duration quiet) const {
    if (!pending_.empty() || flushing_) return false;
    return std::none_of(connections_.begin(), connections_.end(),
                        [quiet](const auto& connection) { return connection->closing_and_heard_within(quiet); });
}

// True means the caller is done with these bytes, and that includes an endpoint that is shut down,
// where they are discarded. False means that the rest now waits in pending_, which owns a copy:
// the caller must not send it again, but may ask through want_send to be called when the queue is
// empty. Packets of segment bytes lie end to end, only the last may be shorter: 3000 bytes with a
// segment of 1200 are 1200, 1200 and 600.
bool EndpointImpl::send_packets(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> packets,
                                std::size_t segment) {
    if (shut_down_ || packets.empty()) return true;
    // While something waits, new packets line up behind it, so they do not overtake older ones.
    if (!pending_.empty()) {
        pending_.push_back({to, Bytes(packets.begin(), packets.end()), segment});
        return false;
    }
    asio::error_code ec;
    std::size_t taken = io.send(to, packets, segment, ec);
    if (taken == packets.size()) return true;
    // Keeps only what the socket did not take: of 3000 bytes with 2400 taken, the last 600 are
    // queued.
    pending_.push_back({to, Bytes(packets.begin() + static_cast<std::ptrdiff_t>(taken), packets.end()), segment});
    flush_pending();
    return false;
}

// Drains the queue when the socket is full. The asynchronous send of one packet doubles as the
// wait for room, and its handler then sends the rest directly until the queue is empty or the
// socket is full again. The flag allows one such send at a time; a call during it returns at once,
// and the handler picks up whatever was added.
void EndpointImpl::flush_pending() {
    if (flushing_ || pending_.empty()) return;
    flushing_ = true;
    // One packet waits for room; what follows it goes out in batches again.
    // The handler owns the packet, so a shutdown cannot free it under the send.
    auto& front = pending_.front();
    // Cuts one datagram off the front run: 3000 bytes with a segment of 1200 leave 1800. The min
    // covers a last piece shorter than the segment.
    auto first = front.packets.begin() + static_cast<std::ptrdiff_t>(std::min(front.segment, front.packets.size()));
    auto packet = std::make_shared<Bytes>(front.packets.begin(), first);
    front.packets.erase(front.packets.begin(), first);
    socket.async_send_to(
        asio::buffer(*packet), front.to,
        asio::bind_executor(strand, [self = shared_from_this(), packet](asio::error_code, std::size_t) {
            // The result of the send is ignored: a datagram that failed counts as lost, and QUIC's
            // own recovery deals with that.
            self->flushing_ = false;
            if (self->shut_down_) {
                self->close_when_idle();
                return;
            }
            while (!self->pending_.empty()) {
                auto& run = self->pending_.front();
                asio::error_code ec;
                // A run whose only packet went out asynchronously is now empty. It takes nothing,
                // passes the test below because 0 < 0 is false, and is removed.
                std::size_t taken = run.packets.empty() ? 0 : self->io.send(run.to, run.packets, run.segment, ec);
                if (taken < run.packets.size()) {
                    run.packets.erase(run.packets.begin(), run.packets.begin() + static_cast<std::ptrdiff_t>(taken));
                    // The socket is full again. This works because flushing_ was cleared above,
                    // and the return keeps resume_sending from running while packets still wait.
                    self->flush_pending();
                    return;
                }
                self->pending_.pop_front();
            }
            self->resume_sending();
        }));
}

// Keeps the order in which connections asked and lists each one once, so nobody gets two turns in
// one round.
void EndpointImpl::want_send(std::shared_ptr<ConnectionImpl> connection) {
    if (std::find(waiting_to_send_.begin(), waiting_to_send_.end(), connection) == waiting_to_send_.end()) {
        waiting_to_send_.push_back(std::move(connection));
    }
}

void EndpointImpl::resume_sending() {
    // The list is taken away first because write() may fill the socket again and put its
    // connection back through want_send, which would otherwise change the vector under the loop.
    auto waiting = std::move(waiting_to_send_);
    waiting_to_send_.clear();
    for (const auto& connection : waiting) connection->write();
}

// A key that is already there passes to the new connection. Several keys may lead to one
// connection, and each holds a share of it, so all of them have to be removed before it can be
// freed.
void EndpointImpl::add_cid(const std::string& key, const std::shared_ptr<ConnectionImpl>& connection) {
    by_cid_[key] = connection;
}

void EndpointImpl::remove_cid(const std::string& key) { by_cid_.erase(key); }

// leave_unproven reads the connection, so it comes first; after the erase below the pointer is
// only compared, since that may have dropped the last share. The connection's IDs are not touched
// here but go through remove_cid.
void EndpointImpl::remove_connection(const ConnectionImpl* connection) {
    leave_unproven(connection);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == connection) {
            connections_.erase(it);
            break;
        }
    }
    std::erase_if(waiting_to_send_, [connection](const auto& c) { return c.get() == connection; });
}

// Hands the IDs of a finished connection to closed_, where handle_datagram looks before it treats
// a packet as new or unknown.
void EndpointImpl::remember_closed(std::vector<std::string> keys, const asio::ip::udp::endpoint& peer,
                                   Bytes close_packet, Clock::time_point until) {
    if (!shut_down_) closed_.add(std::move(keys), peer, std::move(close_packet), until);
}

void EndpointImpl::push_accepted(Result<Connection> incoming) {
    if (closed) return;
    // Failed handshakes are reported as long as the queue is short; a flood
    // of them is not kept. Live connections are bounded by the waiting cap.
    if (!incoming && accept_queue_.size() >= admission.waiting) return;
    accept_queue_.push_back(std::move(incoming));
    accept_signal_.notify();
}

// Failed handshakes in the queue carry no connection, so the test for a value must come before
// handle_of. The caller has to hold the connection itself, because its peer address is still read
// after the queued handle is gone. Nobody is reported as turned away when the connection had
// already been taken from the queue.
void EndpointImpl::drop_waiting(const ConnectionImpl* connection) {
    const auto dropped = std::erase_if(accept_queue_, [connection](const Result<Connection>& queued) {
        return queued && ConnectionImpl::handle_of(*queued)->impl.get() == connection;
    });
    if (dropped > 0 && !closed) tell_turned_away(connection->peer().address());
}

void EndpointImpl::close_all(std::uint64_t code, std::string_view reason, CloseReason::Kind kind) {
    // Set before the connections close, so that push_accepted and drop_waiting, if the closes
    // reach them, neither queue nor report anything.
    closed = true;
    // A copy, because closing a connection may take it out of connections_ during the loop.
    auto all = connections_;
    for (const auto& connection : all) connection->close_local(code, reason, kind);
    accept_queue_.clear();
    // Wakes accept(), which then finds the queue empty and the endpoint closed, and returns an
    // error instead of waiting on.
    accept_signal_.notify();
}

// The connections are closed before shut_down_ is set, because send_close and send_packets discard
// everything after that and no close would reach a peer. Only then are the maps and queues
// emptied. The socket itself may stay open a little longer, until close_when_idle finds no
// operation on it.
void EndpointImpl::shutdown() {
    if (shut_down_) return;
    close_all(0, "", CloseReason::Kind::EndpointClosed);
    auto all = connections_;
    for (const auto& connection : all) connection->on_endpoint_gone();
    shut_down_ = true;
    by_cid_.clear();
    connections_.clear();
    // Cleared directly rather than through leave_unproven, so the entries still here are not
    // charged to their addresses.
    unproven_.clear();
    counters->unproven.store(0);
    proof_timer_.cancel();
    waiting_to_send_.clear();
    pending_.clear();
    close_when_idle();
}

namespace {
// Cancels 100 ms apart before the close is forced: 3 s.
constexpr int max_closing_cancels = 30;
}  // namespace

// Called by shutdown and again by each operation that comes back, as well as by its own timer.
// With a receive and a send both out, shutdown cancels them, the first to return finds the other
// still running and cancels again, and the second closes the socket.
void EndpointImpl::close_when_idle() {
    asio::error_code ec;
    if (!receiving_ && !flushing_) {
        closing_timer_.cancel();
        socket.close(ec);
        return;
    }
    // Closing a socket under an overlapped operation while packets arrive (new
    // sockets opening meanwhile) can lose that operation's completion under
    // Wine: the operation, and the runtime's end with it, would wait for ever. Cancelled instead, each one
    // comes back aborted, and the last to come back closes the socket. A
    // cancel is repeated until then, so that one gone unseen cannot leave an
    // operation waiting for a packet that never comes; but not for ever: an
    // operation that no cancel brings back in a few seconds gets the close,
    // the only other way to end it, rather than a timer that keeps the
    // runtime busy for good.
    if (closing_cancels_ >= max_closing_cancels) {
        log::warn("qv_net::quic", "端点关闭：套接字上的操作 {} 次取消后仍未返回，直接关闭套接字", closing_cancels_);
        closing_timer_.cancel();
        socket.close(ec);
        return;
    }
    // Counts every round, also those started by an operation coming back, so the forced close can
    // come a little sooner than the timer alone would bring it.
    ++closing_cancels_;
    socket.cancel(ec);
    // Setting a new time cancels the wait from an earlier round; its handler gets an error and
    // does nothing, so the rounds do not multiply.
    closing_timer_.expires_after(std::chrono::milliseconds(100));
    closing_timer_.async_wait(asio::bind_executor(strand, [self = shared_from_this()](asio::error_code error) {
        if (!error && self->socket.is_open()) self->close_when_idle();
    }));
}

// Loops because waking up does not promise an entry: another waiter may have taken it, or the
// endpoint may have closed. The queue is looked at before the closed flag. An error can also be a
// failed handshake taken from the queue, so it does not by itself mean that the endpoint is
// finished.
asio::awaitable<Result<Connection>> EndpointImpl::accept() {
    for (;;) {
        if (!accept_queue_.empty()) {
            auto next = std::move(accept_queue_.front());
            accept_queue_.pop_front();
            // Tells the connection that the application has it. on_proof_timer uses this to choose
            // between "did not prove itself in time" and "nobody came for it".
            if (next) ConnectionImpl::handle_of(*next)->impl->claimed();
            co_return next;
        }
        if (closed || shut_down_ || !is_server) co_return fail("endpoint 已关闭");
        co_await accept_signal_.wait();
        if (co_await cancelled()) co_return fail("操作已取消");
    }
}

asio::awaitable<Result<Connection, ConnectError>> EndpointImpl::connect(asio::ip::udp::endpoint remote,
                                                                        std::string server_name,
                                                                        Clock::time_point deadline) {
    using Unexpected = std::unexpected<ConnectError>;
    if (closed || shut_down_) co_return Unexpected(ConnectError{ConnectError::Kind::Failed, Error("endpoint 已关闭")});
    std::optional<ClientConfig> config;
    {
        // The config can be replaced from another thread, so it is copied under the lock. The
        // braces release the lock before the first co_await, as a mutex must not be held across a
        // suspension.
        std::lock_guard lock(config_mutex);
        config = default_client_config;
    }
    if (!config) {
        co_return Unexpected(ConnectError{ConnectError::Kind::Failed, Error("endpoint 没有默认的客户端配置")});
    }
    auto connection = ConnectionImpl::create_client(shared_from_this(), *config, remote, server_name);
    if (!connection) co_return Unexpected(ConnectError{ConnectError::Kind::Failed, connection.error()});
    // Registered before the handshake, so that close_all and shutdown also reach an attempt that
    // is still under way.
    connections_.insert(*connection);
    // Until the handshake completes, dropping this handle abandons the attempt.
    Connection handle = ConnectionImpl::make_handle(*connection);
    (*connection)->write();
    bool timed_out = false;
    auto done = co_await (*connection)->wait_handshake(deadline, timed_out);
    if (!done) {
        // timed_out tells a missed deadline from a handshake that failed. The close reason goes
        // along because refused_as_busy needs it; the earlier failures in this method carry none.
        co_return Unexpected(ConnectError{timed_out ? ConnectError::Kind::TimedOut : ConnectError::Kind::Failed,
                                          done.error(), (*connection)->ended_reason()});
    }
    co_return handle;
}

}  // namespace detail

// Code and text must both fit: the same refusal code with a different text is not "busy", and
// neither is an invalid Retry token, which has another code. Only the end of the text is compared,
// so something may stand in front of it.
bool refused_as_busy(const ConnectError& error) {
    const auto& reason = error.close_reason;
    return reason && reason->kind == CloseReason::Kind::PeerTransport && reason->code == NGTCP2_CONNECTION_REFUSED &&
           std::string_view(reason->reason).ends_with(close_reason_busy);
}

// The body runs only once it is awaited, so the Endpoint must still exist then. After impl is
// copied, the coroutine holds its own share. The work runs on the endpoint's strand, and the
// caller resumes on its own executor.
asio::awaitable<Result<Connection>> Endpoint::accept() {
    if (!handle_) co_return fail("endpoint 已关闭");
    auto impl = handle_->impl;
    if (impl->closed) co_return fail("endpoint 已关闭");
    auto spawned = asio::co_spawn(impl->strand, impl->accept(), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

asio::awaitable<Result<Connection, ConnectError>> Endpoint::connect(asio::ip::udp::endpoint remote,
                                                                    std::string server_name,
                                                                    std::chrono::steady_clock::time_point deadline) {
    if (!handle_) {
        co_return std::unexpected(ConnectError{ConnectError::Kind::Failed, Error("endpoint 已关闭")});
    }
    // Copied for the same reason as in accept: the attempt keeps the endpoint's state even if this
    // handle goes away meanwhile.
    auto impl = handle_->impl;
    // Built outside the co_await: GCC 12 mishandles temporaries with destructors in its operand.
    auto op = impl->connect(remote, std::move(server_name), deadline);
    auto spawned = asio::co_spawn(impl->strand, std::move(op), asio::use_awaitable);
    co_return co_await std::move(spawned);
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
    if (!handle_) return;
    auto impl = handle_->impl;
    // Set here and not only in close_all, so that an accept or connect begun right after this call
    // fails even if the strand has not got to the close yet.
    impl->closed = true;
    // The reason is copied into a string because the view may point to text that is gone by the
    // time the strand runs this. The socket stays open, so the closing connections can still send.
    asio::dispatch(impl->strand,
                   [impl, code, text = std::string(reason)] { impl->close_all(code, text, CloseReason::Kind::Local); });
}

namespace {
// How long a peer stays silent once it has our close (it sends nothing more);
// a peer that still speaks after this did not get it.
constexpr std::chrono::milliseconds goodbye_quiet{150};
}  // namespace

// Waits for the close to reach the peers, but not longer than limit, and does not say which of the
// two ended the wait. With a limit of 0 the closes are still sent, and there is no waiting.
asio::awaitable<void> Endpoint::close_and_flush(std::uint64_t code, std::string reason,
                                                std::chrono::milliseconds limit) {
    if (!handle_) co_return;
    auto impl = handle_->impl;
    impl->closed = true;
    auto flushing = asio::co_spawn(
        impl->strand,
        [impl, code, reason = std::move(reason), limit]() -> asio::awaitable<void> {
            impl->close_all(code, reason, CloseReason::Kind::Local);
            // The socket drains on its own and the closing connections
            // answer their peers themselves; a short look now and then is
            // enough for a wait that happens once, at the end.
            const auto deadline = detail::Clock::now() + limit;
            asio::steady_timer pause(impl->strand);
            // Looks every 5 ms, so a limit of 500 ms means about 100 looks at most. The settled
            // test comes first: an endpoint without connections and with nothing queued returns
            // without a pause.
            while (!impl->goodbye_settled(goodbye_quiet) && detail::Clock::now() < deadline) {
                pause.expires_after(std::chrono::milliseconds(5));
                asio::error_code ec;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        },
        asio::use_awaitable);
    co_await std::move(flushing);
}

// Read once in the constructor, so this needs neither the strand nor the socket and still answers
// after the socket has closed. Without a handle it gives a default endpoint.
asio::ip::udp::endpoint Endpoint::local_endpoint() const {
    return handle_ ? handle_->impl->local : asio::ip::udp::endpoint{};
}

// The counters are loaded one after another without a common lock, so the numbers may come from
// slightly different moments and need not add up.
EndpointStats Endpoint::stats() const {
    if (!handle_) return {};
    const auto& counters = *handle_->impl->counters;
    return EndpointStats{counters.waiting.load(), counters.unproven.load(), counters.unread.load(),
                         counters.receive_memory.load(), counters.live.load()};
}

// Takes effect from the next Initial on. Existing connections are not affected, because their
// packets are routed by ID before accept_initial is reached.
void Endpoint::refuse_newcomers() {
    if (handle_) handle_->impl->refusing_newcomers = true;
}

void Endpoint::on_turned_away(TurnedAwayNotice notice) {
    if (!handle_) return;
    auto impl = handle_->impl;
    // The notice is replaced on the strand, in turn with the endpoint's other work, so no lock is
    // needed. The lambda is mutable so that the notice can be moved out of it.
    asio::dispatch(impl->strand, [impl, notice = std::move(notice)]() mutable {
        impl->turned_away_notice = std::move(notice);
    });
}

void Endpoint::drop_incoming_datagrams() {
    if (handle_) handle_->impl->counters->drops_datagrams = true;
}

void Connection::mark_proven() {
    if (!handle_) return;
    auto impl = handle_->impl;
    // Posted, never run inside this call, even when the caller is already on the strand. The wider
    // window and the forgiven address therefore come a little after it returns.
    asio::post(impl->strand(), [impl] { impl->proven(); });
}

void Connection::settle_unproven() {
    if (!handle_) return;
    auto impl = handle_->impl;
    asio::post(impl->strand(), [impl] {
        // The endpoint may be gone by the time this runs; then there is no list left to settle.
        if (auto endpoint = impl->owner()) endpoint->settle(impl.get());
    });
}

std::optional<ClientConfig> Endpoint::default_client_config() const {
    if (!handle_) return std::nullopt;
    // Returns a copy made under the same lock that connect takes, so the result stays good when
    // another thread sets a new config.
    std::lock_guard lock(handle_->impl->config_mutex);
    return handle_->impl->default_client_config;
}

// Affects connects that start afterwards; an attempt already under way works with the copy it
// took.
void Endpoint::set_default_client_config(ClientConfig config) {
    if (!handle_) return;
    std::lock_guard lock(handle_->impl->config_mutex);
    handle_->impl->default_client_config = std::move(config);
}

namespace detail {

// Everything that can fail is done before start(), so no receive loop is left running behind an
// error.
Result<QuicEndpoint> make_endpoint_with(asio::ip::udp::socket socket, std::optional<ServerConfig> server_config,
                                        std::function<void()> on_gone, SourceRules rules) {
    bool is_server = server_config.has_value();
    auto seen = std::make_shared<FingerprintCell>();
    auto expected = std::make_shared<FingerprintCell>();
    std::shared_ptr<EndpointImpl> impl;
    if (on_gone) {
        impl.reset(new EndpointImpl(std::move(socket), is_server, std::move(server_config)),
                   [on_gone = std::move(on_gone)](EndpointImpl* gone) {
                       // The endpoint is destroyed before on_gone is called, so its socket and
                       // timers are gone by then. This also happens when the socket turns out not
                       // to be open below, as impl is then the only owner.
                       delete gone;
                       on_gone();
                   });
    } else {
        impl = std::make_shared<EndpointImpl>(std::move(socket), is_server, std::move(server_config));
    }
    if (!impl->socket.is_open()) {
        return fail(is_server ? "创建服务端 endpoint 失败" : "创建客户端 endpoint 失败", "socket 已关闭");
    }
    Endpoint endpoint = EndpointImpl::make_handle(impl);
    // A server endpoint can connect out as well.
    auto client_config = quic_client_config(seen, std::nullopt);
    if (!client_config) return std::unexpected(client_config.error());
    endpoint.set_default_client_config(std::move(*client_config));
    // The rules must be in place before start(): from then on the strand reads them in
    // admission_of and charge without a lock.
    impl->per_source = rules.per_source;
    impl->penalties = std::move(rules.penalties);
    impl->start();
    return QuicEndpoint{std::move(endpoint), std::move(seen), std::move(expected), is_server};
}

Result<QuicEndpoint> make_watched_endpoint(asio::ip::udp::socket socket, bool is_server, std::function<void()> on_gone,
                                           SourceRules rules) {
    // Refers to the parameter itself, so it is of use only until the socket is moved into
    // make_endpoint_with at the end.
    auto close_socket = [&socket] {
        asio::error_code ignored;
        socket.close(ignored);
    };
    if (auto prepared = detail::prepare_endpoint_socket(socket); !prepared) {
        close_socket();
        return std::unexpected(prepared.error());
    }
    std::optional<ServerConfig> server_config;
    if (is_server) {
        auto config = quic_server_config();
        if (!config) {
            close_socket();
            return std::unexpected(config.error());
        }
        server_config = std::move(*config);
    }
    return make_endpoint_with(std::move(socket), std::move(server_config), std::move(on_gone), std::move(rules));
}

}  // namespace detail

Result<QuicEndpoint> make_endpoint(asio::ip::udp::socket socket, bool is_server) {
    return detail::make_watched_endpoint(std::move(socket), is_server, {});
}

// Counts waiting connections per address and network as well. The penalties are shared, so one
// record can serve several endpoints, or one that is created again; null leaves them out.
Result<QuicEndpoint> make_guarded_endpoint(asio::ip::udp::socket socket, std::shared_ptr<SourcePenalties> penalties) {
    return detail::make_watched_endpoint(std::move(socket), true, {}, detail::SourceRules{true, std::move(penalties)});
}

namespace detail {

// Tries to bind and build the endpoint up to tries times, with 0 counting as 1, and calls pause
// between attempts but not after the last: 3 tries mean 2 pauses. A failure to set up the endpoint
// is retried like a failed bind, and the error returned is that of the last attempt.
asio::awaitable<Result<QuicEndpoint>> bind_endpoint_socket_pausing(std::uint16_t port, std::uint32_t tries,
                                                                   bool is_server, BindPause pause,
                                                                   std::shared_ptr<SourcePenalties> penalties) {
    auto executor = co_await asio::this_coro::executor;
    std::uint32_t attempts = tries == 0 ? 1 : tries;
    Error last;
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        // A new socket for each attempt, since the previous one may have been moved into an
        // endpoint that failed.
        asio::ip::udp::socket socket(executor);
        asio::error_code ec;
        socket.open(asio::ip::udp::v4(), ec);
        // Listens on all IPv4 addresses. With port 0 the system picks a free port, which can then
        // be read from local_endpoint().
        if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
        if (!ec) {
            // The penalties are copied here, not moved, because a later attempt needs them again.
            auto endpoint = is_server ? make_guarded_endpoint(std::move(socket), penalties)
                                      : make_endpoint(std::move(socket), false);
            if (endpoint) co_return std::move(*endpoint);
            last = endpoint.error();
        } else {
            last = Error(fmt::format("绑定 UDP {} 失败", port), os_error_text(ec));
        }
        if (attempt < attempts) co_await pause();
    }
    co_return std::unexpected(last);
}

}  // namespace detail

// Waits 100 ms between attempts, so 20 tries spend up to 19 pauses, about 1.9 s, on a port that
// stays taken.
asio::awaitable<Result<QuicEndpoint>> bind_endpoint_socket(std::uint16_t port, std::uint32_t tries, bool is_server,
                                                           std::shared_ptr<SourcePenalties> penalties) {
    // The lambda captures nothing and asks for the executor when it runs, so its coroutine does
    // not depend on anything of this frame.
    detail::BindPause pause = []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, std::chrono::milliseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
    };
    auto bound = detail::bind_endpoint_socket_pausing(port, tries, is_server, std::move(pause), std::move(penalties));
    co_return co_await std::move(bound);
}

}  // namespace qv::net
