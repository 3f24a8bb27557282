#include "server_fixture.hpp"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <future>

namespace qv::signal_server::test {

limits::SignallingLimits short_limits() {
    limits::SignallingLimits l;
    l.tls_handshake = 1500ms;
    l.hello = 1500ms;
    l.ping_interval = 400ms;
    l.viewer_wait = 2000ms;
    l.pairing = 30s;
    l.goodbye_linger = 1000ms;
    return l;
}

ServerFixture::ServerFixture(limits::SignallingLimits limits)
    : log_([this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
          changed_.notify_all();
      }) {
    auto made = make_certificate(folder_.path, false);
    if (!made) throw std::runtime_error(made.error().display());
    made_ = *made;
    auto credentials = signal::ServerCredentials::load(made_.certificate, made_.key);
    if (!credentials) throw std::runtime_error(credentials.error().display());
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    relay_ = std::make_unique<RelayService>(io_.get_executor(), log_.sink());
    server_ = std::make_unique<SignalServer>(io_, std::move(acceptor), *credentials,
                                             relay_door(*relay_, io_.get_executor()), log_, limits);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
}

ServerFixture::~ServerFixture() {
    // The server ends as the program ends it: every client told, every
    // connection closed, the relay closed; then nothing is left to run.
    std::promise<void> ended;
    auto ending = ended.get_future();
    asio::post(io_, [this] { server_->stop([this] { relay_->close(); }); });
    std::thread waiter([&] {
        thread_.join();
        ended.set_value();
    });
    if (ending.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "the server still had work 15 s after it was told to stop";
        io_.stop();
    }
    waiter.join();
    server_.reset();
}

std::string ServerFixture::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ServerFixture::log_lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool ServerFixture::wait_for_log(std::string_view part, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return std::ranges::any_of(lines_,
                                   [&](const std::string& line) { return line.find(part) != std::string::npos; });
    });
}

std::string ServerFixture::log_text() const {
    std::string text;
    for (const auto& line : log_lines()) text += line + "\n";
    return text;
}

std::size_t ServerFixture::registered_hosts() {
    auto counted = asio::post(io_, asio::use_future([this] { return server_->registered_hosts(); }));
    return counted.get();
}

asio::awaitable<asio::ip::tcp::socket> plain_connection(std::uint16_t port, std::string from) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(asio::ip::tcp::v4());
    socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
    co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    co_return socket;
}

asio::awaitable<std::optional<RawClient>> raw_client(std::uint16_t port, std::string pin, std::string from) {
    auto connecting = plain_connection(port, std::move(from));
    auto socket = co_await std::move(connecting);
    signal::PinnedVerifier verifier;
    verifier.pins.push_back(std::move(pin));
    auto shaking = signal::TlsStream::handshake(std::move(socket), std::move(verifier));
    auto stream = co_await std::move(shaking);
    if (!stream) co_return std::nullopt;
    RawClient client{*stream, nullptr};
    client.reader = std::make_unique<signal::SignalReader>(*client.stream);
    co_return client;
}

asio::awaitable<Next> next_within(signal::SignalReader& reader, std::chrono::milliseconds limit) {
    auto reading = signal::read_signal_within(reader, limit);
    auto got = co_await std::move(reading);
    if (!got) co_return Next{std::nullopt, "nothing"};
    if (!*got) co_return Next{std::nullopt, "failed: " + signal::display_wire_error(got->error())};
    if (!**got) co_return Next{std::nullopt, "end"};
    co_return Next{std::move(**got), std::string(signal::signal_tag(***got))};
}

asio::awaitable<Next> next_but_pings(signal::SignalReader& reader, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto next = co_await next_within(reader, std::max(left, 1ms));
        if (next.message && std::holds_alternative<signal::Ping>(*next.message)) continue;
        co_return next;
    }
}

std::string bye_reason(const Next& next) {
    if (next.message) {
        if (const auto* bye = std::get_if<signal::Bye>(&*next.message)) return bye->reason;
    }
    return "(no bye: " + next.what + ")";
}

}  // namespace qv::signal_server::test
