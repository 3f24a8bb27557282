// GnuTLS on an asio socket: GnuTLS reads from and writes to buffers here, and
// the coroutines move those buffers to and from the socket. Bytes received
// stay in the buffer until GnuTLS takes them, so a read abandoned while it
// waits for the network loses nothing.
#include <gnutls/gnutls.h>

#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/signal/tls.hpp"

namespace qv::signal {

namespace {

// TLS 1.3 and 1.2; for 1.2 only ECDHE with AEAD suites, so every handshake
// carries a server signature made with the certificate's key.
constexpr const char* signal_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-SECP384R1:+GROUP-X25519:+GROUP-SECP256R1";

}  // namespace

struct TlsStream::State {
    asio::ip::tcp::socket socket;
    PinnedVerifier verifier;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;       // a client's own, freed here
    std::shared_ptr<const ServerCredentials> server_credentials;  // a server's, shared
    // Received, not yet taken by GnuTLS: the bytes from `taken` on. Emptied
    // and freed once taken, so that an idle connection holds no buffer.
    std::vector<std::uint8_t> incoming;
    std::size_t taken = 0;
    bool peer_finished = false;          // the socket reported the end of the stream
    std::vector<std::uint8_t> outgoing;  // records GnuTLS produced, not yet sent
    std::string refusal;                 // the verifier's text when it refused
    bool flushing = false;               // a flush is handing records to the socket

    State(asio::ip::tcp::socket s, PinnedVerifier v) : socket(std::move(s)), verifier(std::move(v)) {
        // fill() reads only what a wait said is there; a read never blocks.
        asio::error_code ignored;
        socket.non_blocking(true, ignored);
    }
    ~State() {
        if (session != nullptr) gnutls_deinit(session);
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    }

    static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size) {
        auto* state = static_cast<State*>(self);
        if (!state->has_incoming()) {
            if (state->peer_finished) return 0;
            gnutls_transport_set_errno(state->session, EAGAIN);
            return -1;
        }
        const std::size_t n = std::min(size, state->incoming.size() - state->taken);
        std::copy_n(state->incoming.begin() + static_cast<std::ptrdiff_t>(state->taken), n,
                    static_cast<std::uint8_t*>(data));
        state->taken += n;
        if (state->taken == state->incoming.size()) {
            std::vector<std::uint8_t>().swap(state->incoming);
            state->taken = 0;
        }
        return static_cast<ssize_t>(n);
    }

