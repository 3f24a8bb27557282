#include "qv/proto/receipt.hpp"

#include <algorithm>
#include <memory>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/core/race.hpp"
#include "qv/core/utf.hpp"

namespace qv::proto {
namespace {

constexpr std::size_t reply_read_size = 4096;
constexpr std::size_t block_read_size = 65536;

// Reads into a chunk of its own, allocated once and never cleared, and
// appends only what arrived: growing `buffer` by the chunk's size for every
// read would clear and copy that much however few bytes come.
class ChunkReader {
public:
    explicit ChunkReader(std::size_t size) : chunk_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

    // False at the end of the stream or on a failure.
    asio::awaitable<bool> append_read(ByteStream& stream, Bytes& buffer) {
        auto got = co_await stream.read_some(std::span(chunk_.get(), size_));
        const std::size_t n = got ? *got : 0;
        buffer.insert(buffer.end(), chunk_.get(), chunk_.get() + n);
        co_return n > 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> chunk_;
    std::size_t size_;
};

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (is_valid_utf8(raw)) return std::string(raw);
    return utf16_to_utf8(utf8_to_utf16(raw));
}

}  // namespace

Bytes encode_receipt(std::uint8_t status, std::span<const std::uint8_t> text) {
    const std::size_t text_len = std::min(text.size(), max_receipt_text);
    Bytes out;
    out.reserve(receipt_header_size + text_len);
    out.push_back(status);
    put_u16_le(out, static_cast<std::uint16_t>(text_len));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text_len));
    return out;
}

Bytes encode_receipt(std::uint8_t status, std::string_view text) { return encode_receipt(status, as_bytes(text)); }

asio::awaitable<std::optional<Receipt>> read_reply(ByteStream& stream, Bytes& buffer) {
    // A receipt is at most 65,538 bytes, so a buffer that does not yet hold a
    // whole one stays below that and every read below is bounded by it.
    ChunkReader reader(reply_read_size);
    for (;;) {
        if (buffer.size() >= receipt_header_size) {
            const std::size_t text_len = get_u16_le(std::span(buffer).subspan(1));
            const std::size_t total = receipt_header_size + text_len;
            if (buffer.size() >= total) {
                Receipt reply{buffer[0] != 0, lossy_utf8(std::span(buffer).subspan(receipt_header_size, text_len))};
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
                co_return reply;
            }
        }
        const bool more = co_await reader.append_read(stream, buffer);
        if (!more) co_return std::nullopt;
    }
}

asio::awaitable<TimedReply> read_reply_within(ByteStream& stream, Bytes& buffer,
                                              std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto reading = read_reply(stream, buffer);
    auto timing = timer.async_wait(asio::use_awaitable);
    auto racing = race_on_strand(std::move(reading) || std::move(timing));
    auto first = co_await std::move(racing);
    if (first.index() != 0) co_return TimedReply{ReplyWait::TimedOut, {}};
    auto receipt = std::get<0>(std::move(first));
    if (!receipt) co_return TimedReply{ReplyWait::Ended, {}};
    co_return TimedReply{ReplyWait::Got, std::move(*receipt)};
}

asio::awaitable<bool> read_stream_block(ByteStream& stream, Bytes& buffer, std::size_t need) {
    // The awaited value goes through a variable: GCC 12 miscompiles
    // `if (!co_await ...) co_return ...;`.
    if (buffer.size() >= need) co_return true;
    ChunkReader reader(block_read_size);
    for (;;) {
        if (buffer.size() >= need) co_return true;
        const bool more = co_await reader.append_read(stream, buffer);
        if (!more) co_return false;
    }
}

std::string declined_reason(std::string_view wire_text) {
    if (wire_text == declined_by_user) return "对方选了不接收";
    if (wire_text == declined_by_timeout) return "对方没有在提示消失前回应";
    if (wire_text.empty()) return "对方拒绝了";
    return printable_text(wire_text);
}

}  // namespace qv::proto
