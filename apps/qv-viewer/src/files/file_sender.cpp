/*
 * Sends files to the host one at a time, each on a bidirectional stream of its own, and turns the
 * results into console lines, toasts and backlog entries. Lists enter the queue from queue_backlog
 * or, for drops, through a mutex-guarded weak pointer set by publish_dropped_files_sender.
 * send_files_task takes them out and calls send_one_file for each path, which leaves the stream
 * work to send_path: tag, offer, data, finish, receipt. A failure carries a flag that tells a
 * broken stream from a final refusal, and that flag decides whether a backlog path is settled.
 */
#include "files/file_sender.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "files/file_desktop.hpp"
#include "files/send_interruption.hpp"
#include "qv/core/files.hpp"
#include "qv/core/race.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/session/file_send.hpp"

namespace qv::viewer {

std::shared_ptr<FileSendQueue> make_file_send_queue(const asio::any_io_executor& executor) {
    return std::make_shared<FileSendQueue>(executor, std::numeric_limits<std::size_t>::max());
}

// Queuing settles nothing: that happens once send_files_task has an outcome for the path, so one
// that a closed queue turns away is still pending.
void queue_backlog(FileSendQueue& queue, const SendFileBacklog& backlog) {
    for (auto& path : backlog.pending())
        (void)queue.try_send(asio::error_code{}, FileSendList{{std::move(path)}, true});
}

namespace {

// Why one file failed: the text, and whether the stream broke under it.
struct SendFailure {
    Error error;
    // Becomes SendOutcome::Interrupted, which leaves a backlog path unsettled; false becomes
    // Failed, which settles it as not delivered.
    bool interrupted = false;
};

std::unexpected<SendFailure> refused(std::string message) {
    return std::unexpected(SendFailure{Error(std::move(message))});
}
std::unexpected<SendFailure> refused(std::string message, std::string cause) {
    return std::unexpected(SendFailure{Error(std::move(message), std::move(cause))});
}
std::unexpected<SendFailure> broken(std::string message, const Error& cause) {
    return std::unexpected(SendFailure{Error(std::move(message), cause), true});
}

// Checks the file locally before opening a stream, so an unreadable or oversized one costs no
// traffic. Returns the bytes counted by the progress callback.
asio::awaitable<Result<std::uint64_t, SendFailure>> send_path(net::Connection& connection, const std::string& path,
                                                              const FileSenderSetup& setup,
                                                              std::chrono::steady_clock::time_point& started) {
    const fs::path native = path_from_utf8(path);
    std::error_code code;
    const fs::file_status status = fs::status(native, code);
    if (code) co_return refused(fmt::format("读取 {} 失败", path), os_error_text(code));
    if (!fs::is_regular_file(status)) co_return refused(fmt::format("{} 不是普通文件（暂不支持整个目录）", path));
    const std::uint64_t size = fs::file_size(native, code);
    if (code) co_return refused(fmt::format("读取 {} 失败", path), os_error_text(code));
    if (size > proto::max_offer_file_size) {
        co_return refused(fmt::format("{} 超过 {} MB 上限（单个文件）", path, proto::max_offer_file_size >> 20));
    }
    std::string name = session::last_path_component(path);
    if (name.empty()) name = "download.bin";
    auto offer = proto::encode_file_offer(name, size);
    if (!offer) co_return refused(proto::display(offer.error()));

    auto opening = connection.open_bidi();
    auto opened = co_await std::move(opening);
    if (!opened) co_return broken("打开文件流失败（对端可能不支持文件传输）", opened.error());
    net::QuicStream stream = std::move(*opened);
    // Any failure from here on gives the stream up loudly, so the host never
    // takes what arrived for a whole file.
    session::ResetUnlessDone<net::QuicStream> guard(stream, 0);

    auto tagging = stream.write_all(as_bytes("QVFL"));
    auto tagged = co_await std::move(tagging);
    if (!tagged) co_return broken("文件流握手失败（对端版本可能不支持文件传输）", tagged.error());
    auto offering = stream.write_all(*offer);
    auto offered = co_await std::move(offering);
    if (!offered) co_return broken("发送文件提议失败", offered.error());
    setup.out.print(fmt::format("开始发送「{}」（{} 字节）…", name, size));

    // Restarted here so that the reported duration leaves out opening the stream and making the
    // offer.
    started = std::chrono::steady_clock::now();
    auto last_line = started;
    std::uint64_t sent = 0;
    const auto progress = [&](std::size_t block) {
        sent += block;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_line >= std::chrono::seconds(1)) {
            // An empty file would divide by zero, so its size counts as 1. 512 of 2048 bytes gives
            // 25.0.
            const double percent = static_cast<double>(sent) * 100.0 / static_cast<double>(size == 0 ? 1 : size);
            setup.out.print(fmt::format("发送中：{} / {}（{:.1f}%）", sent, size, percent));
            last_line = now;
        }
    };
    auto sending = session::send_file_data(stream, path, size, "发送中断（对端断开或流被关闭）", progress);
    auto data = co_await std::move(sending);
    if (!data) {
        // Only a failed write counts as a broken stream; other kinds of failure end as Failed.
        const bool interrupted = data.error().kind == session::FileSendFailure::Kind::not_written;
        co_return std::unexpected(SendFailure{std::move(data.error().error), interrupted});
    }
    Bytes buffer;
    auto ending = session::finish_and_wait_reply(stream, buffer, setup.receipt_limit, "结束文件流失败",
                                                 [&guard] { guard.done(); });
    auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(SendFailure{std::move(ended.error()), true});
    const proto::TimedReply& reply = *ended;
    // Without a receipt nothing proves that the host saved the file, so this counts as interrupted
    // although all data was written.
    if (reply.how != proto::ReplyWait::Got) {
        co_return std::unexpected(SendFailure{Error("没收到被控端回执（对端版本可能不支持文件传输，流被关闭）"), true});
    }
    // The host did answer, so its refusal is final and does not leave a backlog path pending. The
    // text comes from the other side and goes through printable_text before it is shown.
    if (!reply.receipt.ok) co_return refused(fmt::format("被控端保存失败：{}", printable_text(reply.receipt.text)));
    co_return sent;
}

}  // namespace

