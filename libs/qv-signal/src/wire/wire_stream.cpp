// Line framing on a byte stream: write one message per line, read lines of
// at most 65536 bytes through an 8192-byte buffer.
#include <algorithm>
#include <exception>
#include <system_error>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/core/race.hpp"
#include "qv/signal/wire.hpp"

namespace qv::signal {

asio::awaitable<Result<void, WireError>> write_signal(ByteStream& stream, const Signal& message) {
    std::string line = encode_signal(message);
    line.push_back('\n');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    auto written = co_await stream.write_all(std::span(bytes, line.size()));
    if (!written) co_return std::unexpected(WireError::io(written.error().display()));
    co_return Result<void, WireError>{};
}

SignalReader::SignalReader(ByteStream& stream) : stream_(&stream), buffer_(signal_read_buffer_size) {
    line_.reserve(256);
}

asio::awaitable<Result<std::optional<Signal>, WireError>> SignalReader::read_signal() {
    using Outcome = Result<std::optional<Signal>, WireError>;
    for (;;) {
        if (begin_ < end_) {
            const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
            const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
            const auto feed = std::find(first, last, std::uint8_t{'\n'});
            const bool complete = feed != last;
            const std::size_t take = static_cast<std::size_t>((complete ? feed + 1 : last) - first);
            // Never hold more than one byte beyond the limit of a line.
            const std::size_t room = max_signal_line + 1 - line_.size();
            line_.append(reinterpret_cast<const char*>(&*first), std::min(take, room));
            begin_ += std::min(take, room);
            if (line_.size() > max_signal_line) co_return Outcome(std::unexpected(WireError::line_too_long()));
            if (complete) {
                const std::string line = std::move(line_);
                line_.clear();
                auto message = decode_signal_line(line);
                if (!message) co_return Outcome(std::unexpected(message.error()));
                co_return Outcome(std::optional<Signal>(std::move(*message)));
            }
            continue;
        }
        if (ended_) {
            if (line_.empty()) co_return Outcome(std::optional<Signal>());
            // A last line without its line feed counts like any other.
            const std::string line = std::move(line_);
            line_.clear();
            auto message = decode_signal_line(line);
            if (!message) co_return Outcome(std::unexpected(message.error()));
            co_return Outcome(std::optional<Signal>(std::move(*message)));
        }
        auto got = co_await stream_->read_some(buffer_);
        if (!got) {
            // A read that a time limit cut short reports the cancellation as a
            // failure of the stream; it is the cancellation, as asio throws it.
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                throw asio::system_error(asio::error::operation_aborted);
            }
            co_return Outcome(std::unexpected(WireError::io(got.error().display())));
        }
        begin_ = 0;
        end_ = *got;
        if (*got == 0) ended_ = true;
    }
}

asio::awaitable<Result<std::optional<Signal>, WireError>> read_signal(SignalReader& reader) {
    return reader.read_signal();
}

namespace {

using TimedSignal = std::optional<Result<std::optional<Signal>, WireError>>;

bool is_cancellation(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string failure_text(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知异常";
    }
}

// The race behind read_signal_within; it runs on a strand of its own.
asio::awaitable<TimedSignal> race_read_and_timer(SignalReader& reader, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, reader.read_signal(), asio::experimental::deferred),
        timer.async_wait(asio::experimental::deferred));
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto finished = co_await std::move(waiting);
    // Both results are in hand: a read the timer cancelled ends in the
    // cancellation, while one that completed first or at the same moment keeps
    // its message, its end or its failure. Any other exception is a failure too.
    const bool timer_first = std::get<0>(finished)[0] == 1;
    if (const auto& thrown = std::get<1>(finished)) {
        if (timer_first && is_cancellation(thrown)) co_return TimedSignal();
        co_return TimedSignal(std::unexpected(WireError::io(failure_text(thrown))));
    }
    co_return TimedSignal(std::move(std::get<2>(finished)));
}

}  // namespace

asio::awaitable<std::optional<Result<std::optional<Signal>, WireError>>> read_signal_within(
    SignalReader& reader, std::chrono::milliseconds limit) {
    if (limit <= std::chrono::milliseconds::zero()) co_return TimedSignal();
    auto racing = race_on_strand(race_read_and_timer(reader, limit));
    auto outcome = co_await std::move(racing);
    co_return outcome;
}

}  // namespace qv::signal
