#include "channels/clipboard_channel.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "qv/core/blocking.hpp"
#include "qv/core/log.hpp"
#include "qv/proto/clip_echo.hpp"
#include "qv/proto/clip_outbox.hpp"
#include "qv/session/clip_text_receive.hpp"
#include "qv/session/clip_text_send.hpp"
#include "streams/session_task.hpp"

namespace qv::host {
namespace {

// What the watcher thread and the channel share; the watcher's callback holds
// it for as long as the watcher runs.
struct ClipShared {
    explicit ClipShared(const asio::any_io_executor& executor) : outbox(executor) {}

    proto::ClipEcho echo;
    proto::ClipOutbox outbox;  // host texts for the viewer, in order
    std::shared_ptr<session::ClipFileQueue> clip_files;
    std::shared_ptr<session::LastOfferedFiles> last_offered = std::make_shared<session::LastOfferedFiles>();
};

void on_local_clipboard_change(const ClipboardAccess& clipboard, ClipShared& shared) {
    // Copied files are offered as files; their text is not looked at.
    if (auto files = clipboard.get_files ? clipboard.get_files() : std::nullopt) {
        if (clipboard.toasts) {
            const auto count = files->size();
            if (session::ask_to_send_clip_files(std::move(*files), *clipboard.toasts, shared.clip_files,
                                                shared.last_offered)) {
                log::event(log::Level::Debug, log_targets::channels, "剪贴板：本机复制文件 → 等用户确认",
                           {{"n", count}});
            }
        }
        return;
    }
    auto text = clipboard.get_text ? clipboard.get_text() : std::nullopt;
    if (!text) return;
    if (auto notice = session::oversized_clip_text(text->size(), "控制端")) {
        log::event(log::Level::Warn, log_targets::channels, "剪贴板：本机文本超过同步上限，未发给控制端",
                   {{"len", text->size()}});
        clipboard.notify(notice->title, notice->body);
        return;
    }
    if (!shared.echo.take_local_text(*text)) return;
    log::event(log::Level::Debug, log_targets::channels, "剪贴板：本机变化 → 控制端", {{"len", text->size()}});
    shared.outbox.send(std::move(*text));
}

// The channel itself, until its stream ends; the clipboard-file sender runs
// beside it and takes the lists from `clip_files`.
asio::awaitable<void> serve_clipboard(ChannelStream& channel, const ClipboardAccess& clipboard,
                                      const HostOutput& output, std::shared_ptr<session::ClipFileQueue> clip_files) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::thread_pool blocking(1);
    const auto shared = std::make_shared<ClipShared>(executor);
    shared->clip_files = std::move(clip_files);

    // Waiting for the watcher's window blocks; it is done off the runtime too.
    auto starting = run_blocking(blocking.get_executor(), [&clipboard, shared] {
        return clipboard.start_watcher([clipboard, shared] { on_local_clipboard_change(clipboard, *shared); });
    });
    std::shared_ptr<void> watcher = co_await std::move(starting);
    if (!watcher) {
        output.print("剪贴板同步：启动监听失败，关闭该通道");
        auto finishing = channel.stream.finish();
        (void)co_await std::move(finishing);
        co_return;
    }
    output.print("剪贴板同步已建立");

    const session::ClipTextReceiver receiver{
        .set_text = [&clipboard](const std::string& text) { return clipboard.set_text(text); },
        .log_target = log_targets::channels,
        .applied_event = "剪贴板：应用控制端内容",
        .print = [&output](std::string line) { output.print(line); },
    };
    auto serving = session::receive_clip_texts(channel.stream, shared->echo, blocking.get_executor(), receiver) ||
                   shared->outbox.send_texts(channel.stream);
    (void)co_await std::move(serving);

    auto finishing = channel.stream.finish();
    (void)co_await std::move(finishing);
    output.print("剪贴板通道关闭");
    auto stopping = run_blocking(blocking.get_executor(), [&watcher] {
        watcher.reset();
        return true;
    });
    (void)co_await std::move(stopping);
}

}  // namespace

asio::awaitable<void> clipboard_channel(ChannelStream channel, ClipboardAccess clipboard, HostOutput output) {
    const auto executor = co_await asio::this_coro::executor;
    const auto clip_files = session::make_clip_file_queue(executor);
    // The sender belongs to the channel's task, and so to the session's: the
    // channel ends only once the sender has, so that nothing of it (a send, a
    // line, a toast) comes after the session. When the channel ends, no more
    // lists come and the sender ends after the lists already accepted; when
    // the channel is aborted with the session, the queue closes and the
    // sender is aborted too.
    TaskSet sender;
    sender.add(SessionTask::spawn(executor, clipboard_file_sender_task(channel.connection, clip_files, clipboard.notify,
                                                                       output, clipboard.clip_file_times)));
    try {
        auto serving = serve_clipboard(channel, clipboard, output, clip_files);
        co_await std::move(serving);
    } catch (const std::exception&) {
        // The session's abort arrives as an exception; the sender still ends below.
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        clip_files->close();
    } else {
        end_clip_file_lists(*clip_files);
    }
    auto ending = sender.wait_all();
    co_await std::move(ending);
}

}  // namespace qv::host
