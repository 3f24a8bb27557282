// What a stranger sends first to the signalling server's port: the sort of
// its first bytes is exactly the rule (a TLS record, the relay line's start,
// a true beginning of it, or a stranger) and never changes its mind as more
// bytes come; and its first
// line (after TLS) is either turned away with a short, printable reason or
// is a hello the server can file: this protocol version and a normalised code.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "check.hpp"
#include "pairing/hello_check.hpp"
#include "peer_stream.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/wire.hpp"
#include "server/first_bytes.hpp"

namespace {

using qv::signal_server::FirstBytes;

void check_sort(std::span<const std::uint8_t> bytes) {
    FirstBytes decided = FirstBytes::need_more;
    for (std::size_t n = 0; n <= std::min<std::size_t>(bytes.size(), 16); ++n) {
        const auto seen = bytes.first(n);
        const FirstBytes sorted = qv::signal_server::sort_first_bytes(seen);
        if (decided != FirstBytes::need_more) qv::fuzz::check(sorted == decided, "more bytes change no decision");
        const std::string_view text(reinterpret_cast<const char*>(seen.data()), seen.size());
        const auto start = qv::signal_server::relay_line_start;
        qv::fuzz::check((sorted == FirstBytes::tls) == (n > 0 && seen[0] == 0x16), "TLS is what opens a record");
        qv::fuzz::check((sorted == FirstBytes::relay) == text.starts_with(start), "the relay is its whole line start");
        qv::fuzz::check((sorted == FirstBytes::need_more) == (n < start.size() && start.starts_with(text)),
                        "more is awaited only for a true beginning of the relay line");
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
