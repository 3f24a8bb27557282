// Drives one ngtcp2 connection: packets in, packets out, timers, the close
// and draining periods, and the ngtcp2 callbacks. Strand only.
#include <algorithm>
#include <cstring>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_internal.hpp"

namespace qv::net::detail {

namespace {

ConnectionImpl& self_of(void* user_data) { return *static_cast<ConnectionImpl*>(user_data); }

void random_bytes(std::uint8_t* dest, std::size_t length) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) {
        // The random source failing leaves no safe way to make identifiers.
        std::abort();
    }
}

void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { random_bytes(dest, length); }

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* ud) {
    return self_of(ud).on_new_connection_id(cid, token, length);
}
int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self_of(ud).on_remove_connection_id(cid);
}
int on_handshake_completed(ngtcp2_conn*, void* ud) { return self_of(ud).on_handshake_completed(); }
int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud).on_stream_open(id); }
int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t length, void* ud, void*) {
    return self_of(ud).on_stream_data(flags, id, data, length);
}
int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* ud, void*) {
    return self_of(ud).on_stream_acked(id, offset, length);
}
int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
    return self_of(ud).on_stream_close(id);
}
int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    return self_of(ud).on_stream_reset(id, code);
}
int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    return self_of(ud).on_extend_stream_data(id);
}
int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* ud) { return self_of(ud).on_extend_local_streams(); }
int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length, void* ud) {
    return self_of(ud).on_datagram(data, length);
}
int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    self_of(ud).stateless_reset_received = true;
    return 0;
}
int on_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset, const std::uint8_t* data,
                        std::size_t length, void* ud) {
    if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) self_of(ud).address_shown();
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, length, ud);
}
void on_qlog_write(void* ud, std::uint32_t, const void* data, std::size_t length) { self_of(ud).on_qlog(data, length); }
int on_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result result,
                       void* ud) {
    self_of(ud).on_path_checked(*path, result);
    return 0;
}

ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionImpl*>(ref->user_data)->conn; }

ngtcp2_callbacks make_callbacks(bool is_server) {
    ngtcp2_callbacks cb{};
    if (is_server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = on_recv_crypto_data;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_get_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
    cb.handshake_completed = on_handshake_completed;
    cb.stream_open = on_stream_open;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    cb.extend_max_local_streams_bidi = on_extend_max_streams;
    cb.extend_max_local_streams_uni = on_extend_max_streams;
    cb.recv_datagram = on_recv_datagram;
    cb.recv_stateless_reset = on_recv_stateless_reset;
    cb.path_validation = on_path_validation;
    return cb;
}

ngtcp2_socklen to_sockaddr(const asio::ip::udp::endpoint& endpoint, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, endpoint.data(), endpoint.size());
    return static_cast<ngtcp2_socklen>(endpoint.size());
}

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& address) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), address.addr, std::min<std::size_t>(address.addrlen, endpoint.capacity()));
    endpoint.resize(std::min<std::size_t>(address.addrlen, endpoint.capacity()));
    return endpoint;
}

ngtcp2_cid random_cid(std::size_t length) {
    ngtcp2_cid cid{};
    cid.datalen = length;
    random_bytes(cid.data, length);
    return cid;
}

std::string transport_error_text(std::uint64_t code) {
    if (code >= 0x100 && code <= 0x1ff) {
        auto alert = static_cast<gnutls_alert_description_t>(code - 0x100);
        const char* name = gnutls_alert_get_strname(alert);
        return fmt::format("TLS alert {} ({})", code - 0x100, name ? name : "unknown");
    }
    return fmt::format("transport error 0x{:x}", code);
}

constexpr std::size_t datagram_frame_limit = 65535;

}  // namespace

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> endpoint, bool is_server, asio::ip::udp::endpoint remote,
                               TransportSettings settings)
    : endpoint_(endpoint),
      strand_(endpoint->strand),
      is_server_(is_server),
      remote_(remote),
      sending_to_(remote),
      settings_(settings),
      counters_(endpoint->counters),
      handshake_signal_(strand_),
      streams_signal_(strand_),
      window_signal_(strand_),
      datagram_signal_(strand_),
      closed_signal_(strand_),
      timer_(strand_) {
    tls_link.conn_ref.get_conn = conn_of;
    tls_link.conn_ref.user_data = this;
    local_len_ = to_sockaddr(endpoint->local, local_addr_);
    remote_len_ = to_sockaddr(remote_, remote_addr_);
    snapshot_.remote = remote_;
    counters_->live.fetch_add(1);
}

ConnectionImpl::~ConnectionImpl() {
    counters_->live.fetch_sub(1);
    if (waiting_) counters_->waiting.fetch_sub(1);
    counters_->unread.fetch_sub(unread_);
    counters_->receive_memory.fetch_sub(held_);
    if (conn != nullptr) ngtcp2_conn_del(conn);
}

