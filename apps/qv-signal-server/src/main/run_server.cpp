#include "main/run_server.hpp"

#include <sys/resource.h>

#include <csignal>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "qv/core/files.hpp"
#include "server/server.hpp"

namespace qv::signal_server {

namespace {

// Each idle host is a descriptor: take every one the system allows.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// PLACEHOLDER until the relay module is merged.
RelayDoor make_relay_door(asio::io_context&, const ServerLog&) {
    return {[] { return std::string("placeholder-token"); }, [](asio::ip::tcp::socket) {}};
}

Result<asio::ip::tcp::acceptor> listen_on(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint) {
    asio::ip::tcp::acceptor acceptor(io);
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail(fmt::format("监听 TCP {}:{} 失败：{}", endpoint.address().to_string(), endpoint.port(),
                                os_error_text(ec)));
    }
    return acceptor;
}

// Signals, handled on the server's thread: SIGTERM and SIGINT stop it,
// SIGHUP reloads the certificate.
class SignalWatch {
public:
    SignalWatch(asio::io_context& io, SignalServer& server, const Serve& options, const ServerLog& log)
        : signals_(io, SIGTERM, SIGINT, SIGHUP), io_(io), server_(server), options_(options), log_(log) {}

    void watch() {
        signals_.async_wait([this](const asio::error_code& ec, int number) {
            if (ec) return;
            if (number == SIGHUP) {
                reload();
                watch();
                return;
            }
            log_.say("收到 {}，告知客户端后退出", number == SIGTERM ? "SIGTERM" : "SIGINT");
            server_.stop([this] {
                log_.say("已退出");
                io_.stop();
            });
        });
    }

private:
    void reload() {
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
    asio::io_context io(1);
    auto acceptor = listen_on(io, options.listen);
    if (!acceptor) {
        log.say("启动失败：{}", acceptor.error().display());
        return 1;
    }
    RelayDoor relay = make_relay_door(io, log);
    SignalServer server(io, std::move(*acceptor), *credentials, std::move(relay), log);
    const auto bound = server.local_endpoint();
    SignalWatch signals(io, server, options, log);
    signals.watch();
    server.start();
    log.say("信令服务器已启动 listen={}:{} pin={}", bound.address().to_string(), bound.port(), (*credentials)->pin());
    io.run();
    return 0;
}

}  // namespace qv::signal_server
