/*
 * Sends copied files to the peer, one QUIC stream per batch. clipboard_file_sender_task takes path
 * lists from a queue, merges those that arrive within a short window, splits the files into
 * batches and awaits send_clip_batch for each, so batches go out one after another. Depending on
 * the mode, a batch sends each offer directly followed by its data, or sends all offers first and
 * the data only once the viewer agrees. Both ways end by waiting for a receipt, and a failed batch
 * is printed without stopping the task.
 */
#include "transfer/clip_file_sender.hpp"

#include <atomic>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/pause.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/session/file_send.hpp"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1'048'576.0; }

// The sum stops at the largest 64-bit value and stays there: an unsigned sum that wraps comes out
// smaller than the total before it, which is what the comparison detects.
std::uint64_t batch_total(const std::vector<session::ClipFile>& batch) {
    std::uint64_t total = 0;
    for (const auto& file : batch) total = total + file.size < total ? UINT64_MAX : total + file.size;
    return total;
}

using proto::ReplyWait;
using Reply = proto::TimedReply;

// The bytes are taken by value so that they live in the coroutine's frame until the write has
// ended. The stream is only referred to and must outlive the wait. The caller's text says which
// step failed, with the stream's own error as the cause.
asio::awaitable<Result<void>> write_or(ByteStream& stream, Bytes bytes, std::string failure) {
    auto writing = stream.write_all(bytes);
    auto written = co_await std::move(writing);
    if (!written) co_return fail(std::move(failure), written.error());
    co_return Result<void>{};
}

Result<Bytes> offer_of(const session::ClipFile& file) {
    auto offer = proto::encode_file_offer(file.name, file.size);
    if (!offer) return std::unexpected(proto::to_error(offer.error()));
    return std::move(*offer);
}

// The data of one file, exactly its offered size; a changed file resets
// the stream so the viewer keeps nothing of it.
asio::awaitable<Result<void>> send_data(net::QuicStream& stream, const session::ClipFile& file,
                                        std::atomic<std::uint64_t>& sent) {
    auto sending = session::send_file_data(stream, file.path, file.size, "发送文件字节中断（对端断开）",
                                           [&sent](std::size_t block) { sent.fetch_add(block); });
    auto data = co_await std::move(sending);
    if (data) co_return Result<void>{};
    // Only a size change resets the stream here; other failures just hand their error back.
    if (data.error().kind == session::FileSendFailure::Kind::size_changed) stream.reset(file_changed_reset_code);
    co_return std::unexpected(data.error().error);
}

// The receipt is looked at only after the two cases without one are ruled out. The peer's text
// passes through printable_text before it goes into a message.
Result<void> judge_receipt(const Reply& reply, std::string_view none_text) {
    if (reply.how == ReplyWait::TimedOut) return fail("等对端落盘回执超时");
    if (reply.how == ReplyWait::Ended) return fail(std::string(none_text));
    if (!reply.receipt.ok) return fail(fmt::format("对端保存失败：{}", printable_text(reply.receipt.text)));
    return {};
}

// The stream opened, tagged with the mode and told how many files follow.
asio::awaitable<Result<net::QuicStream>> open_batch_stream(net::Connection& connection, Bytes tag, std::size_t count) {
    auto opening = connection.open_bidi();
    auto stream = co_await std::move(opening);
    if (!stream) co_return fail("打开剪贴板文件流失败（对端可能不支持）", stream.error());
    auto tagging = write_or(*stream, std::move(tag), "剪贴板文件流握手失败");
    auto tagged = co_await std::move(tagging);
    if (!tagged) co_return std::unexpected(tagged.error());
    Bytes counted;
    // The count goes out as four bytes, lowest first: 3 files are sent as 03 00 00 00.
    put_u32_le(counted, static_cast<std::uint32_t>(count));
    auto counting = write_or(*stream, std::move(counted), "发送文件数量失败");
    auto written = co_await std::move(counting);
    if (!written) co_return std::unexpected(written.error());
    co_return std::move(*stream);
}

asio::awaitable<Result<void>> write_offer(net::QuicStream& stream, const session::ClipFile& file) {
    auto offer = offer_of(file);
    if (!offer) co_return std::unexpected(offer.error());
    auto offering = write_or(stream, std::move(*offer), "发送文件提议失败");
    auto offered = co_await std::move(offering);
    co_return offered;
}