Strand& ConnectionImpl::strand() { return strand_; }

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::create_client(std::shared_ptr<EndpointImpl> endpoint,
                                                                      const ClientConfig& config,
                                                                      asio::ip::udp::endpoint remote,
                                                                      std::string_view server_name) {
    auto self = std::make_shared<ConnectionImpl>(endpoint, false, remote, config.data().settings);
    self->config_ = config.shared();
    auto session = new_client_session(config.data(), self->tls_link, server_name);
    if (!session) return std::unexpected(session.error());
    self->session_ = std::move(*session);
    auto dcid = random_cid(18);
    auto scid = random_cid(scid_length);
    if (auto ok = self->init_conn(dcid, scid, nullptr, NGTCP2_PROTO_VER_V1); !ok) return std::unexpected(ok.error());
    auto key = cid_key(scid.data, scid.datalen);
    self->cids_.push_back(key);
    endpoint->add_cid(key, self);
    return self;
}

Result<std::shared_ptr<ConnectionImpl>> ConnectionImpl::create_server(std::shared_ptr<EndpointImpl> endpoint,
                                                                      const ServerConfig& config,
                                                                      asio::ip::udp::endpoint remote,
                                                                      const ngtcp2_pkt_hd& initial,
                                                                      const ngtcp2_cid* original_dcid) {
    auto self = std::make_shared<ConnectionImpl>(endpoint, true, remote, config.data().settings);
    self->config_ = config.shared();
    auto session = new_server_session(config.data(), self->tls_link);
    if (!session) return std::unexpected(session.error());
    self->session_ = std::move(*session);
    auto scid = random_cid(scid_length);
    // After a Retry the client writes to the ID the Retry gave it, and both
    // IDs go into the transport parameters for the client to check.
    auto ok = original_dcid ? self->init_conn(initial.scid, scid, original_dcid, initial.version, &initial.dcid)
                            : self->init_conn(initial.scid, scid, &initial.dcid, initial.version);
    if (!ok) return std::unexpected(ok.error());
    for (const ngtcp2_cid* cid : std::initializer_list<const ngtcp2_cid*>{&scid, &initial.dcid}) {
        auto key = cid_key(cid->data, cid->datalen);
        self->cids_.push_back(key);
        endpoint->add_cid(key, self);
    }
    self->waiting_ = true;
    self->counters_->waiting.fetch_add(1);
    // Only who received our Retry at this address could have sent its token.
    if (original_dcid) self->address_shown();
    return self;
}

Result<void> ConnectionImpl::init_conn(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                                       std::uint32_t version, const ngtcp2_cid* retry_scid) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.initial_rtt = static_cast<ngtcp2_duration>(settings_.initial_rtt.count()) * NGTCP2_MILLISECONDS;
    settings.max_tx_udp_payload_size = settings_.max_mtu;
    // An incoming handshake gets a fixed time from its first packet that
    // nothing the peer sends extends (each Initial would restart the idle
    // timer). The client's own connect carries its caller's deadline.
    settings.handshake_timeout = UINT64_MAX;
    if (is_server_) {
        auto endpoint = this->endpoint();
        if (!endpoint) return fail("endpoint 已关闭");
        settings.handshake_timeout = static_cast<ngtcp2_duration>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(endpoint->handshake_limit).count());
    }
    settings.qlog.write = on_qlog_write;
    settings.qlog.odcid = original_dcid ? *original_dcid : dcid;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = settings_.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = settings_.stream_receive_window;
    params.initial_max_stream_data_uni = settings_.stream_receive_window;
    // An incoming connection starts narrow: see proven() for the widening.
    params.initial_max_data = is_server_ ? settings_.unproven_receive_window : settings_.receive_window;
    params.initial_max_streams_bidi = settings_.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = settings_.max_concurrent_uni_streams;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(settings_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    params.max_datagram_frame_size = datagram_frame_limit;
    if (retry_scid) {
        params.retry_scid = *retry_scid;
        params.retry_scid_present = 1;
    }
    if (original_dcid) {
        params.original_dcid = *original_dcid;
        params.stateless_reset_token_present = 1;
        auto endpoint = this->endpoint();
        if (!endpoint) return fail("endpoint 已关闭");
        if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, endpoint->reset_secret.data(),
                                                         endpoint->reset_secret.size(), &scid) != 0) {
            return fail("生成无状态重置令牌失败");
        }
    }

    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_addr_), local_len_},
                     {reinterpret_cast<sockaddr*>(&remote_addr_), remote_len_},
                     nullptr};
    auto callbacks = make_callbacks(is_server_);
    int rv = is_server_ ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                                 nullptr, this)
                        : ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, version, &callbacks, &settings, &params,
                                                 nullptr, this);
    if (rv != 0) return fail("创建 QUIC 连接失败", ngtcp2_strerror(rv));
    if (settings_.keep_alive.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn, static_cast<ngtcp2_duration>(settings_.keep_alive.count()) * NGTCP2_MILLISECONDS);
    }
    ngtcp2_conn_set_tls_native_handle(conn, session_.get());
    return {};
}

