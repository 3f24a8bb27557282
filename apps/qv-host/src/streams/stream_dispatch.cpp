#include "streams/stream_dispatch.hpp"

#include <array>

#include <asio/this_coro.hpp>

#include "streams/session_task.hpp"

namespace qv::host {

asio::awaitable<void> handle_stream(ChannelStream channel, std::span<const StreamRoute> routes) {
    // The tag may come in pieces; there is no time limit, an idle stream only
    // holds its own task.
    std::array<std::uint8_t, 4> tag{};
    std::size_t have = 0;
    while (have < tag.size()) {
        auto reading = channel.stream.read_some(std::span(tag).subspan(have));
        auto got = co_await std::move(reading);
        if (!got || *got == 0) break;
        have += *got;
    }
    if (have == tag.size()) {
        const std::uint32_t value = std::uint32_t(tag[0]) | std::uint32_t(tag[1]) << 8 | std::uint32_t(tag[2]) << 16 |
                                    std::uint32_t(tag[3]) << 24;
        for (const StreamRoute& route : routes) {
            if (route.tag != value) continue;
            auto serving = route.handler(std::move(channel));
            co_await std::move(serving);
            co_return;
        }
    }
    // Incomplete or unknown: a clean end of the host's half, nothing else.
    auto finishing = channel.stream.finish();
    (void)co_await std::move(finishing);
}

namespace {

asio::awaitable<void> accept_streams(net::Connection connection, kernel::KernelHandle kernel,
                                     std::uint32_t screen_width, std::uint32_t screen_height,
                                     std::span<const StreamRoute> routes, TaskSet& handlers) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepting = connection.accept_bidi();
        auto accepted = co_await std::move(accepting);
        if (!accepted) co_return;
        ChannelStream channel{std::move(*accepted), connection, kernel, screen_width, screen_height};
        handlers.add(SessionTask::spawn(executor, handle_stream(std::move(channel), routes)));
        handlers.remove_finished();
    }
}

}  // namespace

asio::awaitable<void> accept_streams_task(net::Connection connection, kernel::KernelHandle kernel,
                                          std::uint32_t screen_width, std::uint32_t screen_height,
                                          std::span<const StreamRoute> routes) {
    TaskSet handlers;
    try {
        auto accepting =
            accept_streams(std::move(connection), std::move(kernel), screen_width, screen_height, routes, handlers);
        co_await std::move(accepting);
    } catch (const std::exception&) {
        // The session's abort arrives as an exception; the handlers still end below.
    }
    // The session moves on (and closes the encoder the channels ask for key
    // frames) once this task has ended: the channels end first, each through
    // its own ending (held input released, clipboard watcher stopped).
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ending = handlers.wait_all();
    co_await std::move(ending);
}

}  // namespace qv::host
