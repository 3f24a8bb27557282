#pragma once
// The receipt that answers a file, a batch or a question: u8 status (non-zero
// is success), u16 little-endian text length, UTF-8 text. And the two reads
// that callers of file streams build on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "qv/core/byte_stream.hpp"
#include "qv/core/bytes.hpp"

namespace qv::proto {

inline constexpr std::size_t receipt_header_size = 3;
inline constexpr std::size_t max_receipt_text = 65535;
inline constexpr std::size_t max_receipt_size = receipt_header_size + max_receipt_text;

inline constexpr std::uint8_t receipt_ok = 1;
inline constexpr std::uint8_t receipt_failed = 0;

// The answers to a clipboard-files question other than yes.
inline constexpr std::string_view declined_by_user = "declined:user";
inline constexpr std::string_view declined_by_timeout = "declined:timeout";

// What a refusal's wire text means, for the user of the side that asked:
// the two words above in their own language; any other text (another
// version's word, a peer's own words) shown as it came, made printable.
std::string declined_reason(std::string_view wire_text);

// The text is cut to 65,535 bytes (possibly inside a UTF-8 sequence).
Bytes encode_receipt(std::uint8_t status, std::span<const std::uint8_t> text);
Bytes encode_receipt(std::uint8_t status, std::string_view text);

// A receipt as read: `ok` is a status other than 0.
struct Receipt {
    bool ok = false;
    // Invalid UTF-8 replaced by U+FFFD.
    std::string text;

    bool operator==(const Receipt&) const = default;
};

// Reads one receipt, in reads of at most 4,096 bytes appended to `buffer`.
// `buffer` belongs to the caller and keeps what arrived after the receipt for
// the next call. Nothing when the stream ends or fails first; the cause is
// not reported, callers set their own time limits.
asio::awaitable<std::optional<Receipt>> read_reply(ByteStream& stream, Bytes& buffer);

// How a receipt wait under a time limit ended.
enum class ReplyWait : std::uint8_t { Got, Ended, TimedOut };
struct TimedReply {
    ReplyWait how = ReplyWait::Ended;
    Receipt receipt;  // when `how` is Got
};

// read_reply under a time limit: the read is cancelled when `limit` passes.
asio::awaitable<TimedReply> read_reply_within(ByteStream& stream, Bytes& buffer,
                                              std::chrono::steady_clock::duration limit);

// Appends reads of at most 65,536 bytes to `buffer` until it holds at least
// `need` bytes (true at once when it already does); false when the stream
// ends or fails first.
asio::awaitable<bool> read_stream_block(ByteStream& stream, Bytes& buffer, std::size_t need);

}  // namespace qv::proto