// The end of the data, the viewer's receipt within `wait` (`no_receipt` when
// the stream ends without one), and the report of the batch sent since
// `start`. `buffer` holds what was read past an earlier reply.
asio::awaitable<Result<void>> finish_batch(net::QuicStream& stream, Bytes& buffer,
                                           const std::vector<session::ClipFile>& batch, Clock::time_point start,
                                           std::string_view no_receipt, std::chrono::milliseconds wait,
                                           const Notify& notify, const HostOutput& output) {
    auto ending = session::finish_and_wait_reply(stream, buffer, wait, "结束剪贴板文件流失败");
    const auto reply = co_await std::move(ending);
    if (!reply) co_return std::unexpected(reply.error());
    // A missing or negative receipt returns here, so success is announced only for a batch the
    // peer has confirmed.
    if (auto judged = judge_receipt(*reply, no_receipt); !judged) co_return judged;
    announce_clipboard_files_sent(batch.size(), batch_total(batch),
                                  std::chrono::duration<double>(Clock::now() - start).count(), notify, output);
    co_return Result<void>{};
}

// The batch is a reference, so the caller must keep it until this coroutine ends; send_clip_batch
// does so by awaiting it while holding the batch in its own frame.
asio::awaitable<Result<void>> send_without_question(net::Connection connection,
                                                    const std::vector<session::ClipFile>& batch, Notify notify,
                                                    HostOutput output, ClipFileSenderTimes times) {
    // The tag and the order of what follows belong together: after this one each offer is followed
    // by its data, while after QVCQ all the offers come before any data.
    auto opening = open_batch_stream(connection, Bytes{'Q', 'V', 'C', 'P'}, batch.size());
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::unexpected(stream.error());
    // The clock starts once the stream is tagged, so the reported time covers offers, data and the
    // wait for the receipt.
    const Clock::time_point start = Clock::now();
    std::atomic<std::uint64_t> sent{0};
    for (const session::ClipFile& file : batch) {
        auto offering = write_offer(*stream, file);
        auto offered = co_await std::move(offering);
        if (!offered) co_return offered;
        auto sending = send_data(*stream, file, sent);
        auto data = co_await std::move(sending);
        // One failed file ends the whole batch: the files after it are not sent, and those before
        // it are not announced.
        if (!data) co_return data;
    }
    Bytes buffer;
    auto finishing = finish_batch(*stream, buffer, batch, start, "没收到对端回执（对端版本可能不支持）",
                                  times.receipt_wait, notify, output);
    auto finished = co_await std::move(finishing);
    co_return finished;
}

asio::awaitable<Result<void>> send_after_question(net::Connection connection,
                                                  const std::vector<session::ClipFile>& batch, Notify notify,
                                                  HostOutput output, ClipFileSenderTimes times) {
    auto opening = open_batch_stream(connection, Bytes{'Q', 'V', 'C', 'Q'}, batch.size());
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::unexpected(stream.error());
    for (const session::ClipFile& file : batch) {
        auto offering = write_offer(*stream, file);
        auto offered = co_await std::move(offering);
        if (!offered) co_return offered;
    }

    // The same buffer goes on to finish_batch, because bytes read past the answer may already
    // belong to the receipt and would be lost with a fresh one.
    Bytes buffer;
    auto asking = proto::read_reply_within(*stream, buffer, times.answer_wait);
    const Reply answer = co_await std::move(asking);
    // A timeout, an ended stream and a refusal all stop the transfer here; only the refusal comes
    // with a text from the viewer.
    if (answer.how != ReplyWait::Got || !answer.receipt.ok) {
        std::string reason;
        if (answer.how == ReplyWait::TimedOut) {
            reason = "控制端未在时限内确认";
        } else if (answer.how == ReplyWait::Ended) {
            reason = "没收到确认（对端版本可能不支持）";
        } else {
            reason = proto::declined_reason(answer.receipt.text);
        }
        output.print(fmt::format("剪贴板文件未传输（控制端未确认）：{}", reason));
        // Nothing more goes out on this stream.
        stream->reset(0);
        // A transfer that was not confirmed counts as handled, not failed: returning an error
        // would make send_clip_batch print a second message for it.
        co_return Result<void>{};
    }

    // Starting the clock only now keeps the time the viewer took to answer out of the reported
    // rate.
    const Clock::time_point start = Clock::now();
    std::atomic<std::uint64_t> sent{0};
    for (const session::ClipFile& file : batch) {
        auto sending = send_data(*stream, file, sent);
        auto data = co_await std::move(sending);
        if (!data) co_return data;
    }
    auto finishing = finish_batch(*stream, buffer, batch, start, "没收到对端回执（对端可能已断开）", times.receipt_wait,
                                  notify, output);
    auto finished = co_await std::move(finishing);
    co_return finished;
}

}  // namespace

