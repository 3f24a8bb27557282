// Many files at once into the host's receivers on loopback QUIC, onto a disk
// that takes nothing for a while: the runtime stays free for everything
// else, and the bytes waiting for the disk stay within the write pool's
// budget.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "printed_lines.hpp"
#include "quic_pair.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/session/write_pool.hpp"
#include "qv/testing/held_disk.hpp"
#include "qv/testing/temp_folder.hpp"
#include "transfer/file_receiver.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int streams = 20;
constexpr std::size_t file_size = 1 << 20;
constexpr std::size_t piece = 256 * 1024;

// What the viewer's side and the ticker found, read by the test's thread.
struct Observed {
    std::atomic<int> receipts_ok{0};
    std::atomic<int> receipts_failed{0};
    std::atomic<bool> done{false};
    std::atomic<long long> most_late_us{0};
    std::atomic<long long> last_tick_us{0};  // when the tick last ran
    std::atomic<long long> longest_echo_gap_us{0};
    std::atomic<long long> last_echo_us{0};  // when the last echo came back
};

void note_most(std::atomic<long long>& most, long long value) {
    long long seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}

long long now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// A 16 ms tick on the runtime, as the video and input tasks have: how late
// it runs is how long the runtime's threads were held by something else.
asio::awaitable<void> tick(std::shared_ptr<Observed> observed) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    Clock::time_point due = Clock::now() + 16ms;
    while (!observed->done) {
        timer.expires_at(due);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
        note_most(observed->most_late_us,
                  std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - due).count());
        observed->last_tick_us = now_us();
        due = std::max(due + 16ms, Clock::now());
    }
}

// A datagram every 16 ms from the host, which the viewer sends back, as the
// video travels: the echoes come back only while the connection's own work
// goes on. Datagrams need no flow-control credit, so a connection window
// full of file data the receivers cannot take yet does not hold them up.
asio::awaitable<void> send_pings(net::Connection host, std::shared_ptr<Observed> observed) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    while (!observed->done) {
        (void)host.send_datagram(Bytes{'p'});
        timer.expires_after(16ms);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
    }
}

asio::awaitable<void> echo_pings(net::Connection viewer) {
    for (;;) {
        auto reading = viewer.read_datagram();
        auto datagram = co_await std::move(reading);
        if (!datagram) co_return;
        (void)viewer.send_datagram(std::move(*datagram));
    }
}

asio::awaitable<void> take_echoes(net::Connection host, std::shared_ptr<Observed> observed) {
    for (;;) {
        auto reading = host.read_datagram();
        auto datagram = co_await std::move(reading);
        if (!datagram) co_return;
        const long long now = now_us();
        const long long previous = observed->last_echo_us.exchange(now);
        if (previous != 0) note_most(observed->longest_echo_gap_us, now - previous);
    }
}

using qv::testing::HeldDisk;

asio::awaitable<void> send_one(net::Connection viewer, int index, std::shared_ptr<Observed> observed) {
    auto opening = viewer.open_bidi();
    auto stream = co_await std::move(opening);
    if (!stream) {
        ++observed->receipts_failed;
        co_return;
    }
    const Bytes offer = proto::encode_file_offer(fmt::format("file-{}.bin", index), file_size).value();
    const Bytes data = testing::pattern(file_size, static_cast<std::uint8_t>(index));
    auto offering = stream->write_all(offer);
    (void)co_await std::move(offering);
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const auto part = std::span(data).subspan(at, std::min(piece, data.size() - at));
        auto writing = stream->write_all(part);
        (void)co_await std::move(writing);
    }
    auto finishing = stream->finish();
    (void)co_await std::move(finishing);
    Bytes buffer;
    auto reading = proto::read_reply(*stream, buffer);
    const auto receipt = co_await std::move(reading);
    if (receipt && receipt->ok) {
        ++observed->receipts_ok;
    } else {
        ++observed->receipts_failed;
    }
}

asio::awaitable<void> receive_one(net::QuicStream stream, FileDesk desk) {
    testing::Printed quiet;
    auto receiving = receive_file_stream(stream, desk, quiet.output());
    (void)co_await std::move(receiving);
}

asio::awaitable<void> serve(net::Connection host, FileDesk desk) {
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < streams; ++i) {
        auto accepting = host.accept_bidi();
        auto stream = co_await std::move(accepting);
        if (!stream) co_return;
        asio::co_spawn(executor, receive_one(std::move(*stream), desk), asio::detached);
    }
}

class ReceivingUnderLoad : public testing::QuicPair {
protected:
    ReceivingUnderLoad() {
        desk.notify = [](std::string_view, std::string_view) {};
        desk.set_clipboard_files = [](const std::vector<std::string>&) { return true; };
        desk.receive_folder = [folder = root.path / "received"] { return folder; };
        desk.writes = [pool = pool] { return pool; };
    }

    // Two writers and 1 MiB in flight, onto a disk that holds every write
    // until it is let go.
    const session::WritePool::Limits limits{2, 1 << 20};
    std::shared_ptr<HeldDisk> disk = std::make_shared<HeldDisk>();
    std::shared_ptr<session::WritePool> pool =
        std::make_shared<session::WritePool>(limits, [disk = disk](std::size_t) { disk->wait(); });
    // However the test ends, the disk opens before the pool is gone.
    const std::shared_ptr<void> opens_at_the_end{nullptr, [disk = disk](void*) { disk->let_go(); }};
    qv::testing::TempFolder root;
    FileDesk desk;
};