void ConnectionImpl::on_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                               ngtcp2_tstamp ts) {
    last_heard_ = Clock::now();
    if (phase_ == Phase::Closing) {
        if (pending_close_) {
            write_pending_close(from, packet, ts);
            return;
        }
        // The peer's packets in the closing period are answered with our
        // close again, at a limited rate, unless the socket is backed up.
        // Only the peer is answered: at its checked address, and at the
        // address the close was written for (ngtcp2's path, where an
        // unchecked address got at most three times what came from it).
        // Anyone can put the connection's ID on a packet from anywhere.
        auto endpoint = this->endpoint();
        if (!endpoint || close_packet_.empty()) return;
        CloseAnswers* answers = from == remote_ ? &close_answers_ : from == close_to_ ? &close_to_answers_ : nullptr;
        if (answers && answers->answer(packet.size(), close_packet_.size()))
            endpoint->send_stateless(from, close_packet_);
        return;
    }
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    int rv = read_packet(from, packet, ts);
    count_congestion();
    follow_path();
    if (rv != 0) handle_read_error(rv);
}

int ConnectionImpl::read_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                                ngtcp2_tstamp ts) {
    sockaddr_storage from_addr;
    auto from_len = to_sockaddr(from, from_addr);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_addr_), local_len_},
                     {reinterpret_cast<sockaddr*>(&from_addr), from_len},
                     nullptr};
    ngtcp2_pkt_info info{};
    return ngtcp2_conn_read_pkt(conn, &path, &info, packet.data(), packet.size(), ts);
}

void ConnectionImpl::write_pending_close(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                                         ngtcp2_tstamp ts) {
    // ngtcp2 is still open: what it reads from the address it sends on
    // widens that address's allowance (three times what came from it), and
    // a packet from the address it came from takes it back there.
    int rv = read_packet(from, packet, ts);
    if (rv == NGTCP2_ERR_DRAINING) {
        // The peer closed as well: it needs no close of ours.
        pending_close_.reset();
        return;
    }
    follow_path();
    if (write_connection_close()) pending_close_.reset();
}

bool ConnectionImpl::write_connection_close() {
    // Written in a buffer of the largest packet and kept at its own size:
    // closing connections may be many, each holding only this.
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    std::array<std::uint8_t, max_packet_size> packet{};
    ngtcp2_connection_close_error error = pending_close_->error;
    error.reason = reinterpret_cast<std::uint8_t*>(pending_close_->reason.data());
    error.reasonlen = pending_close_->reason.size();
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &info, packet.data(), packet.size(), &error, now_ts());
    // Nothing fits yet: the address ngtcp2 sends on is unchecked and had
    // all that it may have (NGTCP2_ERR_NOBUF). The peer's next packets widen it.
    if (n == NGTCP2_ERR_NOBUF) return false;
    if (n > 0) {
        close_packet_.assign(packet.begin(), packet.begin() + n);
        close_to_ = endpoint_of(ps.path.remote);
        ++sent_packets_;
        if (auto endpoint = this->endpoint()) endpoint->send_close(close_to_, close_packet_);
    }
    return true;
}

void ConnectionImpl::handle_read_error(int rv) {
    switch (rv) {
    case NGTCP2_ERR_DRAINING: {
        CloseReason reason;
        if (stateless_reset_received) {
            reason.kind = CloseReason::Kind::Reset;
        } else {
            ngtcp2_connection_close_error error;
            ngtcp2_conn_get_connection_close_error(conn, &error);
            reason.code = error.error_code;
            if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
                reason.kind = CloseReason::Kind::PeerApplication;
                reason.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
            } else {
                reason.kind = CloseReason::Kind::PeerTransport;
                reason.reason = transport_error_text(error.error_code);
                if (error.reasonlen > 0) {
                    reason.reason += ": ";
                    reason.reason.append(reinterpret_cast<const char*>(error.reason), error.reasonlen);
                }
            }
        }
        enter_period(Phase::Draining, reason);
        return;
    }
    case NGTCP2_ERR_DROP_CONN:
        reason_ = CloseReason{CloseReason::Kind::TransportError, 0, "connection dropped"};
        finalize();
        return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        reason_ = CloseReason{CloseReason::Kind::VersionMismatch, 0, "no common QUIC version"};
        finalize();
        return;
    case NGTCP2_ERR_CRYPTO: {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        std::string detail = tls_link.failure;
        if (detail.empty()) {
            const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
            detail = fmt::format("TLS alert {} ({})", alert, name ? name : "unknown");
        }
        send_connection_close(error);
        enter_period(Phase::Closing, CloseReason{CloseReason::Kind::HandshakeFailed, 0, detail});
        return;
    }
    default:
        if (!ngtcp2_err_is_fatal(rv) && rv != NGTCP2_ERR_CALLBACK_FAILURE) return;
        handle_fatal(rv);
    }
}

