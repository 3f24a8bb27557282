// The clipboard outbox between a watcher and a stream in memory: texts go as
// frames in the order copied, texts too long for a frame stay behind, an
// ended outbox sends nothing more, and a failed write ends the sender.
#include "qv/proto/clip_outbox.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/core/memory_stream.hpp"
#include "qv/proto/clip_text.hpp"

namespace qv::proto {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Reads frames from `stream` until `count` texts have arrived.
asio::awaitable<Texts> read_texts(ByteStream& stream, std::size_t count) {
    Bytes buffer;
    Texts texts;
    std::vector<std::uint8_t> chunk(4096);
    while (texts.size() < count) {
        auto reading = stream.read_some(chunk);
        auto got = co_await std::move(reading);
        if (!got || *got == 0) break;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        ClipTexts taken = take_clip_texts(buffer);
        EXPECT_FALSE(taken.error);
        texts.insert(texts.end(), taken.texts.begin(), taken.texts.end());
    }
    co_return texts;
}

// Reads nothing, giving the sender `time` to send what it should not.
asio::awaitable<Texts> read_nothing_for(std::chrono::milliseconds time) {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    co_return Texts{};
}

// Runs the sender beside `peer` until `peer` is done, then cancels the sender.
Texts run_beside_sender(ClipOutbox& outbox, ByteStream& stream, asio::io_context& io, asio::awaitable<Texts> peer) {
    using namespace asio::experimental::awaitable_operators;
    auto both = asio::co_spawn(io, outbox.send_texts(stream) || std::move(peer), asio::use_future);
    io.run_for(10s);
    if (both.wait_for(0s) != std::future_status::ready) {
        ADD_FAILURE() << "the texts did not all arrive";
        return {};
    }
    return std::get<1>(both.get());
}

TEST(ClipOutbox, SendsQueuedTextsInOrderAndSkipsOversizedOnes) {
    asio::io_context io;
    MemoryPipe pipe = memory_pipe();
    ClipOutbox outbox(io.get_executor());
    // Queued before the sender runs, and more once it has started.
    outbox.send("一");
    outbox.send(std::string(max_clip_text + 1, 'x'));
    outbox.send("");
    outbox.send(std::string(max_clip_text, 'y'));
    auto peer = [](ClipOutbox& box, ByteStream& stream) -> asio::awaitable<Texts> {
        auto first = read_texts(stream, 3);
        Texts texts = co_await std::move(first);
        box.send("two");
        box.send("three");
        auto more = read_texts(stream, 2);
        Texts rest = co_await std::move(more);
        texts.insert(texts.end(), rest.begin(), rest.end());
        co_return texts;
    };
    const Texts got = run_beside_sender(outbox, *pipe.first, io, peer(outbox, *pipe.second));
    EXPECT_EQ(got, (Texts{"一", "", std::string(max_clip_text, 'y'), "two", "three"}));
}

TEST(ClipOutbox, AnEndedOutboxDropsWhatWaitsAndWhatComesLater) {
    asio::io_context io;
    MemoryPipe pipe = memory_pipe();
    ClipOutbox outbox(io.get_executor());
    outbox.send("queued");
    outbox.end();
    outbox.send("later");
    run_beside_sender(outbox, *pipe.first, io, read_nothing_for(50ms));
    EXPECT_EQ(pipe.second->pending_bytes(), 0u);
}

TEST(ClipOutbox, AFailedWriteEndsTheSender) {
    asio::io_context io;
    MemoryPipe pipe = memory_pipe();
    ClipOutbox outbox(io.get_executor());
    pipe.second.reset();  // the peer is gone: writes fail
    outbox.send("lost");
    auto sending = asio::co_spawn(io, outbox.send_texts(*pipe.first), asio::use_future);
    io.run_for(5s);
    EXPECT_EQ(sending.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace qv::proto
