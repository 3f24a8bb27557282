/*
 * Offers files copied on this machine to the remote host and sends the accepted ones.
 * offer_clipboard_files filters the list, skips a repeat of the last set and asks the user;
 * accepted lists arrive in a queue, from which clip_files_sender_task starts one
 * send_clip_files_task each. That task counts itself as an active transfer, has send_batch write
 * the whole batch on a stream of its own, and reports the result once the host's receipt is in.
 * Progress goes to the shared `clip_send_progress`, which concurrent batches all write.
 */
#include "files/clip_file_sender.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "files/file_desktop.hpp"
#include "files/file_sender.hpp"
#include "files/send_interruption.hpp"
#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/core/race.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/session/file_send.hpp"
#include "window/hook_cells.hpp"
#include "window/size_label.hpp"

namespace qv::viewer {
namespace {

// Begin and end change the count and the flag together, so an end that
// brings the count to 0 can never clear the flag of a transfer that began
// meanwhile. The hook only reads the flag and never waits on this lock.
std::mutex transfers_mutex;
std::uint32_t active_transfers = 0;

// An unsigned sum that wrapped is smaller than `a`; UINT64_MAX + 1 stays UINT64_MAX. Without this
// a huge batch could wrap to a small total and pass the size limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// One transfer counted from its start to its end, however it ends: a
// transfer that throws must not leave the paste guard on for good.
class CountedTransfer {
public:
    explicit CountedTransfer(std::uint64_t total_bytes) { begin_clip_transfer(total_bytes); }
    ~CountedTransfer() { end(); }
    CountedTransfer(const CountedTransfer&) = delete;
    CountedTransfer& operator=(const CountedTransfer&) = delete;
    // Callable early and again from the destructor; `ended_` keeps one transfer from being
    // subtracted twice, which would end the count of another one.
    void end() {
        if (ended_) return;
        ended_ = true;
        end_clip_transfer();
    }

private:
    bool ended_ = false;
};

// Writes exactly `file.size` bytes of the file, publishing the progress.
asio::awaitable<Result<void>> send_file_bytes(net::QuicStream& stream, const session::ClipFile& file,
                                              std::uint64_t& sent_total, std::uint64_t total) {
    auto sending =
        session::send_file_data(stream, file.path, file.size, "发送文件字节中断（对端断开）", [&](std::size_t block) {
            // Runs on across the files of a batch: after a first file of 100 bytes, a block of 50
            // from the second publishes 150. The total is stored with each block because another
            // batch may have replaced it.
            sent_total = saturating_add(sent_total, block);
            clip_send_progress.bytes_sent.store(sent_total);
            clip_send_progress.bytes_total.store(total);
        });
    auto data = co_await std::move(sending);
    if (!data) co_return std::unexpected(std::move(data.error().error));
    co_return Result<void>{};
}

// `total` is in bytes; `seconds` runs from the opened stream to the host's receipt, not just to
// the last byte written.
struct BatchSent {
    std::size_t count = 0;
    std::uint64_t total = 0;
    double seconds = 0;
};

// Sends the batch as the tag, the file count, then an offer and the bytes for each file, and
// succeeds only on a positive receipt. The paths are collected again here, so count and total come
// from this reading and may differ from those announced.
asio::awaitable<Result<BatchSent>> send_batch(net::Connection& connection, const std::vector<std::string>& paths,
                                              const ClipFileSenderSetup& setup) {
    const auto files = session::collect_clip_files(paths, [&](std::string_view line) { setup.out.print(line); });
    std::uint64_t total = 0;
    for (const auto& file : files) total = saturating_add(total, file.size);
    // Checked before a stream is opened, so the host sees nothing of a batch that is too large. A
    // total equal to the limit passes; the shift turns bytes into GiB, 2,147,483,648 into 2.
    if (total > session::max_batch_bytes) {
        co_return fail(fmt::format("一批文件总大小超过 {} GiB", session::max_batch_bytes >> 30));
    }
    auto opening = connection.open_bidi();
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail("打开剪贴板文件流失败（对端可能不支持）", opened.error());
    net::QuicStream stream = std::move(*opened);
    const auto started = std::chrono::steady_clock::now();
    // Any failure below gives the stream up loudly, so the host never takes
    // a cut batch for a whole one.
    session::ResetUnlessDone<net::QuicStream> guard(stream, 0);

    auto tagging = stream.write_all(as_bytes("QVCP"));
    auto tagged = co_await std::move(tagging);
    if (!tagged) co_return fail("剪贴板文件流握手失败", tagged.error());
    Bytes count;
    // Four bytes, lowest first: 3 files give 03 00 00 00. The loop below walks the same vector, so
    // as many offers follow as were announced.
    put_u32_le(count, static_cast<std::uint32_t>(files.size()));
    auto counting = stream.write_all(count);
    auto counted = co_await std::move(counting);
    if (!counted) co_return fail("发送文件数量失败", counted.error());

    std::uint64_t sent = 0;
    for (const auto& file : files) {
        // No separator is written between files, so each offer's size is what tells the host where
        // the next offer begins.
        auto offer = proto::encode_file_offer(file.name, file.size);
        if (!offer) co_return std::unexpected(proto::to_error(offer.error()));
        auto offering = stream.write_all(*offer);
        auto offered = co_await std::move(offering);
        if (!offered) co_return fail("发送文件提议失败", offered.error());
        auto sending = send_file_bytes(stream, file, sent, total);
        auto bytes = co_await std::move(sending);
        if (!bytes) co_return std::unexpected(bytes.error());
    }
    Bytes buffer;
    // The guard is released only through this callback; a failure before it runs still resets the
    // stream. `buffer` lives in this frame and so outlasts the wait.
    auto ending = session::finish_and_wait_reply(stream, buffer, setup.receipt_limit, "结束剪贴板文件流失败",
                                                 [&guard] { guard.done(); });
    auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    const proto::TimedReply& reply = *ended;
    // The wait can end without an error and still bring no receipt, so this is tested before the
    // receipt is read.
    if (reply.how != proto::ReplyWait::Got) co_return fail("没收到对端回执（对端版本可能不支持）");
    // The text was written by the host, so it goes through printable_text before it is shown or
    // printed.
    if (!reply.receipt.ok) co_return fail(fmt::format("对端保存失败：{}", printable_text(reply.receipt.text)));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    co_return BatchSent{files.size(), total, seconds.count()};
}

}  // namespace

// The counters are set before the flag, so the hook, which takes no lock, doesn't see a first
// transfer running with the last one's numbers. A second begin restarts the shown progress at 0.
void begin_clip_transfer(std::uint64_t total_bytes) {
    std::lock_guard lock(transfers_mutex);
    clip_send_progress.bytes_sent.store(0);
    clip_send_progress.bytes_total.store(total_bytes);
    ++active_transfers;
    clip_send_progress.in_progress.store(true);
}

void end_clip_transfer() {
    std::lock_guard lock(transfers_mutex);
    // An end without a begin must not wrap the unsigned count to 4,294,967,295, which would keep
    // the flag set. With two transfers the first end goes from 2 to 1 and leaves both flags alone;
    // the second clears them.
    if (active_transfers > 0) --active_transfers;
    if (active_transfers == 0) {
        clip_send_progress.in_progress.store(false);
        clip_send_progress.paste_swallowed.store(false);
    }
}

asio::awaitable<void> send_clip_files_task(net::Connection connection, std::vector<std::string> paths,
                                           ClipFileSenderSetup setup) {
    // This first pass supplies the count and size for the announcement; if nothing sendable is
    // left, the task ends without a toast.
    const auto files = session::collect_clip_files(paths, [&](std::string_view line) { setup.out.print(line); });
    if (files.empty()) co_return;
    std::uint64_t total = 0;
    for (const auto& file : files) total = saturating_add(total, file.size);
    CountedTransfer transfer(total);
    setup.notify("正在传输文件到对端", fmt::format("{} 个文件 · {}。传完前在远端 Ctrl+V 粘到的还是旧内容，稍等一下。",
                                                   files.size(), size_label(total)));

    auto sending = send_batch(connection, paths, setup);
    const auto sent = co_await std::move(sending);
    // Ended before the outcome is shown, so this transfer no longer holds back a paste when the
    // toast says that pasting is possible. On an exception the destructor does it.
    transfer.end();
    if (!sent) {
        const Error shown = send_failure_shown(connection, sent.error());
        setup.notify("文件传输失败", shown.display());
        setup.out.print(fmt::format("剪贴板文件发送失败：{}", shown.display()));
        co_return;
    }
    // 52,428,800 bytes in 4 seconds print as 50.0 MB at 12.5 MB/s; a measured time of 0 gives a
    // rate of 0 instead of a division by zero.
    const double mb = static_cast<double>(sent->total) / 1048576.0;
    const double rate = sent->seconds > 0 ? mb / sent->seconds : 0.0;
    setup.out.print(fmt::format("对端剪贴板已就绪：{} 个文件 / {:.1f} MB，用时 {:.1f}s（{:.1f} MB/s）", sent->count, mb,
                                sent->seconds, rate));
    setup.notify("可以粘贴了", fmt::format("{} 个文件（{}）已放进对端剪贴板，用时 {:.0f}s", sent->count,
                                           size_label(sent->total), sent->seconds));
}

asio::awaitable<void> clip_files_sender_task(net::Connection connection,
                                             std::shared_ptr<session::ClipFileQueue> accepted,
                                             ClipFileSenderSetup setup) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::error_code error;
        auto receiving = accepted->async_receive(asio::redirect_error(asio::use_awaitable, error));
        // Raced against the queue so that an idle task ends with the connection instead of waiting
        // for another list.
        auto ending = connection.closed();
        auto racing = race_on_strand(std::move(receiving) || std::move(ending));
        auto next = co_await std::move(racing);
        // Index 0 means the receive finished first; `error` is then set if the queue was closed,
        // and the variant holds no usable list.
        if (next.index() != 0 || error) co_return;
        std::vector<std::string> paths = std::get<0>(std::move(next));
        // Spawned, not awaited, so the next accepted list needn't wait for this batch. Each task
        // gets its own copy of the connection handle and the setup.
        asio::co_spawn(executor, send_clip_files_task(connection, std::move(paths), setup), asio::detached);
    }
}

