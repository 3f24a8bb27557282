/*
 * Takes files off a stream, stores them in the receive folder and tells the sender how it went.
 * The channel functions own the stream and call the receive functions, which walk through offer,
 * folder, reserved file, data, end check and final rename. An error climbs back as a text, and
 * that one text serves the console, the log, the toast and the receipt. In a batch, one buffer is
 * handed from file to file and holds bytes read too far, so the files have to be taken strictly in
 * stream order.
 */
#include "transfer/file_receiver.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/session/received_file.hpp"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;

// Reads at most `max` bytes onto the end of `buffer`: the count, 0 at the
// end of the stream, nothing when the read failed.
asio::awaitable<std::optional<std::size_t>> append_read(ByteStream& stream, Bytes& buffer, std::size_t max) {
    // The buffer is grown by the full `max` so the read can land in place, then cut back to what
    // really came. With 10 bytes held, a `max` of 4096 and 100 bytes read, it goes 10, 4106, 110;
    // after a failed read it is back at 10.
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + max);
    auto reading = stream.read_some(std::span(buffer).subspan(old_size));
    auto got = co_await std::move(reading);
    const std::size_t n = got ? *got : 0;
    buffer.resize(old_size + n);
    if (!got) co_return std::nullopt;
    co_return n;
}

// One receipt, then the end of the host's half; failures to write are the
// sender's problem and change nothing here. The text is taken by value: a
// coroutine's parameters must outlive the caller's temporaries.
asio::awaitable<void> answer(ByteStream& stream, bool saved, std::string text) {
    const Bytes receipt = proto::encode_receipt(saved ? proto::receipt_ok : proto::receipt_failed, text);
    auto writing = stream.write_all(receipt);
    (void)co_await std::move(writing);
    auto finishing = stream.finish();
    (void)co_await std::move(finishing);
}

// The single-file writer: the same bound as the batch writer, with the
// single-file stream's own text for a failed write.
asio::awaitable<Result<void, std::string>> write_declared_chunk(session::OutputFile& file, std::uint64_t& written,
                                                                std::uint64_t offered,
                                                                std::span<const std::uint8_t> block) {
    // `written` never passes `offered`, so the subtraction cannot wrap. With 100 offered and 90
    // written, a block of 10 is accepted and one of 11 is refused before any of it reaches the
    // file.
    if (block.size() > offered - written) co_return std::unexpected(std::string("数据超过声明的文件大小"));
    auto writing = file.write_all(block);
    auto wrote = co_await std::move(writing);
    if (!wrote) co_return std::unexpected(fmt::format("写入磁盘失败：{}", os_error_text(wrote.error())));
    // Counted only after the write succeeded, so the figure in a later error text covers written
    // bytes alone.
    written += block.size();
    co_return Result<void, std::string>{};
}

// After the last declared byte the sender must have finished: a stream that
// goes on, or breaks off, was not the stream it announced.
asio::awaitable<std::optional<std::string>> expect_end(ByteStream& stream, std::string cut_text) {
    // One byte is enough to tell the cases apart: a read of 0 is the proper end, a read of 1 means
    // the data runs on. Call this only once every declared byte has been taken, or file data would
    // be mistaken for excess.
    std::array<std::uint8_t, 1> probe{};
    auto reading = stream.read_some(probe);
    auto got = co_await std::move(reading);
    if (!got) co_return cut_text;
    if (*got > 0) co_return std::string("数据超过声明的文件大小");
    co_return std::nullopt;
}

// Asks the desk for the folder and creates it if need be; this has to succeed before a name can be
// reserved in it.
Result<fs::path, std::string> prepare_folder(const FileDesk& desk) {
    const fs::path folder = desk.receive_folder();
    if (auto made = create_folders(folder); !made) {
        return std::unexpected(fmt::format("创建保存目录失败：{}", os_error_text(made.error().code)));
    }
    return folder;
}

// Claims a target in the folder and turns the error code into the text the receipt will carry. The
// name is not checked here: both callers pass it through sanitize_file_name first, and a new
// caller must do the same, since the name comes from the other side.
Result<session::ReservedFile, std::string> reserve(const fs::path& folder, std::string_view safe_name,
                                                   std::string_view part_suffix,
                                                   std::shared_ptr<session::WritePool> writes) {
    auto reserved = session::unique_target_path(folder, safe_name, part_suffix, std::move(writes));
    if (!reserved) return std::unexpected(fmt::format("创建文件失败：{}", os_error_text(reserved.error().code)));
    return std::move(*reserved);
}

