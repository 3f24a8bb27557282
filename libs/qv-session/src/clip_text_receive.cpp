/*
 * Reads one clipboard stream until it ends, fails or carries a malformed frame, and applies each
 * complete text in arrival order. Bytes gather in a buffer that take_clip_texts cuts into texts,
 * so a text may span several reads and one read may hold several texts. The echo tracker hears of
 * each text before and after the clipboard write, which runs on the blocking executor.
 */
#include "qv/session/clip_text_receive.hpp"

#include <vector>

#include <fmt/format.h>

#include "qv/core/blocking.hpp"
#include "qv/core/bytes.hpp"
#include "qv/core/log.hpp"
#include "qv/proto/clip_text.hpp"

namespace qv::session {

asio::awaitable<void> receive_clip_texts(ByteStream& stream, proto::ClipEcho& echo, asio::any_io_executor blocking,
                                         const ClipTextReceiver& receiver) {
    Bytes buffer;
    std::vector<std::uint8_t> chunk(clip_text_read_size);
    for (;;) {
        auto reading = stream.read_some(chunk);
        auto got = co_await std::move(reading);
        if (!got || *got == 0) co_return;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        proto::ClipTexts taken = proto::take_clip_texts(buffer);
        for (std::string& text : taken.texts) {
            // Checked per text, so switching applying() off takes effect even between two texts of
            // one read; the skipped ones are dropped, while reading goes on and keeps the stream
            // in step.
            if (!receiver.applying()) continue;
            log::event(log::Level::Debug, receiver.log_target, receiver.applied_event, {{"len", text.size()}});
            echo.remote_text_arriving(text);
            // The lambda borrows text and receiver, so it has to be awaited before the loop moves
            // on. An empty set_text counts as not written.
            auto writing =
                run_blocking(blocking, [&receiver, &text] { return receiver.set_text && receiver.set_text(text); });
            const bool written = co_await std::move(writing);
            echo.remote_text_written(text, written);
        }
        // Handled after the loop, so texts decoded ahead of the bad frame are still applied.
        if (taken.error) {
            receiver.print(fmt::format("剪贴板协议错误（断开该通道）：{}", taken.error->display()));
            co_return;
        }
        // What is left is less than one frame: take_clip_texts refuses a
        // length above the limit, so the buffer never outgrows one frame.
    }
}

}  // namespace qv::session
