// What a stranger sends first to the signalling server's port: the sort of
// its first bytes never changes its mind as more bytes come, and its first
// line (after TLS) is either turned away with a short, printable reason or
// is a hello the server can file: this protocol version and a normalised code.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "peer_stream.hpp"
#include "pairing/hello_check.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/wire.hpp"
#include "server/first_bytes.hpp"

namespace {

using qv::signal_server::FirstBytes;

void check_sort(std::span<const std::uint8_t> bytes) {
    FirstBytes decided = FirstBytes::need_more;
    for (std::size_t n = 0; n <= std::min<std::size_t>(bytes.size(), 16); ++n) {
        const FirstBytes sorted = qv::signal_server::sort_first_bytes(bytes.first(n));
        if (decided != FirstBytes::need_more) qv::fuzz::check(sorted == decided, "more bytes change no decision");
        decided = sorted;
    }
}

asio::awaitable<void> read_first_message(qv::ByteStream& stream) {
    qv::signal::SignalReader reader(stream);
    auto first = co_await reader.read_signal();
    if (!first || !*first) co_return;
    const auto refusal = qv::signal_server::first_message_refusal(**first);
    if (refusal) {
        qv::fuzz::check(qv::is_valid_utf8(*refusal), "a reason is text");
        qv::fuzz::check(refusal->size() <= 512, "a reason is short, whatever the client sent");
        co_return;
    }
    const auto& hello = std::get<qv::signal::Hello>(**first);
    qv::fuzz::check(hello.v == qv::signal::signal_protocol_version, "only this version is filed");
    qv::fuzz::check(hello.code.size() == qv::proto::code_length, "a filed code is normalised");
    const auto normalised = qv::proto::normalize_code(hello.code);
    qv::fuzz::check(normalised.has_value() && *normalised == hello.code, "a filed code is its own normal form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_sort(bytes);
    auto stream = qv::fuzz::peer_stream(bytes);
    qv::testing::run_task(read_first_message(stream.ours()));
    return 0;
}