void ConnectionImpl::send_connection_close(const ngtcp2_connection_close_error& error) {
    // Kept so that packets arriving while closing can be answered with it
    // again; one that does not fit yet is written once it does.
    close_packet_.clear();
    pending_close_ = PendingClose{error, {}};
    if (error.reasonlen > 0)
        pending_close_->reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    if (write_connection_close()) {
        pending_close_.reset();
    } else {
        close_held_back_ = true;
    }
}

void ConnectionImpl::handle_fatal(int rv) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    CloseReason reason{CloseReason::Kind::TransportError, 0, ngtcp2_strerror(rv)};
    if (!callback_failure.empty()) reason = CloseReason{CloseReason::Kind::HandshakeFailed, 0, callback_failure};
    send_connection_close(error);
    enter_period(Phase::Closing, reason);
}

void ConnectionImpl::close_local(std::uint64_t code, std::string_view reason, CloseReason::Kind kind) {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_connection_close(error);
    enter_period(Phase::Closing, CloseReason{kind, code, std::string(reason)});
}

void ConnectionImpl::on_endpoint_gone() {
    close_local(0, "", CloseReason::Kind::EndpointClosed);
    finalize();
}

void ConnectionImpl::claimed() { stop_waiting(false); }

void ConnectionImpl::stop_waiting(bool ended) {
    if (!waiting_) return;
    waiting_ = false;
    counters_->waiting.fetch_sub(1);
    // An ended connection in the accept queue would be handed out dead, and
    // the queue would hold on to it (and what it received) for nothing.
    if (ended && accepted_) {
        auto self = shared_from_this();
        if (auto endpoint = this->endpoint()) endpoint->drop_waiting(this);
    }
}

void ConnectionImpl::enter_period(Phase phase, CloseReason reason) {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    bool was_handshaking = phase_ == Phase::Handshaking;
    phase_ = phase;
    reason_ = reason;
    {
        std::lock_guard lock(shared_mutex_);
        lost_ = true;
        datagrams_out_.clear();
        datagrams_out_bytes_ = 0;
    }
    stop_waiting(true);
    if (was_handshaking && is_server_ && !accepted_) {
        accepted_ = true;
        if (auto endpoint = this->endpoint()) {
            if (!endpoint->closed) endpoint->tell_turned_away(remote_.address());
            endpoint->push_accepted(std::unexpected(Error("接受 QUIC 连接失败", reason.display())));
        }
    }
    terminate_waiters();
    update_snapshot();
    // Closing and draining last three PTOs, then the connection is forgotten.
    auto pto = ngtcp2_conn_get_pto(conn);
    if (is_server_ && !proven_) {
        // It proved nothing (a stranger, or a viewer turned away): the
        // endpoint answers what still comes from its close alone, and the
        // connection goes now with all it holds, so that strangers arriving
        // faster than closing periods end cannot pile them up.
        if (auto endpoint = this->endpoint()) {
            endpoint->remember_closed(cids_, remote_, phase == Phase::Closing ? close_packet_ : Bytes{},
                                      Clock::now() + std::chrono::nanoseconds(3 * pto));
        }
        close_packet_.clear();
        finalize();
        return;
    }
    armed_ = UINT64_MAX;
    timer_.expires_after(std::chrono::nanoseconds(3 * pto));
    timer_.async_wait(asio::bind_executor(strand(), [self = shared_from_this()](asio::error_code ec) {
        if (!ec) self->finalize();
    }));
}

void ConnectionImpl::finalize() {
    if (phase_ == Phase::Closed) return;
    bool was_handshaking = phase_ == Phase::Handshaking;
    phase_ = Phase::Closed;
    if (!reason_) reason_ = CloseReason{CloseReason::Kind::EndpointClosed, 0, {}};
    {
        std::lock_guard lock(shared_mutex_);
        lost_ = true;
        datagrams_out_.clear();
        datagrams_out_bytes_ = 0;
    }
    stop_waiting(true);
    auto endpoint = this->endpoint();
    if (was_handshaking && is_server_ && !accepted_) {
        accepted_ = true;
        if (endpoint && !endpoint->closed) endpoint->tell_turned_away(remote_.address());
        if (endpoint) endpoint->push_accepted(std::unexpected(Error("接受 QUIC 连接失败", reason_->display())));
    }
    timer_.cancel();
    if (endpoint) {
        for (const auto& key : cids_) endpoint->remove_cid(key);
        endpoint->remove_connection(this);
    }
    cids_.clear();
    terminate_waiters();
    update_snapshot();
}

