#include "qv/proto/clip_outbox.hpp"

#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/proto/clip_text.hpp"

namespace qv::proto {

ClipOutbox::ClipOutbox(const asio::any_io_executor& executor) : wake_(executor, 1) {}

void ClipOutbox::send(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        outgoing_.push_back(std::move(text));
    }
    (void)wake_.try_send(asio::error_code{}, true);
}

void ClipOutbox::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    outgoing_.clear();
}

std::deque<std::string> ClipOutbox::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(outgoing_, {});
}

asio::awaitable<void> ClipOutbox::send_texts(ByteStream& stream) {
    for (;;) {
        asio::error_code error;
        auto waiting = wake_.async_receive(asio::redirect_error(asio::use_awaitable, error));
        co_await std::move(waiting);
        if (error) co_return;
        for (const std::string& text : take_all()) {
            const auto frame = encode_clip_text(text);
            if (!frame) continue;  // over 1 MiB: never sent
            auto writing = stream.write_all(*frame);
            auto written = co_await std::move(writing);
            if (!written) co_return;
        }
    }
}

}  // namespace qv::proto