std::function<void(std::vector<std::string> paths)> start_clip_files_sender(const asio::any_io_executor& executor,
                                                                            net::Connection connection,
                                                                            session::QuestionToasts& toasts,
                                                                            ClipFileSenderSetup setup) {
    auto accepted = session::make_clip_file_queue(executor);
    asio::co_spawn(executor, clip_files_sender_task(std::move(connection), accepted, std::move(setup)), asio::detached);
    // `toasts` is held by reference and must outlive the returned function. The queue and the
    // record of offered files are shared pointers, so copies of the function still recognise the
    // same last set.
    return
        [&toasts, accepted, offered = std::make_shared<session::LastOfferedFiles>()](std::vector<std::string> paths) {
            (void)offer_clipboard_files(std::move(paths), toasts, accepted, offered);
        };
}

bool offer_clipboard_files(std::vector<std::string> paths, session::QuestionToasts& toasts,
                           std::shared_ptr<session::ClipFileQueue> accepted,
                           std::shared_ptr<session::LastOfferedFiles> offered_file_set) {
    // Files that came from the host are never offered back.
    std::erase_if(paths, [](const std::string& path) {
        // Folds ASCII letters only and leaves other UTF-8 bytes as they are.
        // "C:\Users\x\Downloads\Quillvane\a.txt" matches and is left out, as is anything in
        // subfolders.
        std::string folded = path;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        return folded.find("\\downloads\\quillvane\\") != std::string::npos;
    });
    if (paths.empty()) return false;
    std::string signature = session::file_set_signature(paths);
    {
        // Compared and replaced under one lock, so two calls with the same set can't both ask.
        // Only the last set is kept: offering A, then B, then A asks about A again.
        std::lock_guard lock(offered_file_set->mutex);
        if (offered_file_set->value == signature) return false;
        offered_file_set->value = std::move(signature);
    }
    log::event(log::Level::Debug, "qv_viewer", "剪贴板：本机复制文件 → 等用户确认", {{"n", paths.size()}});
    // Taken before `paths` is moved into the decision below.
    const session::BatchSummary summary = session::batch_summary(paths);
    session::ToastQuestion question{fmt::format("发送 {} 个文件到对端？", summary.count), summary.text, "发送", "取消",
                                    5};
    toasts.show_question(std::move(question), session::ClipFilesDecision(std::move(paths), std::move(accepted),
                                                                         std::move(offered_file_set)));
    return true;
}

}  // namespace qv::viewer