void ConnectionImpl::terminate_waiters() {
    handshake_signal_.notify();
    streams_signal_.notify();
    window_signal_.notify();
    datagram_signal_.notify();
    closed_signal_.notify();
    for (auto& [id, stream] : streams_) {
        stream->readable.notify();
        stream->writable.notify();
    }
    for (auto* queue : {&incoming_bidi_, &incoming_uni_}) {
        for (auto& stream : *queue) stream->readable.notify();
    }
}

void ConnectionImpl::on_timer() {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    count_congestion();
    follow_path();
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        reason_ = CloseReason{CloseReason::Kind::TimedOut, 0, {}};
        finalize();
        return;
    }
    if (rv != 0) {
        handle_fatal(rv);
        return;
    }
    write();
}

void ConnectionImpl::arm_timer() {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    auto expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == armed_) return;
    armed_ = expiry;
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(expiry))));
    timer_.async_wait(asio::bind_executor(strand(), [self = shared_from_this(), expiry](asio::error_code ec) {
        if (ec || self->armed_ != expiry) return;
        self->armed_ = UINT64_MAX;
        self->on_timer();
    }));
}

bool ConnectionImpl::send(std::span<const std::uint8_t> packet, const ngtcp2_path& path) {
    ++sent_packets_;
    // Without its endpoint the connection has no socket: the packet is lost.
    auto endpoint = this->endpoint();
    return !endpoint || endpoint->send_packets(endpoint_of(path.remote), packet, packet.size());
}

void ConnectionImpl::take_queued_datagram() {
    if (current_datagram_ || phase_ != Phase::Established) return;
    std::lock_guard lock(shared_mutex_);
    if (datagrams_out_.empty()) return;
    current_datagram_ = std::move(datagrams_out_.front());
    datagrams_out_.pop_front();
    datagrams_out_bytes_ -= current_datagram_->size();
    datagram_misses_ = 0;
}

ConnectionImpl::PacketWrite ConnectionImpl::write_datagram_packet(std::span<std::uint8_t> dest, ngtcp2_tstamp ts) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_vec vec{current_datagram_->data(), current_datagram_->size()};
    // ngtcp2 takes an empty datagram as no pieces at all, never an empty one.
    const std::size_t pieces = current_datagram_->empty() ? 0 : 1;
    int accepted = 0;
    auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &info, dest.data(), dest.size(), &accepted,
                                         NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &vec, pieces, ts);
    if (n == NGTCP2_ERR_WRITE_MORE) {
        // In the packet; room may be left for more.
        current_datagram_.reset();
        return {PacketWrite::Kind::Again};
    }
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        current_datagram_.reset();  // the peer cannot take it: dropped like a lost datagram
        return {PacketWrite::Kind::Again};
    }
    if (n < 0) {
        handle_fatal(static_cast<int>(n));
        return {PacketWrite::Kind::Failed};
    }
    if (accepted) {
        current_datagram_.reset();
    } else if (n > 0 && ++datagram_misses_ >= 2) {
        current_datagram_.reset();  // does not fit even an empty packet
    }
    if (n == 0) return {PacketWrite::Kind::Done};
    return {PacketWrite::Kind::Packet, static_cast<std::size_t>(n), endpoint_of(ps.path.remote)};
}

ConnectionImpl::PacketWrite ConnectionImpl::write_stream_packet(std::span<std::uint8_t> dest, ngtcp2_tstamp ts) {
    // With no stream waiting this still writes what ngtcp2 has of its own:
    // acknowledgements, flow-control credit, probes, the handshake.
    auto stream = next_sending_stream();
    std::int64_t id = -1;
    std::array<std::span<const std::uint8_t>, 16> pieces{};
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t count = 0;
    std::uint64_t total = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
        id = stream->id;
        count = stream->tx.unsent(pieces);
        for (std::size_t i = 0; i < count; ++i) {
            vecs[i] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
            total += pieces[i].size();
        }
        if (stream->fin_requested && stream->tx.sent() + total == stream->tx.end())
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize written = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, dest.data(), dest.size(), &written, flags, id,
                                       vecs.data(), count, ts);
    if (n < 0) {
        switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            stream->blocked = true;
            stream->queued = false;
            send_queue_.pop_front();
            return {PacketWrite::Kind::Again};
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
            // The peer sent STOP_SENDING (ngtcp2 answered it with a reset).
            if (!stream->tx_closed) stream->tx_stopped = 0;
            drop_stream_tx(*stream);
            stream->queued = false;
            send_queue_.pop_front();
            return {PacketWrite::Kind::Again};
        case NGTCP2_ERR_WRITE_MORE: break;
        default: handle_fatal(static_cast<int>(n)); return {PacketWrite::Kind::Failed};
        }
    }
    if (stream && written >= 0) {
        stream->tx.mark_sent(static_cast<std::uint64_t>(written));
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(written) == total) {
            stream->fin_sent = true;
        }
        // Equal priority: the next packet space goes to the next stream.
        if (!send_queue_.empty() && send_queue_.front() == stream) send_queue_.pop_front();
        stream->queued = false;
        if (stream->has_unsent()) enqueue_sending(stream);
    }
    if (n == NGTCP2_ERR_WRITE_MORE) return {PacketWrite::Kind::Again};
    if (n == 0) return {PacketWrite::Kind::Done};
    return {PacketWrite::Kind::Packet, static_cast<std::size_t>(n), endpoint_of(ps.path.remote)};
}

