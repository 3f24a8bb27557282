// The process's write pool starts its writer threads with the first file
// received, not when the host builds the desk its channels get: a host that
// never receives a file (--version, --fingerprint, --set-password, a host
// nobody sends to) runs without them. A program of its own, so that nothing
// before it has made the pool.
#include <gtest/gtest.h>

#include <filesystem>

#include "qv/core/memory_stream.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "transfer/file_receiver.hpp"

namespace qv::host {
namespace {

// The threads of this process, as Linux lists them.
std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(WritePoolStart, TheFirstFileStartsTheWritersNotTheDesk) {
    const qv::testing::TempFolder root;
    const std::size_t before = thread_count();
    FileDesk desk;
    desk.receive_folder = [folder = root.path] { return folder; };
    const FileDesk copied = desk;
    EXPECT_EQ(thread_count(), before) << "building and handing on the desk starts no thread";

    auto pipe = memory_pipe();
    MemoryStream& viewer = *pipe.second;
    auto viewer_side = [&]() -> asio::awaitable<std::optional<proto::Receipt>> {
        Bytes sent = proto::encode_file_offer("a.txt", 3).value();
        sent.insert(sent.end(), {'a', 'b', 'c'});
        auto writing = viewer.write_all(sent);
        (void)co_await std::move(writing);
        auto finishing = viewer.finish();
        (void)co_await std::move(finishing);
        Bytes buffer;
        auto reading = proto::read_reply(viewer, buffer);
        co_return co_await std::move(reading);
    };
    const auto nothing = [](std::string_view) {};
    auto [saved, receipt] =
        qv::testing::run_pair(receive_file_stream(*pipe.first, copied, HostOutput{nothing, nothing}), viewer_side());
    ASSERT_TRUE(saved);
    ASSERT_TRUE(receipt && receipt->ok);
    EXPECT_EQ(read_file(root.path / "a.txt"), "abc");
    EXPECT_EQ(thread_count(), before + 2) << "the pool's two writers, started for the file";
}

}  // namespace
}  // namespace qv::host
