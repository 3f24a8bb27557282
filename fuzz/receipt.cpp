// Receipts read from a stream cut into reads of every size, one after the
// other as a file sender reads them: each receipt read, written again, reads
// as the same receipt.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "check.hpp"
#include "peer_stream.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/receipt.hpp"

namespace {

asio::awaitable<void> read_all_receipts(qv::ByteStream& stream) {
    qv::Bytes buffer;
    for (;;) {
        auto receipt = co_await qv::proto::read_reply(stream, buffer);
        if (!receipt) co_return;
        qv::fuzz::check(qv::is_valid_utf8(receipt->text), "a receipt's text is UTF-8");
        // Replacement characters can make a text longer than the record allows.
        if (receipt->text.size() > qv::proto::max_receipt_text) continue;
        auto echo = qv::memory_pipe();
        (void)co_await echo.first->write_all(
            qv::proto::encode_receipt(receipt->ok ? qv::proto::receipt_ok : qv::proto::receipt_failed, receipt->text));
        (void)co_await echo.first->finish();
        qv::Bytes echo_buffer;
        auto back = co_await qv::proto::read_reply(*echo.second, echo_buffer);
        qv::fuzz::check(back == receipt && echo_buffer.empty(), "a written receipt reads as itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = qv::fuzz::peer_stream(std::span(data, size));
    qv::testing::run_task(read_all_receipts(stream.ours()));
    return 0;
}