void ConnectionImpl::write() {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    auto endpoint = this->endpoint();
    if (!endpoint) return;
    auto ts = now_ts();
    // The endpoint's buffer: every connection writes on its strand, one at a
    // time, and what the socket cannot take yet is copied out of it.
    Bytes& buffer = endpoint->packet_buffer;
    std::size_t max_payload = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), max_packet_size);
    std::size_t max_packets =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_payload, 1, PacketIo::batch_packets);
    // Packets collect in the buffer as one run for the socket: one address,
    // equal sizes, the last maybe shorter, so the kernel can cut them apart
    // itself. Each goes on the path ngtcp2 wrote it for: after the peer's
    // address changed, the new one (until it is checked, only as much as
    // ngtcp2 lets an unchecked address have), and a path challenge's answer
    // on the path the challenge came from.
    std::size_t used = 0;
    std::size_t segment = 0;
    asio::ip::udp::endpoint run_to;
    auto send_run = [&] {
        bool taken = used == 0 || endpoint->send_packets(run_to, {buffer.data(), used}, segment);
        used = 0;
        segment = 0;
        return taken;
    };
    bool taken = true;
    std::size_t packets = 0;
    while (taken && packets < max_packets) {
        take_queued_datagram();
        std::span<std::uint8_t> dest(buffer.data() + used, max_payload);
        auto result = current_datagram_ ? write_datagram_packet(dest, ts) : write_stream_packet(dest, ts);
        if (result.kind == PacketWrite::Kind::Again) continue;
        if (result.kind == PacketWrite::Kind::Failed) return;
        if (result.kind == PacketWrite::Kind::Done) break;
        ++packets;
        ++sent_packets_;
        if (segment != 0 && (result.size > segment || result.to != run_to)) {
            // Longer than the run's packets, or for another address: the run goes first.
            std::size_t at = used;
            taken = send_run();
            std::memmove(buffer.data(), buffer.data() + at, result.size);
        }
        if (segment == 0) {
            segment = result.size;
            run_to = result.to;
        }
        used += result.size;
        if (result.size < segment || used + segment > PacketIo::send_limit) taken = send_run() && taken;
    }
    taken = send_run() && taken;
    // The socket is full; the endpoint calls write() again once it drains.
    if (!taken) endpoint->want_send(shared_from_this());
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    follow_path();
    arm_timer();
    update_snapshot();
}

std::shared_ptr<StreamState> ConnectionImpl::next_sending_stream() {
    while (!send_queue_.empty()) {
        auto& front = send_queue_.front();
        if (!front->tx_closed && !front->blocked && front->has_unsent()) return front;
        front->queued = false;
        send_queue_.pop_front();
    }
    return nullptr;
}

void ConnectionImpl::enqueue_sending(const std::shared_ptr<StreamState>& stream) {
    if (stream->queued || stream->tx_closed || stream->blocked || !stream->has_unsent()) return;
    stream->queued = true;
    send_queue_.push_back(stream);
}

std::shared_ptr<StreamState> ConnectionImpl::find_stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

void ConnectionImpl::count_congestion() {
    // ngtcp2 reacts to congestion only while it reads a packet or handles a
    // timer, and at most once per call: each reaction starts a new recovery
    // period, or (persistent congestion) drops the window to its floor and
    // ends the period. Looking after every such call misses none.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    auto start = stat.congestion_recovery_start_ts;
    std::uint64_t floor = 2 * static_cast<std::uint64_t>(stat.max_tx_udp_payload_size);
    bool new_period = start != UINT64_MAX && start != last_recovery_start_;
    bool persistent = start == UINT64_MAX && stat.cwnd <= floor && last_cwnd_ > floor;
    if (new_period || persistent) ++congestion_events_;
    last_recovery_start_ = start;
    last_cwnd_ = stat.cwnd;
}

void ConnectionImpl::update_snapshot() {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    ConnectionStats stats;
    bool sampled = stat.first_rtt_sample_ts != UINT64_MAX;
    if (sampled) {
        stats.smoothed_rtt = std::chrono::nanoseconds(stat.smoothed_rtt);
        stats.min_rtt = std::chrono::nanoseconds(stat.min_rtt);
        stats.latest_rtt = std::chrono::nanoseconds(stat.latest_rtt);
    }
    stats.sent_packets = sent_packets_;
    stats.lost_packets = lost_packets_;
    stats.congestion_events = congestion_events_;
    stats.cwnd = stat.cwnd;
    stats.bytes_in_flight = stat.bytes_in_flight;
    stats.path_mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    auto max_datagram = compute_max_datagram();
    std::lock_guard lock(shared_mutex_);
    snapshot_.stats = stats;
    snapshot_.max_datagram = max_datagram;
    snapshot_.reason = reason_;
}

