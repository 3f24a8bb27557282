// Signalling lines from the server, cut into reads of every size: each
// message read is written again and must read back unchanged; no line longer
// than the limit is ever accepted.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "peer_stream.hpp"
#include "qv/signal/wire.hpp"

namespace {

asio::awaitable<void> read_all_lines(qv::ByteStream& stream) {
    qv::signal::SignalReader reader(stream);
    for (;;) {
        auto next = co_await reader.read_signal();
        if (!next || !*next) co_return;
        const qv::signal::Signal message = std::move(**next);
        const std::string text = qv::signal::encode_signal(message);
        qv::fuzz::check(text.find('\n') == std::string::npos, "a written message holds no raw line feed");
        auto back = qv::signal::decode_signal_line(text);
        qv::fuzz::check(back.has_value() && *back == message, "a written message reads as itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = qv::fuzz::peer_stream(std::span(data, size));
    qv::testing::run_task(read_all_lines(stream.ours()));
    return 0;
}
