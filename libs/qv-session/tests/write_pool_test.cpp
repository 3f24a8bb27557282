// The write pool's budget: a writer that finds no room waits for it, room
// comes back as blocks reach the disk, and a writer whose wait is cancelled
// gives its place in the line back.
#include <memory>
#include <optional>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "qv/session/received_file.hpp"
#include "qv/session/write_pool.hpp"
#include "qv/testing/held_disk.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using namespace qv::session;
using qv::Bytes;
using WriteResult = qv::Result<void, std::error_code>;

// A pool with room for 1,000 bytes and one writer thread whose disk holds
// every write until the test lets it go; the first file's 1,000 bytes take
// the whole budget, two more files wait to write.
class WritePoolTest : public ::testing::Test {
protected:
    qv::testing::TempFolder dir;
    qv::testing::HeldDisk disk;
    std::shared_ptr<qv::session::WritePool> pool = std::make_shared<qv::session::WritePool>(
        qv::session::WritePool::Limits{1, 1000}, [this](std::size_t) { disk.wait(); });
    OutputFile first = OutputFile::create_new(dir.path / "first", pool).value();
    const Bytes thousand = Bytes(1000, 'a');
    const Bytes six_hundred = Bytes(600, 'b');
    const Bytes five_hundred = Bytes(500, 'c');

    // The disk takes the first block: the last writer in line gets its room
    // and its block written, both files reach the disk, nothing stays queued.
    void let_go_and_finish(asio::io_context& io, const std::optional<WriteResult>& last_result, OutputFile& last) {
        disk.let_go();
        io.run();
        ASSERT_TRUE(last_result);
        EXPECT_TRUE(*last_result);
        EXPECT_TRUE(qv::testing::run_task(last.flush_to_disk()));
        EXPECT_TRUE(qv::testing::run_task(first.flush_to_disk()));
        EXPECT_EQ(pool->queued_bytes(), 0u);
    }
};

TEST_F(WritePoolTest, ACancelledWaitForRoomGivesItsPlaceBack) {
    auto cancelled = OutputFile::create_new(dir.path / "cancelled", pool).value();
    auto last = OutputFile::create_new(dir.path / "last", pool).value();

    asio::io_context io;
    // The whole budget, held by the disk.
    ASSERT_TRUE(qv::testing::run_task(first.write_all(thousand)));
    EXPECT_EQ(pool->queued_bytes(), 1000u);

    // Two writers wait in line; the first of them gives up.
    std::optional<WriteResult> cancelled_result;
    std::optional<WriteResult> last_result;
    asio::cancellation_signal give_up;
    asio::co_spawn(io, cancelled.write_all(six_hundred),
                   asio::bind_cancellation_slot(
                       give_up.slot(), [&](std::exception_ptr, WriteResult result) { cancelled_result = result; }));
    asio::co_spawn(io, last.write_all(five_hundred),
                   [&](std::exception_ptr, WriteResult result) { last_result = result; });
    io.poll();
    EXPECT_FALSE(cancelled_result);
    EXPECT_FALSE(last_result) << "no room before the disk takes the first block";
    give_up.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(cancelled_result);
    EXPECT_EQ(cancelled_result->error(), std::errc::operation_canceled);

    // The disk takes the first block: the writer behind the cancelled one
    // gets room, and the cancelled one's 600 bytes were never counted.
    let_go_and_finish(io, last_result, last);
    EXPECT_LE(pool->most_queued_bytes(), 1000u);
    // Read once closed: a file being received may be deleted at any time, and
    // a reader that would keep it from that cannot open it meanwhile.
    first.close();
    cancelled.close();
    last.close();
    EXPECT_EQ(qv::read_file(dir.path / "first").value(), std::string(1000, 'a'));
    EXPECT_EQ(qv::read_file(dir.path / "cancelled").value(), "");
    EXPECT_EQ(qv::read_file(dir.path / "last").value(), std::string(500, 'c'));
}

// A runtime that ends while a writer waits for room (the program closing
// during a transfer): its place in the line goes, the next writer gets the
// room, and the pool never wakes a coroutine whose runtime is gone.
TEST_F(WritePoolTest, AWriterGoneWithItsRuntimeLeavesTheLine) {
    auto gone = OutputFile::create_new(dir.path / "gone", pool).value();
    auto last = OutputFile::create_new(dir.path / "last", pool).value();
    ASSERT_TRUE(qv::testing::run_task(first.write_all(thousand)));

    {
        asio::io_context ended;
        asio::co_spawn(ended, gone.write_all(six_hundred), asio::detached);
        ended.poll();
        EXPECT_EQ(pool->queued_bytes(), 1000u) << "the writer waits for room";
    }

    asio::io_context io;
    std::optional<WriteResult> last_result;
    asio::co_spawn(io, last.write_all(five_hundred),
                   [&](std::exception_ptr, WriteResult result) { last_result = result; });
    io.poll();
    EXPECT_FALSE(last_result);
    let_go_and_finish(io, last_result, last);
    gone.close();
    last.close();
    EXPECT_EQ(qv::read_file(dir.path / "gone").value(), "");
    EXPECT_EQ(qv::read_file(dir.path / "last").value(), std::string(500, 'c'));
}

// A runtime that ends while a flush waits its turn behind a block on the
// disk: the pool, done with the block and then the flush, never reaches the
// wake-up of the coroutine that went with its runtime.
TEST_F(WritePoolTest, AFlushGoneWithItsRuntimeIsNeverWoken) {
    ASSERT_TRUE(qv::testing::run_task(first.write_all(thousand)));
    {
        asio::io_context ended;
        asio::co_spawn(ended, first.flush_to_disk(), asio::detached);
        ended.poll();
    }
    disk.let_go();
    // One writer thread takes the jobs in order: once this flush is told,
    // the one before it was carried out.
    EXPECT_TRUE(qv::testing::run_task(first.flush_to_disk()));
    first.close();
    EXPECT_EQ(qv::read_file(dir.path / "first").value(), std::string(1000, 'a'));
    EXPECT_EQ(pool->queued_bytes(), 0u);
}

}  // namespace