// Flushes, closes and moves the file to its final name; the temporary file
// is gone afterwards either way.
asio::awaitable<Result<fs::path, std::string>> complete(session::ReservedFile& file) {
    // The flush comes before the rename, so that a file never appears under its final name while
    // its data may still fail to reach the disk.
    auto flushing = file.file().flush_to_disk();
    auto flushed = co_await std::move(flushing);
    if (!flushed) {
        file.discard();
        co_return std::unexpected(fmt::format("刷盘失败：{}", os_error_text(flushed.error())));
    }
    auto moved = file.commit();
    if (!moved) co_return std::unexpected(fmt::format("落盘改名失败：{}", os_error_text(moved.error())));
    co_return *moved;
}

// The offer at the front of a "QVFL" stream, with the file bytes that came
// behind it left in `buffer`.
asio::awaitable<Result<proto::FileOffer, std::string>> read_single_offer(ByteStream& stream, Bytes& buffer) {
    for (;;) {
        // A parse that yields neither an offer nor an error means the offer is still incomplete,
        // so the loop reads on and parses the whole buffer again. The first round runs on an empty
        // buffer and simply leads to the first read.
        const proto::FileOfferParse parsed = proto::parse_file_offer(buffer);
        if (const auto* offer = std::get_if<proto::FileOffer>(&parsed)) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offer->consumed));
            co_return *offer;
        }
        if (const auto* error = std::get_if<proto::FileOfferError>(&parsed)) {
            co_return std::unexpected(fmt::format("文件提议非法：{}", proto::display(*error)));
        }
        // Bounds what a sender can make the host hold without ever completing an offer. Too many
        // bytes, an early end and a failed read all leave the loop and share the text below.
        if (buffer.size() > proto::max_file_offer_size) break;
        auto reading = append_read(stream, buffer, offer_read_size);
        const auto got = co_await std::move(reading);
        if (!got || *got == 0) break;
    }
    co_return std::unexpected(std::string("没收到有效的文件提议"));
}

// Receives the offered bytes of a "QVFL" file into `file`, then the end of
// the stream. `buffer` holds what came with the offer.
asio::awaitable<Result<void, std::string>> receive_single_data(ByteStream& stream, session::ReservedFile& file,
                                                               const proto::FileOffer& offer, Bytes& buffer,
                                                               const HostOutput& output) {
    std::uint64_t written = 0;
    // A lambda rather than a fixed string, because `written` is captured by reference and the text
    // must show the count at the moment of the break.
    const auto cut = [&] { return fmt::format("连接中断，文件不完整（{} / {} 字节）", written, offer.size); };
    // Bytes that arrived in the same reads as the offer belong to the file and go in first. A
    // single-file stream has nothing after its file, so 12 bytes here for an offer of 10 are
    // refused at once instead of being kept for later.
    auto writing_first = write_declared_chunk(file.file(), written, offer.size, buffer);
    auto first = co_await std::move(writing_first);
    if (!first) co_return std::unexpected(first.error());
    Clock::time_point last_progress = Clock::now();
    std::vector<std::uint8_t> chunk(file_read_size);
    // Skipped when the first write already completed the file, and also for a size of 0, which
    // keeps the percentage below from dividing by zero. An end of stream inside the loop counts as
    // a break, because declared bytes are still owed.
    while (written < offer.size) {
        auto reading = stream.read_some(chunk);
        auto got = co_await std::move(reading);
        if (!got || *got == 0) co_return std::unexpected(cut());
        auto writing = write_declared_chunk(file.file(), written, offer.size, std::span(chunk).first(*got));
        auto wrote = co_await std::move(writing);
        if (!wrote) co_return std::unexpected(wrote.error());
        // At most about one progress line a second, and only when a block arrives; 50 of 200 bytes
        // prints as 25.0%.
        if (Clock::now() - last_progress >= std::chrono::seconds(1)) {
            output.print(fmt::format("接收中：{} / {}（{:.1f}%）", written, offer.size,
                                     static_cast<double>(written) * 100.0 / static_cast<double>(offer.size)));
            last_progress = Clock::now();
        }
    }
    auto ending = expect_end(stream, cut());
    auto extra = co_await std::move(ending);
    if (extra) co_return std::unexpected(*extra);
    co_return Result<void, std::string>{};
}

