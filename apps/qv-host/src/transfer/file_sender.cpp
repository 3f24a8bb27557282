/*
 * Sends files from a shared queue to the viewer one after another, each on its own stream. The
 * task polls the queue, keeps taken paths in a local list and lets send_one_file check the file,
 * build the offer, open the stream and judge the receipt. A path leaves the local list only when
 * its attempt is over, and whatever remains when the task ends returns to the queue for a later
 * connection.
 */
#include "transfer/file_sender.hpp"

#include <atomic>
#include <deque>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/files.hpp"
#include "qv/core/pause.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/session/file_send.hpp"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;

// The stream's tag, the offer and the data; the receipt after the end.
asio::awaitable<Result<proto::Receipt>> exchange_file(net::QuicStream& stream, const std::string& path,
                                                      const std::string& name, std::uint64_t size, const Bytes& offer,
                                                      const Notify& notify, const HostOutput& output,
                                                      std::chrono::milliseconds wait, std::uint64_t& sent_bytes,
                                                      Clock::time_point& start) {
    static constexpr std::uint8_t tag[] = {'Q', 'V', 'F', 'L'};
    auto writing_tag = stream.write_all(tag);
    auto tagged = co_await std::move(writing_tag);
    if (!tagged) co_return fail("握手失败", tagged.error());
    auto writing_offer = stream.write_all(offer);
    auto offered = co_await std::move(writing_offer);
    if (!offered) co_return fail("发送文件提议失败", offered.error());
    output.print(fmt::format("开始发送「{}」（{} 字节）→ 控制端 …", name, size));
    notify("正在发送文件", fmt::format("{}（{:.1f} MB）", name, static_cast<double>(size) / 1'048'576.0));

    // The clock starts after the offer, so the reported time covers the data and the wait for the
    // receipt, but not opening the stream.
    start = Clock::now();
    std::atomic<std::uint64_t> sent{0};
    auto sending =
        session::send_file_data(stream, path, size, "发送中断", [&sent](std::size_t block) { sent.fetch_add(block); });
    auto data = co_await std::move(sending);
    // Copied out before the result is looked at, so the caller's count is set on failure too.
    sent_bytes = sent.load();
    if (!data) {
        // A changed file: the viewer must drop what it got, so no end of
        // data is sent, only the reset.
        if (data.error().kind == session::FileSendFailure::Kind::size_changed) stream.reset(file_changed_reset_code);
        co_return std::unexpected(data.error().error);
    }
    Bytes buffer;
    auto ending = session::finish_and_wait_reply(stream, buffer, wait, "结束文件流失败");
    auto reply = co_await std::move(ending);
    if (!reply) co_return std::unexpected(reply.error());
    // The reply wait can end without a receipt. That counts as a failure even though all data was
    // sent, because nothing confirms that the viewer saved it.
    if (reply->how != proto::ReplyWait::Got) co_return fail("没收到控制端回执（对端版本可能不支持收文件）");
    co_return std::move(reply->receipt);
}

void report_failure(const std::string& path, const Error& error, const Notify& notify, const HostOutput& output) {
    output.eprint(fmt::format("发送「{}」失败：{}", path, error.display()));
    notify("发送失败", fmt::format("{}\n{}", path, error.message()));
}

// The paths taken from the queue that are not done yet; whatever is left
// when the task is dropped goes back to the queue.
struct PendingPaths {
    // Shares ownership of the queue, so it still exists when the destructor hands paths back.
    SharedSendQueue queue;
    std::deque<std::string> paths;

    ~PendingPaths() {
        if (!queue || paths.empty()) return;
        std::vector<std::vector<std::string>> back;
        // Each path goes back as a list of its own: a and b return as {a} and {b}, in their old
        // order.
        for (std::string& path : paths) back.push_back({std::move(path)});
        queue->put_back(std::move(back));
    }
};

}  // namespace