asio::awaitable<SendOutcome> send_one_file(net::Connection& connection, const std::string& path,
                                           const FileSenderSetup& setup) {
    std::string display = session::last_path_component(path);
    if (display.empty()) display = path;
    setup.notify("正在发送", display);

    auto started = std::chrono::steady_clock::now();
    auto sending = send_path(connection, path, setup, started);
    const auto sent = co_await std::move(sending);
    if (sent) {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
        // Same fallback as in send_path, so the line shows the name the host was offered.
        std::string name = session::last_path_component(path);
        if (name.empty()) name = "download.bin";
        setup.out.print(fmt::format("文件已送达「{}」：{} 字节，用时 {:.1f}s", name, *sent, seconds.count()));
        setup.notify("发送完成", display);
        co_return SendOutcome::Delivered;
    }
    const Error shown = send_failure_shown(connection, sent.error().error);
    setup.out.print(fmt::format("发送 {} 失败：{}", path, shown.display()));
    setup.notify("发送失败", fmt::format("{}\n{}", display, shown.message()));
    co_return sent.error().interrupted ? SendOutcome::Interrupted : SendOutcome::Failed;
}

asio::awaitable<void> send_files_task(net::Connection connection, std::shared_ptr<FileSendQueue> queue,
                                      FileSenderSetup setup) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // A list still queued when the connection ends would only fail at
        // its stream; the task ends with the connection instead of waiting
        // for a queue a later session may keep open.
        asio::error_code error;
        // Waits for a list or for the end of the connection, whichever comes first. Index 0 is the
        // queue's result, but a closed queue completes there too, with `error` set, so both are
        // tested below.
        auto receiving = queue->async_receive(asio::redirect_error(asio::use_awaitable, error));
        auto ending = connection.closed();
        auto racing = race_on_strand(std::move(receiving) || std::move(ending));
        auto next = co_await std::move(racing);
        if (next.index() != 0 || error) co_return;
        FileSendList list = std::get<0>(std::move(next));
        for (const auto& path : list.paths) {
            auto sending = send_one_file(connection, path, setup);
            const SendOutcome outcome = co_await std::move(sending);
            // A path that failed does not stop the rest of the list. Dropped files have no backlog
            // entry to settle, and an interrupted path stays pending.
            if (list.from_backlog && setup.backlog && outcome != SendOutcome::Interrupted) {
                setup.backlog->settle(path, outcome == SendOutcome::Delivered);
            }
        }
    }
}

namespace {

// Held weakly: the session and its sender task own the queue, so the cell
// never keeps a channel alive past the runtime it belongs to.
std::mutex dropped_mutex;
// Hold dropped_mutex while using the returned reference, for reading as well as for assigning.
std::weak_ptr<FileSendQueue>& dropped_cell() {
    static std::weak_ptr<FileSendQueue> cell;
    return cell;
}

}  // namespace

void publish_dropped_files_sender(std::shared_ptr<FileSendQueue> queue) {
    std::lock_guard lock(dropped_mutex);
    dropped_cell() = queue;
}

void queue_dropped_files(std::vector<std::string> paths) {
    if (paths.empty()) return;
    // Keeps a drop from reading the cell while a session replaces it. The strong pointer taken
    // next holds the queue alive until the list is in.
    std::lock_guard lock(dropped_mutex);
    if (const auto queue = dropped_cell().lock()) {
        (void)queue->try_send(asio::error_code{}, FileSendList{std::move(paths), false});
    }
}

}  // namespace qv::viewer