TEST_F(ReceivingUnderLoad, TwentyFilesOntoAStalledDiskHoldNoRuntimeThreadAndStayWithinTheBudget) {
    auto observed = std::make_shared<Observed>();
    asio::co_spawn(io, tick(observed), asio::detached);
    asio::co_spawn(io, echo_pings(viewer), asio::detached);
    asio::co_spawn(io, take_echoes(host, observed), asio::detached);
    asio::co_spawn(io, send_pings(host, observed), asio::detached);
    asio::co_spawn(io, serve(host, desk), asio::detached);
    for (int i = 0; i < streams; ++i) asio::co_spawn(io, send_one(viewer, i, observed), asio::detached);

    // The disk takes nothing: the budget fills and every receiver waits for
    // room. Once the transfer has come to rest, the runtime must be free.
    auto limit = Clock::now() + 30s;
    while (pool->queued_bytes() + piece <= limits.budget && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_GT(pool->queued_bytes() + piece, limits.budget) << "the budget never filled";
    std::this_thread::sleep_for(300ms);
    observed->most_late_us = 0;
    observed->longest_echo_gap_us = 0;
    std::this_thread::sleep_for(1s);
    const long long since_tick_us = now_us() - observed->last_tick_us.load();
    const long long late_us = observed->most_late_us.load();
    const long long since_echo_us = now_us() - observed->last_echo_us.load();
    const long long echo_gap_us = observed->longest_echo_gap_us.load();
    EXPECT_LE(pool->queued_bytes(), limits.budget);

    disk->let_go();
    limit = Clock::now() + 60s;
    while (observed->receipts_ok + observed->receipts_failed < streams && Clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    observed->done = true;
    // Judged once the disk is open again: a runtime held by the receivers
    // would otherwise hold this test too.
    EXPECT_LT(since_tick_us, 250'000) << "the 16 ms tick did not run while the receivers waited for room";
    EXPECT_LT(late_us, 250'000) << "the 16 ms tick waited for a runtime thread";
    EXPECT_LT(since_echo_us, 250'000) << "the connection stopped while the receivers waited for room";
    EXPECT_LT(echo_gap_us, 250'000) << "the connection's datagrams waited for the receivers";
    ASSERT_EQ(observed->receipts_ok.load(), streams);

    const auto files = testing::folder_files(root.path / "received");
    ASSERT_EQ(files.size(), static_cast<std::size_t>(streams));
    for (int i = 0; i < streams; ++i) {
        const Bytes expected = testing::pattern(file_size, static_cast<std::uint8_t>(i));
        EXPECT_EQ(files.at(fmt::format("file-{}.bin", i)), std::string(expected.begin(), expected.end())) << i;
    }
    EXPECT_LE(pool->most_queued_bytes(), limits.budget);
    EXPECT_EQ(pool->queued_bytes(), 0u);
}

// Every file waits for the disk with its stream window full; together they
// take more than the connection window. Keys typed meanwhile (the input
// stream of the same proven connection) must still arrive.
TEST_F(ReceivingUnderLoad, KeysStillArriveWhileFilesWaitForTheDisk) {
    host.mark_proven();  // as the host does once the viewer proved the password

    auto observed = std::make_shared<Observed>();
    auto served = asio::co_spawn(io, serve(host, desk), asio::use_future);
    for (int i = 0; i < streams; ++i) asio::co_spawn(io, send_one(viewer, i, observed), asio::detached);
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready) << "the files' streams never all arrived";
    auto limit = Clock::now() + 30s;
    while (pool->queued_bytes() + piece <= limits.budget && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_GT(pool->queued_bytes() + piece, limits.budget) << "the budget never filled";
    // The keys come once the files' data has come to rest: nothing more
    // arrives that nobody reads.
    std::uint64_t unread = 0;
    auto still_since = Clock::now();
    limit = Clock::now() + 30s;
    while (Clock::now() < limit && Clock::now() - still_since < 500ms) {
        const std::uint64_t now_unread = server.endpoint.stats().unread_stream_bytes;
        if (now_unread != unread) {
            unread = now_unread;
            still_since = Clock::now();
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(unread, 4u << 20) << "the files' streams hold less than their windows";

    const Bytes keys(64, 0x4b);
    auto typed = asio::co_spawn(
        io,
        [](net::Connection viewer, Bytes keys) -> asio::awaitable<bool> {
            auto opening = viewer.open_bidi();
            auto stream = co_await std::move(opening);
            if (!stream) co_return false;
            auto writing = stream->write_all(keys);
            co_return bool(co_await std::move(writing));
        }(viewer, keys),
        asio::use_future);
    auto arrived = asio::co_spawn(
        io,
        [](net::Connection host, std::size_t expected) -> asio::awaitable<std::size_t> {
            auto accepting = host.accept_bidi();
            auto stream = co_await std::move(accepting);
            if (!stream) co_return 0;
            std::array<std::uint8_t, 64> buffer{};
            std::size_t got = 0;
            while (got < expected) {
                auto reading = stream->read_some(std::span(buffer).subspan(0, expected - got));
                auto read = co_await std::move(reading);
                if (!read || *read == 0) break;
                got += *read;
            }
            co_return got;
        }(host, keys.size()),
        asio::use_future);
    const bool in_time = arrived.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the keys waited for the disk";
    disk->let_go();
    if (in_time) EXPECT_EQ(arrived.get(), keys.size());
    EXPECT_EQ(typed.wait_for(10s), std::future_status::ready);
    limit = Clock::now() + 60s;
    while (observed->receipts_ok + observed->receipts_failed < streams && Clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(observed->receipts_ok.load(), streams);
}

}  // namespace
}  // namespace qv::host