// One file of a batch: its offer from the front of `buffer` (read on as
// needed), its bytes, and for the last file the end of the stream. Bytes
// read beyond this file stay in `buffer` for the next offer.
asio::awaitable<Result<fs::path, std::string>> receive_batch_file(ByteStream& stream, Bytes& buffer,
                                                                  const fs::path& folder,
                                                                  const std::shared_ptr<session::WritePool>& writes,
                                                                  std::uint64_t& total, bool last) {
    proto::FileOffer offer;
    for (;;) {
        const proto::FileOfferParse parsed = proto::parse_file_offer(buffer);
        if (const auto* complete_offer = std::get_if<proto::FileOffer>(&parsed)) {
            offer = *complete_offer;
            break;
        }
        if (const auto* error = std::get_if<proto::FileOfferError>(&parsed)) {
            co_return std::unexpected(fmt::format("文件提议非法：{}", proto::display(*error)));
        }
        if (buffer.size() > proto::max_file_offer_size) co_return std::unexpected(std::string("文件提议过长"));
        // Asking for one byte more than is held forces fresh data before the next parse; otherwise
        // the loop would parse the same bytes again and again.
        auto reading = proto::read_stream_block(stream, buffer, buffer.size() + 1);
        const bool more = co_await std::move(reading);
        if (!more) co_return std::unexpected(std::string("连接中断（没收到完整的文件提议）"));
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offer.consumed));
    // The sum uses the offered size and is checked before a file is reserved, so the file that
    // would push the batch over its limit never touches the disk.
    auto grown = add_to_batch_total(total, offer.size);
    if (!grown) co_return std::unexpected(grown.error());
    total = *grown;

    auto reserved = reserve(folder, session::sanitize_file_name(offer.name), session::batch_part_suffix(), writes);
    if (!reserved) co_return std::unexpected(reserved.error());
    session::ReservedFile& file = *reserved;

    std::uint64_t written = 0;
    // The buffer may hold less than this file or run on into the next offer. With 500 bytes held
    // and a file of 200, 200 are written and 300 stay for the next call; with a file of 800, all
    // 500 are written and the loop reads the rest.
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offer.size));
    auto writing_first = session::write_chunk(file.file(), written, std::span(buffer).first(first), offer.size);
    auto wrote_first = co_await std::move(writing_first);
    if (!wrote_first) co_return std::unexpected(wrote_first.error());
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(first));
    std::vector<std::uint8_t> chunk(file_read_size);
    const auto cut = [&] { return fmt::format("连接中断（{} / {} 字节）", written, offer.size); };
    while (written < offer.size) {
        auto reading = stream.read_some(chunk);
        auto got = co_await std::move(reading);
        if (!got || *got == 0) co_return std::unexpected(cut());
        // The last read of a file can reach into the next offer. With 100 bytes still owed and 300
        // read, 100 are written and 200 move to `buffer`. The loop is entered only after the
        // buffer was used up, so those bytes stand at its front, in stream order.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(*got, offer.size - written));
        auto writing = session::write_chunk(file.file(), written, std::span(chunk).first(wanted), offer.size);
        auto wrote = co_await std::move(writing);
        if (!wrote) co_return std::unexpected(wrote.error());
        buffer.insert(buffer.end(), chunk.begin() + static_cast<std::ptrdiff_t>(wanted),
                      chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    if (last) {
        // The last file is only kept when nothing follows it: a batch that
        // runs on was cut wrongly somewhere, a broken one was abandoned.
        if (!buffer.empty()) co_return std::unexpected(std::string("数据超过声明的文件大小"));
        auto ending = expect_end(stream, cut());
        auto extra = co_await std::move(ending);
        if (extra) co_return std::unexpected(*extra);
    }
    auto completing = complete(file);
    co_return co_await std::move(completing);
}

// The paths saved so far, in batch order, and the text of the step that stopped the batch. Both
// can be filled at once: when file 3 fails, files 1 and 2 are still listed and stay on disk.
struct BatchOutcome {
    std::vector<std::string> saved;
    std::optional<std::string> failure;
};

// Reads the count, then that many files, stopping at the first failure, since after a broken file
// the start of the next offer is no longer known. Clipboard and toasts are left to the caller.
asio::awaitable<BatchOutcome> receive_batch_body(ByteStream& stream, const FileDesk& desk, const HostOutput& output) {
    BatchOutcome outcome;
    Bytes buffer;
    auto reading_header = proto::read_stream_block(stream, buffer, 4);
    const bool header = co_await std::move(reading_header);
    // Without a header there is no batch to give a receipt for, so the host only ends its own half
    // of the stream.
    if (!header) {
        auto finishing = stream.finish();
        (void)co_await std::move(finishing);
        outcome.failure = "连接中断（没收到批次头）";
        co_return outcome;
    }
    // The count is little-endian: the bytes 03 00 00 00 mean three files. Just these four bytes
    // are removed, because anything behind them already belongs to the first offer.
    const std::uint32_t count = get_u32_le(buffer);
    buffer.erase(buffer.begin(), buffer.begin() + 4);
    if (count < 1 || count > session::max_batch_files) {
        outcome.failure = fmt::format("文件数量非法（{}，上限 {}）", count, session::max_batch_files);
        auto answering = answer(stream, false, *outcome.failure);
        co_await std::move(answering);
        co_return outcome;
    }
    auto folder = prepare_folder(desk);
    if (!folder) {
        outcome.failure = folder.error();
        auto answering = answer(stream, false, *outcome.failure);
        co_await std::move(answering);
        co_return outcome;
    }
    // Fetched once the count and the folder are known to be good, then shared by all files of this
    // batch.
    const std::shared_ptr<session::WritePool> writes = desk.writes();
    std::uint64_t total = 0;
    for (std::uint32_t i = 1; i <= count; ++i) {
        // The last flag makes the final file also check for the end of the stream; for earlier
        // files, further bytes are expected.
        auto receiving = receive_batch_file(stream, buffer, *folder, writes, total, i == count);
        auto saved = co_await std::move(receiving);
        if (!saved) {
            outcome.failure = saved.error();
            break;
        }
        output.print(fmt::format("剪贴板文件 {}/{} 已保存：{}", i, count, printable_text(path_text(*saved))));
        outcome.saved.push_back(path_text(*saved));
    }
    // The receipt goes out before the caller touches the clipboard, so it tells the sender that
    // the files were saved and says nothing about whether they can be pasted.
    auto answering = answer(stream, !outcome.failure, outcome.failure.value_or(std::string()));
    co_await std::move(answering);
    co_return outcome;
}

// A "QVFL" stream from its offer to its saved file; `shown_name` gets the
// safe name as soon as the offer is read.
asio::awaitable<Result<fs::path, std::string>> receive_single_file(ByteStream& stream, const FileDesk& desk,
                                                                   const HostOutput& output, std::string& shown_name) {
    Bytes buffer;
    auto reading_offer = read_single_offer(stream, buffer);
    auto offer = co_await std::move(reading_offer);
    if (!offer) co_return std::unexpected(offer.error());
    // Stored before the folder and the file are prepared, so a failure in either step can still be
    // shown with the file's name.
    shown_name = session::sanitize_file_name(offer->name);
    auto folder = prepare_folder(desk);
    if (!folder) co_return std::unexpected(folder.error());
    auto reserved = reserve(*folder, shown_name, session::single_part_suffix(), desk.writes());
    if (!reserved) co_return std::unexpected(reserved.error());
    output.print(fmt::format("开始接收文件「{}」（{} 字节）→ {}", printable_text(offer->name), offer->size,
                             printable_text(path_text(reserved->final_path()))));

    auto receiving = receive_single_data(stream, *reserved, *offer, buffer, output);
    auto received = co_await std::move(receiving);
    if (!received) {
        // Broken or overlong data must not stay behind, so the reserved file is dropped before the
        // error goes up to be reported.
        reserved->discard();
        co_return std::unexpected(received.error());
    }
    auto completing = complete(*reserved);
    auto saved = co_await std::move(completing);
    if (!saved) reserved->discard();
    co_return saved;
}

}  // namespace

