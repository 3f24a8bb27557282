// Connection attempts from fixed ports, the agreement on each connection, and
// aborting the tasks still running when a phase ends.
#include "tcppunch_tasks.hpp"

#include <array>
#include <random>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "tcp/tcp_stream.hpp"

namespace qv::net::detail {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

asio::awaitable<bool> aborted() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::chrono::milliseconds retry_spread() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return std::chrono::milliseconds(150 + random() % 250);
}

}  // namespace

asio::awaitable<void> tcp_connect_attempt(tcp::endpoint peer, std::uint16_t local_port, Clock::time_point deadline,
                                          ConnectionInbox::Sender sender) {
    auto executor = co_await asio::this_coro::executor;
    while (Clock::now() < deadline) {
        tcp::socket stream(executor);
        asio::error_code ec;
        stream.open(tcp::v4(), ec);
        if (!ec) stream.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) stream.bind({asio::ip::address_v4::any(), local_port}, ec);
        if (!ec) co_await stream.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
        const bool stop = co_await aborted();
        if (stop) co_return;
        if (!ec) {
            // A candidate that is one of our own addresses can connect a socket to itself.
            const auto local = stream.local_endpoint(ec);
            if (!ec && local == peer) ec = asio::error::connection_refused;
        }
        if (!ec) stream.set_option(tcp::no_delay(true), ec);
        if (!ec) {
            sender.send(EstablishedTcp{std::move(stream), peer, {}});
            co_return;
        }
        close_quietly(stream);
        asio::steady_timer pause(executor, retry_spread());
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const bool stop_after_pause = co_await aborted();
        if (stop_after_pause) co_return;
    }
}

asio::awaitable<void> tcp_agree(EstablishedTcp connection, AgreementInbox::Sender sender) {
    std::string key = path_key(connection.stream, connection.peer);
    asio::error_code ec;
    connection.stream.set_option(tcp::no_delay(true), ec);
    if (ec) {
        close_quietly(connection.stream);
        co_return;
    }
    const auto out = asio::buffer(tcp_agreement_bytes.data(), tcp_agreement_bytes.size());
    co_await asio::async_write(connection.stream, out, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        close_quietly(connection.stream);
        co_return;
    }
    std::array<char, 8> answer{};
    co_await asio::async_read(connection.stream, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || std::string_view(answer.data(), answer.size()) != tcp_agreement_bytes) {
        close_quietly(connection.stream);
        co_return;
    }
    sender.send(AgreedTcp{std::move(connection), std::move(key)});
}

void TaskGroup::spawn(asio::awaitable<void> task) {
    auto& signal = *signals_->list.emplace_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [keep = signals_](std::exception_ptr) {}));
}

void TaskGroup::abort_all() {
    for (auto& signal : signals_->list) signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<std::optional<std::size_t>> first_to_speak(std::vector<AgreedTcp>& agreed,
                                                           std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    // The watchers share the connections: one whose wait completed resumes
    // and reads its socket even when this wait was cancelled meanwhile and
    // its caller gone, so the sockets live until the last watcher ends.
    auto held = std::make_shared<std::vector<AgreedTcp>>(std::move(agreed));
    auto inbox = std::make_shared<Inbox<std::size_t>>(executor);
    TaskGroup watchers(executor);
    for (std::size_t i = 0; i < held->size(); ++i) {
        auto watch = [](std::shared_ptr<std::vector<AgreedTcp>> connections, std::size_t index,
                        Inbox<std::size_t>::Sender sender) -> asio::awaitable<void> {
            asio::error_code ec;
            co_await (*connections)[index].connection.stream.async_wait(
                tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
            // Looked up again: the connections may have gone back meanwhile.
            if (ec || index >= connections->size()) co_return;
            std::array<char, 1> byte{};
            const auto n =
                (*connections)[index].connection.stream.receive(asio::buffer(byte), tcp::socket::message_peek, ec);
            if (!ec && n == 1) sender.send(index);
        };
        watchers.spawn(watch(held, i, inbox->sender()));
    }
    const auto winner = co_await inbox->receive(Clock::now() + limit);
    // Every watcher ends before the connections go back to the caller.
    watchers.abort_all();
    for (;;) {
        auto late = co_await inbox->receive(Clock::now() + std::chrono::seconds(5));
        if (!late) break;
    }
    agreed = std::move(*held);
    co_return winner;
}

}  // namespace qv::net::detail
