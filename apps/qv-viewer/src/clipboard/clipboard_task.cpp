/*
 * Carries clipboard texts both ways over one QUIC stream. The task opens the stream, writes the
 * tag that names the channel, starts the watcher, and then races receiving against sending until
 * the race ends. The watcher's callback runs on another thread and reaches the task only through
 * ClipShared: the echo record, which the receiver uses too, and the outbox, which the sender
 * empties into the stream. Clipboard calls made by the task go to a pool of one thread, so they do
 * not hold up the session's executor.
 */
#include "clipboard/clipboard_task.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/blocking.hpp"
#include "qv/core/log.hpp"
#include "qv/core/race.hpp"
#include "qv/proto/clip_echo.hpp"
#include "qv/proto/clip_outbox.hpp"
#include "qv/session/clip_text_receive.hpp"
#include "qv/session/clip_text_send.hpp"

namespace qv::viewer {
namespace {

constexpr std::string_view log_target = "qv_viewer";
constexpr std::array<std::uint8_t, 4> clipboard_tag{'Q', 'V', 'C', 'B'};

// What the watcher thread shares with the task; the watcher's callback holds
// it while the watcher runs.
struct ClipShared {
    explicit ClipShared(const asio::any_io_executor& executor) : outbox(executor) {}

    proto::ClipEcho echo;
    proto::ClipOutbox outbox;  // texts for the host, in order
};

// Runs on the watcher's thread. The size is checked before the echo record is asked, so a text too
// long to send leaves no trace there.
void viewer_clipboard_changed(const ViewerClipboard& clipboard, const ClipFilesOffer& offer_files,
                              const std::shared_ptr<ClipShared>& shared) {
    // While the window is hidden or gone, nothing goes to the host.
    if (!clipboard.window_visible || !clipboard.window_visible()) return;
    // Copied files are offered as files; a text that may come with them is not sent.
    auto files = clipboard.get_files ? clipboard.get_files() : std::nullopt;
    if (files) {
        if (offer_files) offer_files(std::move(*files));
        return;
    }
    auto text = clipboard.get_text ? clipboard.get_text() : std::nullopt;
    if (!text) return;
    if (auto notice = session::oversized_clip_text(text->size(), "被控端")) {
        log::event(log::Level::Warn, log_target, "剪贴板：本机文本超过同步上限，未发给被控端", {{"len", text->size()}});
        if (clipboard.notify) clipboard.notify(notice->title, notice->body);
        return;
    }
    // The watcher also reports the viewer's own writes, so a text just received from the host
    // turns up here as a change; sent on, it would bounce between the two sides.
    if (!shared->echo.take_local_text(*text)) return;
    log::event(log::Level::Debug, log_target, "剪贴板：本机变化 → 被控端", {{"len", text->size()}});
    shared->outbox.send(std::move(*text));
}

}  // namespace

asio::awaitable<void> clipboard_task(ClipboardTaskArgs args) {
    using namespace asio::experimental::awaitable_operators;
    auto opening = args.connection.open_bidi();
    auto opened = co_await std::move(opening);
    if (!opened) {
        args.out.print("剪贴板同步：打开通道失败，已跳过");
        co_return;
    }
    net::QuicStream stream = std::move(*opened);
    auto tagging = stream.write_all(clipboard_tag);
    auto tagged = co_await std::move(tagging);
    if (!tagged) {
        args.out.print("剪贴板同步：握手失败（对端可能不支持），已跳过");
        co_return;
    }

    // The clipboard's own thread: its calls retry with waits, and starting
    // the watcher waits for its window.
    asio::thread_pool blocking(1);
    const auto shared = std::make_shared<ClipShared>(co_await asio::this_coro::executor);
    auto starting = run_blocking(blocking.get_executor(), [&args, shared] {
        if (!args.clipboard.start_watcher) return std::shared_ptr<void>{};
        // The callback owns copies of the functions and a share of ClipShared, so it does not
        // depend on the task's arguments while it runs.
        return args.clipboard.start_watcher([clipboard = args.clipboard, offer = args.offer_files, shared] {
            viewer_clipboard_changed(clipboard, offer, shared);
        });
    });
    std::shared_ptr<void> watcher = co_await std::move(starting);
    // Empty both when no starter is set and when the watcher failed to start. The tag has already
    // been sent, so the stream is finished to tell the host that nothing follows.
    if (!watcher) {
        args.out.print("剪贴板同步：本机监听启动失败，已跳过");
        auto finishing = stream.finish();
        (void)co_await std::move(finishing);
        co_return;
    }
    args.out.print("剪贴板同步已开启（文本和复制的文件都双向）");

    // Hidden or gone: the host's texts are dropped.
    const session::ClipTextReceiver receiver{
        .set_text =
            [&args](const std::string& text) { return args.clipboard.set_text && args.clipboard.set_text(text); },
        .applying = [&args] { return args.clipboard.window_visible && args.clipboard.window_visible(); },
        .log_target = log_target,
        .applied_event = "剪贴板：应用被控端内容",
        .print = [&args](std::string line) { args.out.print(line); },
    };
    auto serving =
        race_on_strand(session::receive_clip_texts(stream, shared->echo, blocking.get_executor(), receiver) ||
                       shared->outbox.send_texts(stream));
    (void)co_await std::move(serving);

    auto finishing = stream.finish();
    (void)co_await std::move(finishing);
    args.out.print("剪贴板同步已停止");
    // The watcher is still alive at this point, so its callback can run between here and the
    // reset.
    shared->outbox.end();
    // Releasing the watcher waits for a callback in progress, hence the pool's thread rather than
    // the session's executor.
    auto stopping = run_blocking(blocking.get_executor(), [&watcher] {
        watcher.reset();
        return true;
    });
    (void)co_await std::move(stopping);
}

}  // namespace qv::viewer