std::optional<std::size_t> ConnectionImpl::compute_max_datagram() {
    if (phase_ != Phase::Established) return std::nullopt;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn);
    if (remote == nullptr || remote->max_datagram_frame_size == 0) return std::nullopt;
    const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
    // Short header (flags, connection ID, longest packet number) and the AEAD tag.
    std::size_t overhead = 1 + (dcid ? dcid->datalen : 20) + 4 + 16;
    std::size_t payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    if (payload <= overhead + 3) return std::nullopt;
    std::size_t frame = std::min<std::size_t>(payload - overhead, remote->max_datagram_frame_size);
    // Frame type and a length field (2 bytes up to 16383).
    std::size_t size = frame - 1 - (frame - 1 > 16383 + 2 ? 4 : 2);
    return size;
}

Snapshot ConnectionImpl::snapshot() const {
    std::lock_guard lock(shared_mutex_);
    return snapshot_;
}

Error ConnectionImpl::closed_error() const {
    return Error(reason_ ? reason_->display() : std::string("connection closed"));
}

void ConnectionImpl::on_qlog(const void* data, std::size_t length) {
    // ngtcp2 counts no lost packets; its qlog names each one.
    std::string_view event(static_cast<const char*>(data), std::min<std::size_t>(length, 96));
    if (event.find("recovery:packet_lost") != std::string_view::npos) ++lost_packets_;
}

int ConnectionImpl::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    auto endpoint = this->endpoint();
    if (!endpoint) return NGTCP2_ERR_CALLBACK_FAILURE;
    *cid = random_cid(length);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, endpoint->reset_secret.data(),
                                                     endpoint->reset_secret.size(), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto key = cid_key(cid->data, cid->datalen);
    cids_.push_back(key);
    endpoint->add_cid(key, shared_from_this());
    return 0;
}

int ConnectionImpl::on_remove_connection_id(const ngtcp2_cid* cid) {
    auto key = cid_key(cid->data, cid->datalen);
    std::erase(cids_, key);
    if (auto endpoint = this->endpoint()) endpoint->remove_cid(key);
    return 0;
}

void ConnectionImpl::on_path_checked(const ngtcp2_path& path, ngtcp2_path_validation_result result) {
    // ngtcp2 sends on the path it checks, and its way back is one it sent on
    // before. Once a check ends the peer is where ngtcp2 sends, unless that
    // is an address it checks now.
    const ngtcp2_path& current = *ngtcp2_conn_get_path(conn);
    const auto address = endpoint_of(current.remote);
    switch (result) {
    case NGTCP2_PATH_VALIDATION_RESULT_SUCCESS:
        if (ngtcp2_path_eq(&path, &current)) set_remote(address);
        break;
    case NGTCP2_PATH_VALIDATION_RESULT_FAILURE:
        // ngtcp2 takes its way back once this returns.
        check_failed_ = true;
        break;
    case NGTCP2_PATH_VALIDATION_RESULT_ABORTED:
        // ngtcp2 has moved already: back to its way back (a packet came
        // from there), or on to check another address with the same way back.
        if (way_back_ && address == *way_back_) {
            way_back_.reset();
            set_remote(address);
        }
        break;
    }
    sending_to_ = address;
}

void ConnectionImpl::follow_path() {
    const auto current = endpoint_of(ngtcp2_conn_get_path(conn)->remote);
    if (std::exchange(check_failed_, false)) {
        way_back_.reset();
        set_remote(current);
    } else if (current != sending_to_) {
        // Moved without a check ending: a packet came from a new address,
        // which ngtcp2 checks now. No check ran, so its way back is where it
        // sent so far.
        way_back_ = sending_to_;
    }
    sending_to_ = current;
}

void ConnectionImpl::set_remote(const asio::ip::udp::endpoint& address) {
    remote_ = address;
    std::lock_guard lock(shared_mutex_);
    snapshot_.remote = remote_;
}