    static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size) {
        auto* state = static_cast<State*>(self);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        state->outgoing.insert(state->outgoing.end(), bytes, bytes + size);
        return static_cast<ssize_t>(size);
    }

    static int pull_timeout(gnutls_transport_ptr_t self, unsigned int) {
        auto* state = static_cast<State*>(self);
        return !state->has_incoming() && !state->peer_finished ? 0 : 1;
    }

    bool has_incoming() const { return taken < incoming.size(); }

    static int verify(gnutls_session_t session) {
        auto* state = static_cast<State*>(gnutls_session_get_ptr(session));
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        if (chain == nullptr || count == 0) {
            state->refusal = "服务端没有出示证书";
            return GNUTLS_E_NO_CERTIFICATE_FOUND;
        }
        auto checked = state->verifier.check_server_cert(std::span<const std::uint8_t>(chain[0].data, chain[0].size));
        if (!checked) {
            state->refusal = checked.error().display();
            return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
        }
        return 0;
    }

    // Hands every pending record to the socket. The bytes being written are
    // moved aside (records made meanwhile append to `outgoing`); whatever a
    // failed or cancelled write left unsent goes back in front of them, so a
    // later flush continues the record stream instead of tearing it.
    //
    // One flush at a time: a reader and a writer of one stream may both
    // flush, and two writes at once could interleave their records. A second
    // caller leaves its records to the flush under way, which sends them.
    asio::awaitable<Result<void>> flush() {
        if (flushing) co_return Result<void>{};
        flushing = true;
        auto done = co_await flush_all();
        flushing = false;
        co_return done;
    }

    asio::awaitable<Result<void>> flush_all() {
        while (!outgoing.empty()) {
            std::vector<std::uint8_t> sending;
            sending.swap(outgoing);
            asio::error_code ec;
            const std::size_t written = co_await asio::async_write(socket, asio::buffer(sending),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                outgoing.insert(outgoing.begin(), sending.begin() + static_cast<std::ptrdiff_t>(written),
                                sending.end());
                co_return fail(os_error_text(ec));
            }
        }
        co_return Result<void>{};
    }

    // Waits for more bytes from the network, then reads what is there
    // straight into `incoming`: no buffer is held while waiting, which keeps
    // a connection that waits small (a server holds many).
    asio::awaitable<Result<void>> fill() {
        for (;;) {
            asio::error_code ec;
            co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return fail(os_error_text(ec));
            constexpr std::size_t most = 16 * 1024;
            const std::size_t waiting = socket.available(ec);
            const std::size_t room = ec || waiting == 0 ? most : std::min(waiting, most);
            const std::size_t before = incoming.size();
            incoming.resize(before + room);
            const std::size_t n = socket.read_some(asio::buffer(incoming.data() + before, room), ec);
            incoming.resize(before + n);
            if (ec == asio::error::eof) {
                peer_finished = true;
                co_return Result<void>{};
            }
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            if (ec) co_return fail(os_error_text(ec));
            co_return Result<void>{};
        }
    }

    // Moves records between GnuTLS and the socket until the handshake ends.
    asio::awaitable<Result<void>> run_handshake() {
        for (;;) {
            const int rv = gnutls_handshake(session);
            // An alert for a refused handshake still goes out before the error returns.
            auto flushed = co_await flush();
            if (rv == 0) co_return Result<void>{};
            if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) co_return fail(describe(rv));
            if (!flushed) co_return std::unexpected(flushed.error());
            if (gnutls_record_get_direction(session) == 0) {
                auto filled = co_await fill();
                if (!filled) co_return std::unexpected(filled.error());
            }
        }
    }

    // The session for one side, with the protocol's versions and suites:
    // `parsed` once parsed (the server's), else parsed for this session.
    Result<void> open_session(unsigned side, gnutls_certificate_credentials_t with,
                              gnutls_priority_t parsed = nullptr) {
        if (int rv = gnutls_init(&session, side | GNUTLS_NONBLOCK); rv < 0) {
            session = nullptr;
            return fail(gnutls_strerror(rv));
        }
        const char* error_at = nullptr;
        if (int rv = parsed != nullptr ? gnutls_priority_set(session, parsed)
                                       : gnutls_priority_set_direct(session, signal_priority, &error_at);
            rv < 0) {
            return fail(gnutls_strerror(rv));
        }
        if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, with); rv < 0) {
            return fail(gnutls_strerror(rv));
        }
        return {};
    }

    void use_transport() {
        gnutls_session_set_ptr(session, this);
        gnutls_transport_set_ptr(session, this);
        gnutls_transport_set_pull_function(session, &State::pull);
        gnutls_transport_set_push_function(session, &State::push);
        gnutls_transport_set_pull_timeout_function(session, &State::pull_timeout);
    }

    std::string describe(int code) const {
        if (!refusal.empty()) return refusal + "（" + gnutls_strerror(code) + "）";
        return gnutls_strerror(code);
    }
};

TlsStream::TlsStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsStream::~TlsStream() = default;

asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsStream::handshake(asio::ip::tcp::socket socket,
                                                                         PinnedVerifier verifier) {
    auto state = std::make_unique<State>(std::move(socket), std::move(verifier));
    if (int rv = gnutls_certificate_allocate_credentials(&state->credentials); rv < 0)
        co_return fail(gnutls_strerror(rv));
    if (auto opened = state->open_session(GNUTLS_CLIENT, state->credentials); !opened) {
        co_return std::unexpected(opened.error());
    }
    gnutls_session_t session = state->session;
    const auto name = signal_server_name();
    if (int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, name.data(), name.size()); rv < 0) {
        co_return fail(gnutls_strerror(rv));
    }
    state->use_transport();
    gnutls_session_set_verify_function(session, &State::verify);
    if (auto done = co_await state->run_handshake(); !done) co_return std::unexpected(done.error());
    co_return std::shared_ptr<TlsStream>(new TlsStream(std::move(state)));
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsStream::accept(
    asio::ip::tcp::socket socket, std::shared_ptr<const ServerCredentials> credentials) {
    auto state = std::make_unique<State>(std::move(socket), PinnedVerifier{});
    state->server_credentials = std::move(credentials);
    auto* native = static_cast<gnutls_certificate_credentials_t>(state->server_credentials->native());
    auto* priority = static_cast<gnutls_priority_t>(state->server_credentials->native_priority());
    if (auto opened = state->open_session(GNUTLS_SERVER, native, priority); !opened) {
        co_return std::unexpected(opened.error());
    }
    gnutls_certificate_server_set_request(state->session, GNUTLS_CERT_IGNORE);
    state->use_transport();
    if (auto done = co_await state->run_handshake(); !done) co_return std::unexpected(done.error());
    co_return std::shared_ptr<TlsStream>(new TlsStream(std::move(state)));
}

