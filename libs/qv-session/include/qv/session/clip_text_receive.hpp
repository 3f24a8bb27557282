#pragma once
// The receiving half of the clipboard-text stream, the same on both sides:
// frames of text from the peer go on this machine's clipboard, each write
// told to the echo filter so that it does not go back.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "qv/core/byte_stream.hpp"
#include "qv/proto/clip_echo.hpp"

namespace qv::session {

inline constexpr std::size_t clip_text_read_size = 65'536;

struct ClipTextReceiver {
    // Writes one text to the clipboard; true when written. It may block: it
    // runs on the blocking executor.
    std::function<bool(const std::string& text)> set_text;
    // Whether texts are applied now; one that arrives otherwise is dropped.
    std::function<bool()> applying = [] { return true; };
    // Where each applied text is logged (with its length), and as what.
    std::string_view log_target;
    std::string_view applied_event;
    // Prints the line about a bad frame, after which the receiving ends.
    std::function<void(std::string line)> print;
};

// Reads frames from `stream` until it ends, fails or carries a bad frame (a
// wrong tag, text that is not UTF-8, or a length above the limit).
asio::awaitable<void> receive_clip_texts(ByteStream& stream, proto::ClipEcho& echo, asio::any_io_executor blocking,
                                         const ClipTextReceiver& receiver);

}  // namespace qv::session