Result<std::uint64_t, std::string> add_to_batch_total(std::uint64_t total, std::uint64_t size) {
    // An unsigned sum that wraps comes out smaller than `total`, which is how overflow is noticed.
    // A total of 10 plus UINT64_MAX would wrap to 9; it becomes UINT64_MAX instead and fails the
    // limit check, where 9 would have passed.
    const std::uint64_t grown = total + size < total ? UINT64_MAX : total + size;
    if (grown > session::max_batch_bytes) {
        return std::unexpected(fmt::format("一批文件总大小超过 {} GiB", session::max_batch_bytes >> 30));
    }
    return grown;
}

// Runs one single-file stream and reports its result three ways: console, toast and receipt. The
// receipt is sent last, after the file has its final name, so a positive one never runs ahead of
// the save.
asio::awaitable<bool> receive_file_stream(ByteStream& stream, FileDesk desk, HostOutput output) {
    // The name shown for a failure: the safe name once an offer was read.
    std::string shown_name;
    auto receiving = receive_single_file(stream, desk, output, shown_name);
    const Result<fs::path, std::string> saved = co_await std::move(receiving);
    if (!saved) {
        // Said once here as well as in the receipt: the host's user learns
        // of a file that did not arrive, whatever step failed.
        const std::string line = fmt::format("接收文件失败：{}", saved.error());
        output.eprint(line);
        log::warn(log_targets::channels, "{}", line);
        desk.notify("接收文件失败", shown_name.empty()
                                        ? saved.error()
                                        : fmt::format("{}\n{}", printable_text(shown_name), saved.error()));
        auto answering = answer(stream, false, saved.error());
        co_await std::move(answering);
        co_return false;
    }
    output.print(fmt::format("文件已保存：{}", printable_text(path_text(*saved))));
    desk.notify("收到文件", fmt::format("{}\n已保存到 Downloads\\Quillvane", printable_text(shown_name)));
    auto answering = answer(stream, true, "");
    co_await std::move(answering);
    co_return true;
}