asio::awaitable<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        const auto rv = gnutls_record_recv(state_->session, buffer.data(), buffer.size());
        if (rv > 0) co_return static_cast<std::size_t>(rv);
        // A peer that just closes the connection has finished too.
        if (rv == 0 || rv == GNUTLS_E_PREMATURE_TERMINATION) co_return std::size_t{0};
        if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) co_return fail(gnutls_strerror(static_cast<int>(rv)));
        // Answers GnuTLS owes the peer (a key update) go out before waiting.
        auto flushed = co_await state_->flush();
        if (!flushed) co_return std::unexpected(flushed.error());
        // GnuTLS also asks again after a post-handshake message (a session
        // ticket) while received bytes are still waiting here.
        if (rv == GNUTLS_E_INTERRUPTED || state_->has_incoming() || state_->peer_finished) continue;
        auto filled = co_await state_->fill();
        if (!filled) co_return std::unexpected(filled.error());
    }
}

asio::awaitable<Result<void>> TlsStream::write_all(std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto rv = gnutls_record_send(state_->session, data.data() + done, data.size() - done);
        if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
            // The records are with us already; push them out and repeat the call.
            auto flushed = co_await state_->flush();
            if (!flushed) co_return std::unexpected(flushed.error());
            continue;
        }
        if (rv < 0) co_return fail(gnutls_strerror(static_cast<int>(rv)));
        if (rv == 0) co_return fail("write zero");
        done += static_cast<std::size_t>(rv);
    }
    co_return co_await state_->flush();
}

asio::awaitable<Result<void>> TlsStream::finish() {
    int rv = 0;
    do {
        rv = gnutls_bye(state_->session, GNUTLS_SHUT_WR);
    } while (rv == GNUTLS_E_INTERRUPTED);
    auto flushed = co_await state_->flush();
    if (!flushed) co_return std::unexpected(flushed.error());
    asio::error_code ec;
    state_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(os_error_text(ec));
    co_return Result<void>{};
}

asio::awaitable<void> TlsStream::wait_readable() {
    if (state_->has_incoming() || state_->peer_finished || gnutls_record_check_pending(state_->session) > 0) {
        co_return;
    }
    asio::error_code ec;
    co_await state_->socket.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

asio::ip::tcp::socket& TlsStream::socket() { return state_->socket; }

ServerCredentials::~ServerCredentials() {
    if (priority_ != nullptr) gnutls_priority_deinit(static_cast<gnutls_priority_t>(priority_));
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(native_));
}

Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::load(const std::filesystem::path& certificate,
                                                                         const std::filesystem::path& key) {
    gnutls_certificate_credentials_t native = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&native); rv < 0) return fail(gnutls_strerror(rv));
    std::shared_ptr<const ServerCredentials> held(new ServerCredentials(native, {}));
    // GnuTLS refuses a key that does not belong to the certificate here.
    if (int rv = gnutls_certificate_set_x509_key_file(native, certificate.string().c_str(), key.string().c_str(),
                                                      GNUTLS_X509_FMT_PEM);
        rv < 0) {
        return fail(
            fmt::format("读不进证书 {} 和私钥 {}：{}", path_text(certificate), path_text(key), gnutls_strerror(rv)));
    }
    gnutls_datum_t der{};
    if (int rv = gnutls_certificate_get_crt_raw(native, 0, 0, &der); rv < 0) return fail(gnutls_strerror(rv));
    auto pinned = std::const_pointer_cast<ServerCredentials>(held);
    pinned->pin_ = certificate_digest_hex(std::span<const std::uint8_t>(der.data, der.size));
    gnutls_priority_t priority = nullptr;
    const char* error_at = nullptr;
    if (int rv = gnutls_priority_init(&priority, signal_priority, &error_at); rv < 0) return fail(gnutls_strerror(rv));
    pinned->priority_ = priority;
    return held;
}

}  // namespace qv::signal