int ConnectionImpl::on_handshake_completed() {
    // A close that waits for room reads on: the connection ended all the same.
    if (phase_ != Phase::Handshaking) return 0;
    if (!is_server_ && !alpn_matches(session_.get())) {
        callback_failure = "对端没有选择应用协议 quillvane/2";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    phase_ = Phase::Established;
    update_snapshot();
    handshake_signal_.notify();
    if (is_server_ && !accepted_) {
        accepted_ = true;
        if (auto endpoint = this->endpoint()) endpoint->push_accepted(make_handle(shared_from_this()));
    }
    return 0;
}

int ConnectionImpl::on_stream_open(std::int64_t id) {
    bool bidi = ngtcp2_is_bidi_stream(id);
    auto stream = std::make_shared<StreamState>(id, false, bidi, strand());
    if (!bidi) stream->tx_closed = true;
    streams_[id] = stream;
    (bidi ? incoming_bidi_ : incoming_uni_).push_back(stream);
    streams_signal_.notify();
    return 0;
}

int ConnectionImpl::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t length) {
    auto stream = find_stream(id);
    if (!stream) return 0;
    if (stream->rx_done) {
        // Stopped by us: keep the peer's credit flowing while it notices.
        ngtcp2_conn_extend_max_stream_offset(conn, id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }
    if (length > 0) {
        const std::size_t before = stream->rx.held();
        stream->rx.append({data, length});
        count_held(before, stream->rx.held());
        take_in(length);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->rx_fin = true;
    stream->readable.notify();
    return 0;
}

int ConnectionImpl::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t length) {
    auto stream = find_stream(id);
    if (!stream) return 0;
    std::uint64_t newly = stream->tx.acknowledge(offset, length);
    if (newly == 0) return 0;
    if (!stream->tx_released) unacked_bytes_ -= std::min(unacked_bytes_, newly);
    window_signal_.notify();
    return 0;
}

int ConnectionImpl::on_stream_close(std::int64_t id) {
    auto stream = find_stream(id);
    if (!stream) return 0;
    stream->closed_by_library = true;
    drop_stream_tx(*stream);
    stream->tx.clear();
    stream->readable.notify();
    stream->writable.notify();
    streams_.erase(id);
    maybe_credit(stream);
    return 0;
}

int ConnectionImpl::on_stream_reset(std::int64_t id, std::uint64_t code) {
    auto stream = find_stream(id);
    if (!stream) return 0;
    stream->rx_reset = code;
    discard_unread(*stream);
    stream->readable.notify();
    return 0;
}

int ConnectionImpl::on_extend_stream_data(std::int64_t id) {
    auto stream = find_stream(id);
    if (!stream) return 0;
    stream->blocked = false;
    enqueue_sending(stream);
    return 0;
}

int ConnectionImpl::on_extend_local_streams() {
    streams_signal_.notify();
    return 0;
}

int ConnectionImpl::on_datagram(const std::uint8_t* data, std::size_t length) {
    // An application that never reads datagrams would only let them pile up.
    if (counters_->drops_datagrams.load()) return 0;
    // Each waiting datagram costs its bytes and its bookkeeping (an empty one
    // too), and only so many wait: the newest video wins, the oldest go.
    const std::size_t cost = length + datagram_entry_cost;
    if (cost > settings_.datagram_receive_buffer) return 0;
    const std::size_t before = datagrams_in_cost_;
    while (!datagrams_in_.empty() && (datagrams_in_cost_ + cost > settings_.datagram_receive_buffer ||
                                      datagrams_in_.size() >= max_waiting_datagrams)) {
        datagrams_in_cost_ -= datagrams_in_.front().size() + datagram_entry_cost;
        datagrams_in_.pop_front();
    }
    datagrams_in_.emplace_back(data, data + length);
    datagrams_in_cost_ += cost;
    count_held(before, datagrams_in_cost_);
    datagram_signal_.notify();
    return 0;
}

void ConnectionImpl::take_in(std::size_t length) {
    unread_ += length;
    counters_->unread.fetch_add(length);
}

void ConnectionImpl::let_go(std::size_t length) {
    if (length == 0) return;
    unread_ -= length;
    counters_->unread.fetch_sub(length);
    ngtcp2_conn_extend_max_offset(conn, length);
}

void ConnectionImpl::discard_unread(StreamState& stream) {
    let_go(stream.rx.size());
    count_held(stream.rx.held(), 0);
    stream.rx.clear();
}

void ConnectionImpl::count_held(std::size_t before, std::size_t after) {
    if (after >= before) {
        held_ += after - before;
        counters_->receive_memory.fetch_add(after - before);
    } else {
        held_ -= before - after;
        counters_->receive_memory.fetch_sub(before - after);
    }
}

void ConnectionImpl::drop_stream_tx(StreamState& stream) {
    // Bytes that will never be acknowledged stop counting against the window.
    if (!stream.tx_released) {
        unacked_bytes_ -= std::min(unacked_bytes_, stream.tx.unacked());
        stream.tx_released = true;
    }
    stream.tx_closed = true;
    stream.writable.notify();
    window_signal_.notify();
}

void ConnectionImpl::maybe_credit(const std::shared_ptr<StreamState>& stream) {
    if (stream->local || stream->credited || !stream->closed_by_library || !stream->rx_done) return;
    stream->credited = true;
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    // Credit returns only when a stream is fully done, so the limits count
    // concurrent streams, not streams over the connection's life.
    if (stream->bidi) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
}

}  // namespace qv::net::detail
