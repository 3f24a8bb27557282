/*
 * Brings the server up and runs its event loop until a signal ends it. run_server loads the
 * certificate and binds both ports before it builds any service, so a failure there is logged and
 * returns 1 with nothing to undo. SignalWatch then ends the run in steps: the STUN responder, the
 * signalling server, the relay, and a short poll of the relay's counters before the loop is
 * stopped.
 */
#include "main/run_server.hpp"

#include <sys/resource.h>

#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "qv/core/files.hpp"
#include "relay/relay_service.hpp"
#include "server/server.hpp"
#include "stun/stun_responder.hpp"

namespace qv::signal_server {

namespace {

using namespace std::chrono_literals;

// Each idle host is a descriptor: take every one the system allows.
void raise_descriptor_limit() {
    rlimit limit{};
    // Only the soft limit moves, up to the hard one, which needs no privilege. A failure is
    // ignored: the server then runs with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

Result<asio::ip::tcp::acceptor> listen_on(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::tcp::acceptor acceptor(io);
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Must come before bind: it lets a restarted server take the port while connections of the
    // last run are still in TIME_WAIT. Each step runs only if the one before succeeded, so ec
    // holds the first failure.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail(
            fmt::format("监听 TCP {}:{} 失败：{}", endpoint.address().to_string(), endpoint.port(), os_error_text(ec)));
    }
    return acceptor;
}

Result<asio::ip::udp::socket> bind_stun(asio::io_context& io, const asio::ip::udp::endpoint& endpoint) {
    asio::ip::udp::socket socket(io);
    asio::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (ec) {
        return fail(fmt::format("绑定 UDP {}:{}（STUN）失败：{}", endpoint.address().to_string(), endpoint.port(),
                                os_error_text(ec)));
    }
    return socket;
}

// Signals, handled on the server's thread: SIGTERM and SIGINT stop it,
// SIGHUP reloads the certificate.
class SignalWatch {
public:
    SignalWatch(asio::io_context& io, SignalServer& server, RelayService& relay, StunResponder& stun,
                const Serve& options, const ServerLog& log)
        : signals_(io, SIGTERM, SIGINT, SIGHUP),
          io_(io),
          server_(server),
          relay_(relay),
          stun_(stun),
          options_(options),
          log_(log) {}

    void watch() {
        signals_.async_wait([this](const asio::error_code& ec, int number) {
            // Set when the wait was cancelled, as when the signal set is destroyed.
            if (ec) return;
            if (number == SIGHUP) {
                reload();
                // One async_wait delivers one signal, so SIGHUP has to ask again or later signals
                // would go unhandled. The other two do not ask again, so the shutdown starts once.
                watch();
                return;
            }
            log_.say("收到 {}，告知客户端后退出", number == SIGTERM ? "SIGTERM" : "SIGINT");
            stun_.close();
            // The relay closes only when the server reports that it has stopped, and the 3 s for
            // finish count from that moment.
            server_.stop([this] {
                relay_.close();
                finish(std::chrono::steady_clock::now() + 3s);
            });
        });
    }

private:
    // Ends the run once the relay's connections have ended (the relay must
    // outlive them), or at `deadline`.
    void finish(std::chrono::steady_clock::time_point deadline) {
        // Polled every 20 ms, so within 3 s there are at most about 150 rounds. Handshakes count
        // as well as relays, since both are connections that still use the relay.
        const auto counters = relay_.counters();
        if ((counters.handshakes_now == 0 && counters.relays_now == 0) ||
            std::chrono::steady_clock::now() >= deadline) {
            log_.say("已退出");
            io_.stop();
            return;
        }
        // The handler holds the timer through the shared_ptr. Without that the timer would be
        // destroyed on return, which cancels the wait.
        auto wait = std::make_shared<asio::steady_timer>(io_, 20ms);
        wait->async_wait([this, wait, deadline](const asio::error_code&) { finish(deadline); });
    }

    void reload() {
        // Loaded in full before anything is replaced, so a bad file leaves the server with the
        // credentials it has.
        auto loaded = signal::ServerCredentials::load(options_.certificate, options_.key);
        if (!loaded) {
            log_.say("SIGHUP：新证书读不进，继续用原来的证书：{}", loaded.error().display());
            return;
        }
        log_.say("SIGHUP：新连接改用新证书 pin={}，已有连接不受影响", (*loaded)->pin());
        server_.use_credentials(std::move(*loaded));
    }

    asio::signal_set signals_;
    asio::io_context& io_;
    SignalServer& server_;
    RelayService& relay_;
    StunResponder& stun_;
    // References, not copies: run_server's arguments must outlive this object. reload reads the
    // same two paths again, so a new certificate has to be put in their place.
    const Serve& options_;
    const ServerLog& log_;
};

}  // namespace

int run_server(const Serve& options, const ServerLog& log) {
    raise_descriptor_limit();
    auto credentials = signal::ServerCredentials::load(options.certificate, options.key);
    if (!credentials) {
        log.say("启动失败：{}", credentials.error().display());
        return 1;
    }
    // The argument is a hint that a single thread runs the context.
    asio::io_context io(1);
    auto acceptor = listen_on(io, options.listen);
    if (!acceptor) {
        log.say("启动失败：{}", acceptor.error().display());
        return 1;
    }
    auto stun_socket = bind_stun(io, options.stun);
    if (!stun_socket) {
        log.say("启动失败：{}", stun_socket.error().display());
        return 1;
    }
    // Read before the socket is moved into the responder. With port 0 this is where the port the
    // system chose becomes known.
    const auto stun_bound = stun_socket->local_endpoint();
    // The order of these locals matters: they are destroyed in reverse, so the signal watch goes
    // before the objects it refers to, and the server before the relay its door was made from.
    RelayService relay(io.get_executor(), log.sink());
    StunResponder stun(std::move(*stun_socket), log.sink());
    SignalServer server(io, std::move(*acceptor), *credentials, relay_door(relay, io.get_executor()), log);
    const auto bound = server.local_endpoint();
    SignalWatch signals(io, server, relay, stun, options, log);
    signals.watch();
    server.start();
    asio::co_spawn(io, stun.run(), asio::detached);
    log.say("信令服务器已启动 listen={}:{} stun={}:{} pin={}", bound.address().to_string(), bound.port(),
            stun_bound.address().to_string(), stun_bound.port(), (*credentials)->pin());
    // Returns once finish calls io_.stop(), or if the context runs out of work.
    io.run();
    return 0;
}

}  // namespace qv::signal_server