// The body has already sent the receipt when it returns, so only the local user is told anything
// from here on.
asio::awaitable<bool> receive_clip_batch(ByteStream& stream, FileDesk desk, HostOutput output) {
    desk.notify("正在接收文件", "对端复制的文件正在传输，完成后会自动放进剪贴板并提示");
    auto receiving = receive_batch_body(stream, desk, output);
    const BatchOutcome outcome = co_await std::move(receiving);
    if (outcome.failure) {
        const std::string line = fmt::format("剪贴板文件接收失败：{}", *outcome.failure);
        output.eprint(line);
        log::warn(log_targets::channels, "{}", line);
        desk.notify("接收文件失败", *outcome.failure);
        co_return false;
    }
    // Only a complete batch reaches the clipboard. If the clipboard refuses the list, the result
    // is still true, because the files are on disk and the sender was told so.
    if (desk.set_clipboard_files(outcome.saved)) {
        output.print(fmt::format("已放入本机剪贴板：{} 个文件（可直接粘贴）", outcome.saved.size()));
        desk.notify("剪贴板已就绪", fmt::format("{} 个文件已落盘，现在可以 Ctrl+V", outcome.saved.size()));
    } else {
        output.print("文件已保存，但写入剪贴板失败");
        desk.notify("文件已保存，但剪贴板被占用", "未写入剪贴板；可从「下载\\Quillvane」手动取用");
    }
    co_return true;
}

// The channel is taken by value so that the stream lives in this coroutine's frame for as long as
// the functions below hold a reference to it. The stop follows the receipt, so the sender's answer
// is written before reading is given up.
asio::awaitable<void> receive_file_channel(ChannelStream channel, FileDesk desk, HostOutput output) {
    auto receiving = receive_file_stream(channel.stream, desk, output);
    const bool saved = co_await std::move(receiving);
    if (!saved) channel.stream.stop(0);
}

asio::awaitable<void> receive_clip_batch_channel(ChannelStream channel, FileDesk desk, HostOutput output) {
    auto receiving = receive_clip_batch(channel.stream, desk, output);
    const bool saved = co_await std::move(receiving);
    if (!saved) channel.stream.stop(0);
}

}  // namespace qv::host
