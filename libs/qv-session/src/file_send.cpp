/*
 * Sends a file whose size was announced beforehand, then closes the sending side and waits for the
 * peer's reply. send_file_data streams exactly the offered number of bytes and treats a file that
 * shrank or grew since the offer as a failure, with a kind that tells local read trouble, a
 * changed size and a broken stream apart. finish_and_wait_reply is the step after it, on the same
 * stream.
 */
#include "qv/session/file_send.hpp"

#include <cerrno>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "qv/core/files.hpp"

namespace qv::session {
namespace {

std::string last_os_error() { return os_error_text(std::error_code(errno, std::generic_category())); }

std::unexpected<FileSendFailure> failure(Error error, FileSendFailure::Kind kind) {
    return std::unexpected(FileSendFailure{std::move(error), kind});
}

}  // namespace

asio::awaitable<Result<void, FileSendFailure>> send_file_data(ByteStream& stream, const std::string& path,
                                                              std::uint64_t offered, std::string write_failure,
                                                              std::function<void(std::size_t)> on_sent) {
    using Kind = FileSendFailure::Kind;
    // Cleared first, because the stream reports only that opening failed: an errno left from an
    // earlier call would otherwise be named as the cause.
    errno = 0;
    std::ifstream file(path_from_utf8(path), std::ios::binary);
    if (!file) co_return failure(Error(fmt::format("打开 {} 失败", path), last_os_error()), Kind::unreadable);
    std::vector<char> block(file_block_size);
    std::uint64_t remaining = offered;
    while (remaining > 0) {
        // Capped by what remains of the offer, so a file that has grown never puts more bytes on
        // the stream than announced.
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), remaining));
        errno = 0;
        file.read(block.data(), want);
        const auto got = static_cast<std::size_t>(file.gcount());
        if (file.bad()) co_return failure(Error(fmt::format("读取 {} 失败", path), last_os_error()), Kind::unreadable);
        // No bytes while some are still owed means the file ended early. With 100 offered and 60
        // present, 60 are sent, the next read gives 0, and the message reports 100 - 40 = 60.
        if (got == 0) {
            co_return failure(Error(fmt::format("{} 在发送途中变小了（提议 {} 字节，只读到 {} 字节）", path, offered,
                                                offered - remaining)),
                              Kind::size_changed);
        }
        auto writing = stream.write_all(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), got));
        auto written = co_await std::move(writing);
        if (!written) co_return failure(written.error().context(write_failure), Kind::not_written);
        remaining -= got;
        if (on_sent) on_sent(got);
        file.clear();  // a short read sets eof; the next round tells a real end
    }
    // The offered bytes are already sent here; one more readable byte means the file grew. An
    // offer of 0 skips the loop and is checked by this line alone.
    if (file.peek() != std::ifstream::traits_type::eof()) {
        co_return failure(Error(fmt::format("{} 在发送途中变大了（提议 {} 字节）", path, offered)), Kind::size_changed);
    }
    co_return Result<void, FileSendFailure>{};
}

asio::awaitable<Result<proto::TimedReply>> finish_and_wait_reply(ByteStream& stream, Bytes& buffer,
                                                                 std::chrono::steady_clock::duration limit,
                                                                 std::string finish_failure,
                                                                 std::function<void()> on_finished) {
    auto finishing = stream.finish();
    auto finished = co_await std::move(finishing);
    if (!finished) co_return fail(std::move(finish_failure), finished.error());
    // Runs only once the finish succeeded and before the wait, so the caller can tell "all sent"
    // from "answered".
    if (on_finished) on_finished();
    auto waiting = proto::read_reply_within(stream, buffer, limit);
    co_return co_await std::move(waiting);
}

}  // namespace qv::session