void announce_clipboard_files_sent(std::size_t count, std::uint64_t total_bytes, double seconds, const Notify& notify,
                                   const HostOutput& output) {
    // A duration of zero gives a rate of 0 instead of a division by zero. For example, 10,485,760
    // bytes in 4 seconds are 10 / 4 = 2.5.
    const double rate = seconds > 0 ? mebibytes(total_bytes) / seconds : 0.0;
    output.print(fmt::format("剪贴板文件已发送：{} 个 / {:.1f} MB，用时 {:.1f}s（{:.1f} MB/s）", count,
                             mebibytes(total_bytes), seconds, rate));
    notify("已发到控制端剪贴板", fmt::format("{} 个文件，可直接在对端粘贴", count));
}

// Errors end here as a printed line. The caller gets no result and carries on with its next batch.
asio::awaitable<void> send_clip_batch(net::Connection connection, std::vector<session::ClipFile> batch,
                                      ClipFileMode mode, Notify notify, HostOutput output, ClipFileSenderTimes times) {
    notify(fmt::format("正在发送 {} 个文件", batch.size()),
           fmt::format("共 {:.1f} MB · 占用上行带宽，传输期间远程画面可能变卡", mebibytes(batch_total(batch))));
    if (mode == ClipFileMode::Ask) {
        auto sending = send_after_question(connection, batch, notify, output, times);
        auto sent = co_await std::move(sending);
        if (!sent) output.print(fmt::format("剪贴板文件发送失败（询问模式）：{}", sent.error().display()));
    } else {
        auto sending = send_without_question(connection, batch, notify, output, times);
        auto sent = co_await std::move(sending);
        if (!sent) output.print(fmt::format("剪贴板文件发送失败：{}", sent.error().display()));
    }
}

void end_clip_file_lists(session::ClipFileQueue& queue) {
    // In order behind the lists already queued: the end travels as a list
    // that carries an error.
    queue.try_send(asio::error_code(asio::error::eof), std::vector<std::string>{});
}

asio::awaitable<void> clipboard_file_sender_task(net::Connection connection,
                                                 std::shared_ptr<session::ClipFileQueue> queue, Notify notify,
                                                 HostOutput output, ClipFileSenderTimes times) {
    bool ending = false;
    while (!ending) {
        asio::error_code error;
        auto receiving = queue->async_receive(asio::redirect_error(asio::use_awaitable, error));
        std::vector<std::string> paths = co_await std::move(receiving);
        // The end marker leaves the loop and lets the queue be closed below; any other error
        // leaves the task at once.
        if (error == asio::error::eof) break;
        if (error) co_return;
        // Waiting before the queue is drained lets lists that arrive shortly after the first join
        // the same send.
        auto merging = pause(times.merge_window);
        co_await std::move(merging);
        // Takes what is already queued without waiting and stops when nothing is left or the end
        // marker turns up. With lists A and B followed by the marker, both are still sent
        // together, and only then does the outer loop end.
        while (!ending &&
               queue->try_receive([&paths, &ending](asio::error_code more_error, std::vector<std::string> more) {
                   if (more_error == asio::error::eof) ending = true;
                   if (!more_error) paths.insert(paths.end(), more.begin(), more.end());
               })) {
        }
        const auto files = session::collect_clip_files(paths, [&output](std::string_view line) { output.print(line); });
        for (auto& batch : session::split_batches(files)) {
            // The mode is read anew for each batch, so a change made during one batch applies from
            // the next.
            auto sending = send_clip_batch(connection, std::move(batch), plan_state().clip_file_mode.load(), notify,
                                           output, times);
            co_await std::move(sending);
        }
    }
    // Lists accepted after the end are dropped by the closed queue.
    queue->close();
}

}  // namespace qv::host