// Everything that can be checked locally is checked before a stream is opened, so a missing file,
// a folder or an oversized file costs the connection nothing. Success means a positive receipt,
// not merely that the bytes were written.
asio::awaitable<Result<void>> send_one_file(net::Connection connection, std::string path, Notify notify,
                                            HostOutput output, FileSenderTimes times) {
    std::error_code ec;
    const fs::path native = path_from_utf8(path);
    const fs::file_status status = fs::status(native, ec);
    if (ec) co_return fail(fmt::format("读取 {} 失败", path), os_error_text(ec));
    if (!fs::is_regular_file(status)) co_return fail(fmt::format("{} 不是普通文件（暂不支持整个目录）", path));
    const std::uint64_t size = fs::file_size(native, ec);
    if (ec) co_return fail(fmt::format("读取 {} 失败", path), os_error_text(ec));
    if (size > proto::max_offer_file_size) {
        co_return fail(fmt::format("{} 超过 {} MB 上限（单个文件）", path, proto::max_offer_file_size >> 20));
    }
    std::string name = session::last_path_component(path);
    // A path without a last component still needs some name for the offer.
    if (name.empty()) name = "file.bin";
    if (!is_valid_utf8(name)) name = utf16_to_utf8(utf8_to_utf16(name));
    auto offer = proto::encode_file_offer(name, size);
    if (!offer) co_return std::unexpected(proto::to_error(offer.error()));

    auto opening = connection.open_bidi();
    auto stream = co_await std::move(opening);
    if (!stream) co_return fail("打开文件流失败", stream.error());

    std::uint64_t sent = 0;
    Clock::time_point start = Clock::now();
    auto exchanging = exchange_file(*stream, path, name, size, *offer, notify, output, times.receipt_wait, sent, start);
    auto receipt = co_await std::move(exchanging);
    if (!receipt) co_return std::unexpected(receipt.error());
    if (!receipt->ok) {
        const std::string reason = printable_text(receipt->text);
        notify("对方保存失败", reason);
        co_return fail(fmt::format("控制端保存失败：{}", reason));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Guards against dividing by a time of zero. As an example, 10,485,760 bytes in 2 s give 5.0
    // MB/s.
    const double rate = seconds > 0 ? static_cast<double>(sent) / 1'048'576.0 / seconds : 0.0;
    output.print(fmt::format("文件已送达「{}」：{} 字节，用时 {:.1f}s（{:.1f} MB/s）", name, sent, seconds, rate));
    notify("文件已送达", name);
    co_return Result<void>{};
}

asio::awaitable<void> file_sender_task(net::Connection connection, SharedSendQueue queue, Notify notify,
                                       HostOutput output, FileSenderTimes times) {
    PendingPaths pending{queue, {}};
    for (;;) {
        // The pause comes first in each round, so a newly queued path waits up to one tick, and an
        // idle or closed connection is noticed at the same pace.
        auto waiting = pause(times.queue_tick);
        co_await std::move(waiting);
        for (auto& entry : queue->take_all()) {
            for (auto& path : entry) pending.paths.push_back(std::move(path));
        }
        while (!pending.paths.empty() && !connection.close_reason()) {
            // The path is copied and stays at the front while it is being sent; if the task is
            // dropped midway, the destructor of `pending` still finds it and returns it.
            const std::string path = pending.paths.front();
            auto sending = send_one_file(connection, path, notify, output, times);
            auto sent = co_await std::move(sending);
            if (!sent) report_failure(path, sent.error(), notify, output);
            // A file cut off by the end of the connection is sent again to
            // the next controller.
            if (!sent && connection.close_reason()) break;
            // Reached after success and also after a failure on a live connection: such a file has
            // been reported and is not tried again.
            pending.paths.pop_front();
        }
        // Returning destroys `pending`, which puts the unsent paths back, including any taken from
        // the queue after the connection had closed.
        if (connection.close_reason()) co_return;
    }
}

}  // namespace qv::host
