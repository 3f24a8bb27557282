#pragma once
// The streams the viewer opens during a session: each begins with a 4-byte
// tag that picks its channel. Channels plug in as entries of a table handed
// in by the session; a tag without an entry is refused by finishing the
// host's half of the stream.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "qv/kernel/bindings.hpp"
#include "qv/net/quic_connection.hpp"

namespace qv::host {

// The four tag bytes read as one little-endian number.
constexpr std::uint32_t stream_tag(std::string_view tag) {
    return std::uint32_t(std::uint8_t(tag[0])) | std::uint32_t(std::uint8_t(tag[1])) << 8 |
           std::uint32_t(std::uint8_t(tag[2])) << 16 | std::uint32_t(std::uint8_t(tag[3])) << 24;
}

inline constexpr std::uint32_t tag_input = stream_tag("QVI1");
inline constexpr std::uint32_t tag_clipboard_text = stream_tag("QVCB");
inline constexpr std::uint32_t tag_file = stream_tag("QVFL");
inline constexpr std::uint32_t tag_clip_files = stream_tag("QVCP");

// What a channel gets: both halves of the stream (one QUIC stream) and the
// session's shared values.
struct ChannelStream {
    net::QuicStream stream;
    net::Connection connection;
    kernel::KernelHandle kernel;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
};

using ChannelHandler = std::function<asio::awaitable<void>(ChannelStream)>;

struct StreamRoute {
    std::uint32_t tag = 0;
    ChannelHandler handler;
};

// One stream from its tag to its end.
asio::awaitable<void> handle_stream(ChannelStream channel, std::span<const StreamRoute> routes);

// Accepts the viewer's bidirectional streams for the whole session, each
// handled in a task of its own. The task ends once every handler has: when
// accepting fails they end on their own; when this task is aborted, they are
// aborted with it.
asio::awaitable<void> accept_streams_task(net::Connection connection, kernel::KernelHandle kernel,
                                          std::uint32_t screen_width, std::uint32_t screen_height,
                                          std::span<const StreamRoute> routes);

}  // namespace qv::host
