/*
 * Serves the streams the host opens towards the viewer and stores the files they carry.
 * incoming_streams_task accepts streams and gives each its own coroutine, where
 * handle_incoming_stream reads a four-byte tag and picks a single file, a batch with inline
 * offers, or a batch that is offered first and sent after consent. Bytes read past one item stay
 * in a shared `buffer` and must be used before the stream is read again. Each server returns
 * whether the stream was read to its end; if not, serve_accepted tells the host to stop sending.
 */
#include "files/incoming_streams.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/session/received_file.hpp"
#include "qv/session/write_pool.hpp"

namespace qv::viewer {
namespace {

using Failure = std::string;

// A batch opens with its file count as a little-endian 32-bit number.
constexpr std::size_t batch_count_size = 4;
constexpr std::string_view log_target = "qv_viewer";

// A reception that failed is said once on this side too, not only in the
// receipt the host reads: on the console, in the log and in a toast.
void report_failure(const IncomingSetup& setup, std::string_view line, std::string_view body) {
    setup.out.eprint(line);
    log::warn(log_target, "{}", line);
    setup.desktop.notify("接收文件失败", body);
}

// One read into `chunk`: the bytes read, 0 at the end of the stream, nothing
// when the read failed. The chunk is allocated once and never cleared:
// growing a buffer by the read's size for every read would clear and copy
// that much however few bytes arrive.
asio::awaitable<std::optional<std::size_t>> read_into(ByteStream& stream, std::span<std::uint8_t> chunk) {
    auto reading = stream.read_some(chunk);
    auto got = co_await std::move(reading);
    if (!got) co_return std::nullopt;
    co_return *got;
}

// A file's data block, for all its reads.
std::unique_ptr<std::uint8_t[]> data_block() { return std::make_unique_for_overwrite<std::uint8_t[]>(file_read_size); }

// Writes one receipt and leaves the stream open, so the caller must still call finish. A failed
// write is ignored: by then the outcome on this side is settled and there is nobody else to tell.
asio::awaitable<void> answer(ByteStream& stream, bool ok, std::string_view text) {
    const Bytes receipt = proto::encode_receipt(ok ? proto::receipt_ok : proto::receipt_failed, text);
    auto writing = stream.write_all(receipt);
    (void)co_await std::move(writing);
}

// Ends this side's half of the stream. As with the receipt, an error here changes nothing for the
// file.
asio::awaitable<void> finish(ByteStream& stream) {
    auto finishing = stream.finish();
    (void)co_await std::move(finishing);
}

// After a file's last byte the host must end its side: anything more would
// belong to no file, and a reset means the host gave the file up (it changed
// while being sent). True when the end was read.
asio::awaitable<Result<void, Failure>> expect_end(ByteStream& stream, const Bytes& buffer) {
    // Bytes left over from earlier reads already lie beyond the declared size, so there is no need
    // to touch the stream.
    if (!buffer.empty()) co_return std::unexpected(Failure("数据超过声明的文件大小"));
    std::array<std::uint8_t, 1> probe{};
    auto reading = stream.read_some(probe);
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(Failure("连接中断（没收到流结束）"));
    // The one-byte probe yields 0 at a proper end; a byte read means the host sent more than it
    // declared.
    if (*got != 0) co_return std::unexpected(Failure("数据超过声明的文件大小"));
    co_return Result<void, Failure>{};
}

Result<void, Failure> make_folder(const fs::path& folder) {
    auto made = create_folders(folder);
    if (!made) return std::unexpected(fmt::format("创建保存目录失败：{}", os_error_text(made.error().code)));
    return {};
}

void report_batch_failure(const IncomingSetup& setup, const Failure& failure) {
    report_failure(setup, fmt::format("剪贴板文件接收失败：{}", failure), failure);
}

// ---- "QVFL" ----

asio::awaitable<Result<proto::FileOffer, Failure>> read_single_offer(ByteStream& stream, Bytes& buffer) {
    std::array<std::uint8_t, offer_read_size> chunk;
    for (;;) {
        const proto::FileOfferParse parsed = proto::parse_file_offer(buffer);
        if (const auto* offer = std::get_if<proto::FileOffer>(&parsed)) co_return *offer;
        if (const auto* error = std::get_if<proto::FileOfferError>(&parsed)) {
            co_return std::unexpected(fmt::format("文件提议非法：{}", proto::display(*error)));
        }
        // Bounds the memory a host can claim with an offer that stays incomplete.
        if (buffer.size() > proto::max_file_offer_size) co_return std::unexpected(Failure("没收到有效的文件提议"));
        auto reading = read_into(stream, chunk);
        const auto got = co_await std::move(reading);
        if (!got || *got == 0) co_return std::unexpected(Failure("没收到有效的文件提议"));
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

// Receives one file: offer, reserved target, data, end of stream, flush, rename. `drained` is set
// as soon as the end has been read, so a later disk error does not make the caller stop a stream
// that is already over.
asio::awaitable<Result<fs::path, Failure>> receive_single(ByteStream& stream, const IncomingSetup& setup,
                                                          bool& drained) {
    Bytes buffer;
    auto reading_offer = read_single_offer(stream, buffer);
    auto offer = co_await std::move(reading_offer);
    if (!offer) co_return std::unexpected(offer.error());
    // A read can run past the offer. With 300 bytes in the buffer and 40 consumed, the remaining
    // 260 are the start of the file.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offer->consumed));

    // The name is chosen by the host, so it is sanitized before it becomes part of a local path.
    const std::string safe = session::sanitize_file_name(offer->name);
    if (auto made = make_folder(setup.folder); !made) co_return std::unexpected(made.error());
    // Reserved exclusively: a second stream with the same name gets its own
    // name; released on any failure below, the ".part" goes with it.
    auto reserved =
        session::unique_target_path(setup.folder, safe, session::single_part_suffix(), session::process_write_pool());
    if (!reserved) co_return std::unexpected(fmt::format("创建文件失败：{}", os_error_text(reserved.error().code)));

    std::uint64_t written = 0;
    auto writing_first = session::write_chunk(reserved->file(), written, buffer, offer->size);
    auto wrote_first = co_await std::move(writing_first);
    if (!wrote_first) co_return std::unexpected(wrote_first.error());
    // expect_end takes a non-empty buffer for surplus data, so the bytes just written must go.
    buffer.clear();
    const auto block = data_block();
    // Skipped for an empty file and for one that arrived whole along with its offer. `written` is
    // moved on by write_chunk.
    while (written < offer->size) {
        auto reading = read_into(stream, std::span(block.get(), file_read_size));
        const auto got = co_await std::move(reading);
        if (!got || *got == 0) {
            co_return std::unexpected(fmt::format("连接中断，文件不完整（{} / {} 字节）", written, offer->size));
        }
        auto writing = session::write_chunk(reserved->file(), written, std::span(block.get(), *got), offer->size);
        auto wrote = co_await std::move(writing);
        if (!wrote) co_return std::unexpected(wrote.error());
    }
    // Checked before the commit, so a file the host gave up does not get its final name even if
    // all its bytes arrived.
    auto ending = expect_end(stream, buffer);
    auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(ended.error());
    drained = true;

    // Data goes to disk before the rename, so the final name does not appear ahead of the
    // contents.
    auto flushing = reserved->file().flush_to_disk();
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return std::unexpected(fmt::format("刷盘失败：{}", os_error_text(flushed.error())));
    auto committed = reserved->commit();
    if (!committed) co_return std::unexpected(fmt::format("改名失败：{}", os_error_text(committed.error())));
    co_return *committed;
}

// The user is told and the receipt written in both outcomes, then the stream is finished. The host
// gets the same failure text the user sees.
asio::awaitable<bool> serve_single(ByteStream& stream, const IncomingSetup& setup) {
    bool drained = false;
    auto receiving = receive_single(stream, setup, drained);
    auto saved = co_await std::move(receiving);
    if (saved) {
        const std::string shown = path_text(*saved);
        setup.out.print(fmt::format("收到文件：{}", printable_text(shown)));
        setup.desktop.notify("已收到文件", printable_text(shown));
        auto answering = answer(stream, true, "");
        co_await std::move(answering);
    } else {
        report_failure(setup, fmt::format("接收文件失败：{}", saved.error()), saved.error());
        auto answering = answer(stream, false, saved.error());
        co_await std::move(answering);
    }
    auto finishing = finish(stream);
    co_await std::move(finishing);
    co_return drained;
}

// ---- batches ----

asio::awaitable<Result<std::uint32_t, Failure>> read_count(ByteStream& stream, Bytes& buffer) {
    auto reading = proto::read_stream_block(stream, buffer, batch_count_size);
    const bool complete = co_await std::move(reading);
    if (!complete) co_return std::unexpected(Failure("连接中断（没收到批次头）"));
    const std::uint32_t count = get_u32_le(buffer);
    buffer.erase(buffer.begin(), buffer.begin() + batch_count_size);
    co_return count;
}

// Rejects an empty batch too; store_batch relies on a count of at least 1 to reach a last file and
// the end check.
Result<void, Failure> check_count(std::uint32_t count) {
    if (count < 1 || count > session::max_batch_files) {
        return std::unexpected(fmt::format("文件数量非法（{}，上限 {}）", count, session::max_batch_files));
    }
    return {};
}

// Unlike read_single_offer, this removes the offer from the buffer, since another offer or file
// data comes next. Parsing comes before reading, so an offer that is already complete is not held
// up waiting for more bytes.
asio::awaitable<Result<proto::FileOffer, Failure>> read_batch_offer(ByteStream& stream, Bytes& buffer) {
    for (;;) {
        const proto::FileOfferParse parsed = proto::parse_file_offer(buffer);
        if (const auto* offer = std::get_if<proto::FileOffer>(&parsed)) {
            proto::FileOffer taken = *offer;
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken.consumed));
            co_return taken;
        }
        if (const auto* error = std::get_if<proto::FileOfferError>(&parsed)) {
            co_return std::unexpected(fmt::format("文件提议非法：{}", proto::display(*error)));
        }
        if (buffer.size() > proto::max_file_offer_size) co_return std::unexpected(Failure("文件提议过长"));
        // Asks for just one byte more than is there, because the offer's full length is not known
        // until it parses.
        auto reading = proto::read_stream_block(stream, buffer, buffer.size() + 1);
        const bool more = co_await std::move(reading);
        if (!more) co_return std::unexpected(Failure("连接中断（没收到完整的文件提议）"));
    }
}

Result<void, Failure> add_to_total(std::uint64_t& total, std::uint64_t size) {
    // A sum that wraps is pinned to the maximum and so fails the limit below. With total 10 and a
    // size of UINT64_MAX the sum wraps to 9, which is less than 10. Without this, huge declared
    // sizes could slip under the limit.
    total = total + size < total ? UINT64_MAX : total + size;
    if (total > session::max_batch_bytes) {
        return std::unexpected(fmt::format("一批文件总大小超过 {} GiB", session::max_batch_bytes >> 30));
    }
    return {};
}

// Stores the files of `offers` whose data follow one another on the stream.
// With `offers_inline` each file's offer comes first ("QVCP").
asio::awaitable<Result<std::vector<fs::path>, Failure>> store_batch(ByteStream& stream, Bytes& buffer,
                                                                    const IncomingSetup& setup, std::uint32_t count,
                                                                    std::vector<proto::FileOffer> offers,
                                                                    bool& drained) {
    // Files are committed one by one. If the third of five fails, the first two remain in the
    // folder, yet the batch as a whole is reported as failed.
    std::vector<fs::path> saved;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        proto::FileOffer offer;
        // An empty list means inline offers. When a list is given it must hold `count` entries, as
        // it is indexed by `i`.
        if (offers.empty()) {
            auto reading = read_batch_offer(stream, buffer);
            auto read = co_await std::move(reading);
            if (!read) co_return std::unexpected(read.error());
            offer = std::move(*read);
            // The running total is checked before this file's data is stored. Offers handed in as
            // a list had their total checked in read_question.
            if (auto added = add_to_total(total, offer.size); !added) co_return std::unexpected(added.error());
        } else {
            offer = offers[i];
        }
        const bool last = i + 1 == count;
        auto saving = save_incoming_file(stream, buffer, setup.folder, offer, i, count, last, setup.out);
        auto file = co_await std::move(saving);
        if (!file) co_return std::unexpected(file.error());
        saved.push_back(std::move(*file));
        // save_incoming_file reads the end of the stream for the last file, so its success means
        // nothing is left to read.
        if (last) drained = true;
    }
    co_return saved;
}

// The end of a batch: the receipt, then the user is told.
asio::awaitable<void> conclude_batch(ByteStream& stream, const IncomingSetup& setup,
                                     const Result<std::vector<fs::path>, Failure>& stored) {
    if (stored) {
        auto answering = answer(stream, true, "");
        co_await std::move(answering);
        auto finishing = finish(stream);
        co_await std::move(finishing);
        // Comes after the receipt, so the host does not wait for the clipboard or the toast.
        announce_received_files(*stored, setup);
        co_return;
    }
    auto answering = answer(stream, false, stored.error());
    co_await std::move(answering);
    auto finishing = finish(stream);
    co_await std::move(finishing);
    report_batch_failure(setup, stored.error());
}

// Serves a batch sent without a prior question. False makes the caller stop the stream, which is
// needed wherever data may still be on its way.
asio::awaitable<bool> serve_batch(ByteStream& stream, const IncomingSetup& setup) {
    if (setup.ask_before_clip_files && setup.ask_before_clip_files()) {
        // The user wants to be asked first; a batch pushed past that choice is
        // refused unread.
        auto answering = answer(stream, false, proto::declined_by_user);
        co_await std::move(answering);
        auto finishing = finish(stream);
        co_await std::move(finishing);
        setup.out.print("对端未经询问发来的剪贴板文件已拒收（本机设为接收前先询问）");
        co_return false;
    }
    Bytes buffer;
    auto counting = read_count(stream, buffer);
    const auto count = co_await std::move(counting);
    if (!count) {
        auto finishing = finish(stream);
        co_await std::move(finishing);
        report_batch_failure(setup, count.error());
        // The stream ended or broke inside the header, so there is nothing left to stop, and no
        // receipt is sent.
        co_return true;
    }
    Result<void, Failure> ready = check_count(*count);
    // The folder is created only for a valid count, so a malformed batch leaves no trace on disk.
    if (ready) ready = make_folder(setup.folder);
    if (!ready) {
        auto answering = answer(stream, false, ready.error());
        co_await std::move(answering);
        auto finishing = finish(stream);
        co_await std::move(finishing);
        report_batch_failure(setup, ready.error());
        co_return false;
    }
    bool drained = false;
    // The empty list tells store_batch to read each offer from the stream.
    auto storing = store_batch(stream, buffer, setup, *count, {}, drained);
    const auto stored = co_await std::move(storing);
    auto concluding = conclude_batch(stream, setup, stored);
    co_await std::move(concluding);
    co_return drained;
}

// ---- "QVCQ" ----

asio::awaitable<Result<std::vector<proto::FileOffer>, Failure>> read_question(ByteStream& stream, Bytes& buffer) {
    auto counting = read_count(stream, buffer);
    const auto count = co_await std::move(counting);
    if (!count) co_return std::unexpected(count.error());
    if (auto valid = check_count(*count); !valid) co_return std::unexpected(valid.error());
    std::vector<proto::FileOffer> offers;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto reading = read_batch_offer(stream, buffer);
        auto offer = co_await std::move(reading);
        if (!offer) co_return std::unexpected(offer.error());
        if (auto added = add_to_total(total, offer->size); !added) co_return std::unexpected(added.error());
        offers.push_back(std::move(*offer));
    }
    co_return offers;
}

// Asks first, then receives. An accepted question gets two receipts on the same stream: one as the
// go-ahead, one for the result once the files are stored.
asio::awaitable<bool> serve_question(ByteStream& stream, const IncomingSetup& setup) {
    Bytes buffer;
    auto reading = read_question(stream, buffer);
    auto offers = co_await std::move(reading);
    if (!offers) {
        const std::string text = fmt::format("提议非法：{}", offers.error());
        auto answering = answer(stream, false, text);
        co_await std::move(answering);
        auto finishing = finish(stream);
        co_await std::move(finishing);
        setup.out.print(fmt::format("剪贴板文件提议解析失败：{}", text));
        co_return false;
    }
    const auto count = static_cast<std::uint32_t>(offers->size());
    std::uint64_t total = 0;
    // Cannot overflow: read_question has already held the same sum to max_batch_bytes.
    for (const auto& offer : *offers) total += offer.size;

    auto slot = make_decision_slot();
    // This value stands when no `ask` is set or when it returns false; then nobody is waited for
    // and the batch is taken.
    BannerDecision decision = BannerDecision::Accept;
    if (setup.ask && setup.ask(BannerRequest{DecisionSender(slot), count, total})) {
        auto waiting = wait_for_decision(slot, setup.answer_limit);
        decision = co_await std::move(waiting);
    }
    // Ignore is reported to the host as the user's choice; any other answer that is not Accept is
    // reported as a timeout.
    if (decision != BannerDecision::Accept) {
        const std::string_view reason =
            decision == BannerDecision::Ignore ? proto::declined_by_user : proto::declined_by_timeout;
        auto answering = answer(stream, false, reason);
        co_await std::move(answering);
        auto finishing = finish(stream);
        co_await std::move(finishing);
        setup.out.print(fmt::format("对端复制的 {} 个文件已忽略（{}）", count, reason));
        co_return false;
    }

    // The go-ahead, sent before the folder is made. If that fails, the host learns of it from the
    // second receipt.
    auto accepting = answer(stream, true, "");
    co_await std::move(accepting);
    if (auto made = make_folder(setup.folder); !made) {
        auto answering = answer(stream, false, made.error());
        co_await std::move(answering);
        auto finishing = finish(stream);
        co_await std::move(finishing);
        report_batch_failure(setup, made.error());
        co_return false;
    }
    bool drained = false;
    // The buffer goes along because bytes after the last offer belong to the first file. `count`
    // was taken earlier, as the list is moved away here.
    auto storing = store_batch(stream, buffer, setup, count, std::move(*offers), drained);
    const auto stored = co_await std::move(storing);
    auto concluding = conclude_batch(stream, setup, stored);
    co_await std::move(concluding);
    co_return drained;
}

constexpr std::string_view tag_file = "QVFL";
constexpr std::string_view tag_clip_batch = "QVCP";
constexpr std::string_view tag_clip_question = "QVCQ";

}  // namespace

// Stores one file of a batch and leaves in `buffer` whatever was read past its end. The order is
// data, end check for the last file, flush, rename, so a failure on the way returns before the
// file gets its final name.
asio::awaitable<Result<fs::path, std::string>> save_incoming_file(ByteStream& stream, Bytes& buffer,
                                                                  const fs::path& folder, const proto::FileOffer& offer,
                                                                  std::size_t index, std::size_t count, bool last,
                                                                  const ViewerOutput& out) {
    const std::string safe = session::sanitize_file_name(offer.name);
    auto reserved =
        session::unique_target_path(folder, safe, session::batch_part_suffix(), session::process_write_pool());
    if (!reserved) co_return std::unexpected(fmt::format("创建文件失败：{}", os_error_text(reserved.error().code)));

    std::uint64_t written = 0;
    // The buffer may hold less than this file or reach into the next one. With 25 bytes buffered
    // and a size of 10, 10 are written and 15 stay.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), offer.size));
    auto writing_first = session::write_chunk(reserved->file(), written, std::span(buffer).first(take), offer.size);
    auto wrote_first = co_await std::move(writing_first);
    if (!wrote_first) co_return std::unexpected(wrote_first.error());
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
    // No block is allocated for a file that the buffer already covered, which spares small files
    // the allocation.
    const auto block = written < offer.size ? data_block() : nullptr;
    // Getting here means the first chunk used up the whole buffer, so surplus put back below lands
    // in an empty one and keeps the stream's order.
    while (written < offer.size) {
        auto reading = read_into(stream, std::span(block.get(), file_read_size));
        const auto got = co_await std::move(reading);
        if (!got || *got == 0) co_return std::unexpected(fmt::format("连接中断（{} / {} 字节）", written, offer.size));
        const std::span<const std::uint8_t> arrived(block.get(), *got);
        // Cuts the read at the end of the file. With 90 of 100 bytes written and 64 arrived, 10
        // belong to this file and 54 go back to the buffer.
        const auto needed = static_cast<std::size_t>(std::min<std::uint64_t>(arrived.size(), offer.size - written));
        auto writing = session::write_chunk(reserved->file(), written, arrived.first(needed), offer.size);
        auto wrote = co_await std::move(writing);
        if (!wrote) co_return std::unexpected(wrote.error());
        // What follows the file is the next offer (or the next file's data).
        buffer.insert(buffer.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(needed), arrived.end());
    }
    // Between files more data is expected; only after the last one must the stream end.
    if (last) {
        auto ending = expect_end(stream, buffer);
        auto ended = co_await std::move(ending);
        if (!ended) co_return std::unexpected(ended.error());
    }
    auto flushing = reserved->file().flush_to_disk();
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return std::unexpected(fmt::format("刷盘失败：{}", os_error_text(flushed.error())));
    auto committed = reserved->commit();
    if (!committed) co_return std::unexpected(fmt::format("落盘改名失败：{}", os_error_text(committed.error())));
    // `index` counts from 0, the message from 1: index 0 of 3 reads 1/3.
    out.print(fmt::format("剪贴板文件 {}/{} 已保存：{}", index + 1, count, printable_text(path_text(*committed))));
    co_return *committed;
}

// Tells the user where the files are and, if the picture window is visible, puts them on the
// clipboard. The clipboard takes the plain paths, while the folder in the messages goes through
// printable_text.
void announce_received_files(const std::vector<fs::path>& paths, const IncomingSetup& setup) {
    const std::size_t n = paths.size();
    const std::string folder = printable_text(path_text(setup.folder));
    // Hidden and Absent are treated alike: the clipboard keeps its contents and the user is only
    // notified.
    if (setup.desktop.picture_window() == PictureWindow::Visible) {
        std::vector<std::string> texts;
        texts.reserve(n);
        for (const auto& path : paths) texts.push_back(path_text(path));
        if (setup.desktop.set_clipboard_files(texts)) {
            setup.out.print(
                fmt::format("对端复制了 {} 个文件，已保存到 {}，并已放入剪贴板（可直接 Ctrl+V）", n, folder));
            setup.desktop.notify(fmt::format("已收到 {} 个文件，可直接 Ctrl+V", n),
                                 "已放入剪贴板；文件原件在「下载\\Quillvane」");
        } else {
            setup.out.print(
                fmt::format("对端复制了 {} 个文件，已保存到 {}；写入剪贴板失败（被其他程序占用）", n, folder));
            setup.desktop.notify(fmt::format("已收到 {} 个文件（剪贴板被占用）", n),
                                 "文件在「下载\\Quillvane」，请到该文件夹手动复制");
        }
        return;
    }
    setup.out.print(fmt::format("对端复制了 {} 个文件，已保存到 {}（画面窗口已隐藏，未写入剪贴板）", n, folder));
    setup.desktop.notify(fmt::format("已收到 {} 个文件", n), "画面窗口隐藏中，未改动剪贴板；文件在「下载\\Quillvane」");
}

asio::awaitable<bool> handle_incoming_stream(ByteStream& stream, const IncomingSetup& setup) {
    std::array<std::uint8_t, 4> tag{};
    std::size_t have = 0;
    // A read may return part of the tag, such as two bytes and then two more, so reading goes on
    // until four are there or the stream ends or fails.
    while (have < tag.size()) {
        auto reading = stream.read_some(std::span(tag).subspan(have));
        auto got = co_await std::move(reading);
        if (!got || *got == 0) break;
        have += *got;
    }
    // Covers just the bytes that arrived, so a tag cut short matches none of the known ones.
    const std::string_view seen(reinterpret_cast<const char*>(tag.data()), have);
    if (seen == tag_file) {
        auto serving = serve_single(stream, setup);
        co_return co_await std::move(serving);
    }
    if (seen == tag_clip_batch) {
        auto serving = serve_batch(stream, setup);
        co_return co_await std::move(serving);
    }
    if (seen == tag_clip_question) {
        auto serving = serve_question(stream, setup);
        co_return co_await std::move(serving);
    }
    // No tag, or one this side does not serve: no answer but the end.
    auto finishing = finish(stream);
    co_await std::move(finishing);
    // A short tag means the stream has already ended or failed. After a full but unknown tag more
    // data may follow, and false gets it stopped.
    co_return have < tag.size();
}

namespace {

// Takes the stream by value and shares the setup, because it runs detached: both must live in this
// coroutine until the stream is served, even after the accepting task has ended.
asio::awaitable<void> serve_accepted(net::QuicStream stream, std::shared_ptr<const IncomingSetup> setup) {
    auto handling = handle_incoming_stream(stream, *setup);
    const bool drained = co_await std::move(handling);
    // Unread data left: tell the host to stop sending rather than let its
    // writes wait on flow control for a reader that is gone.
    if (!drained) stream.stop(0);
}

}  // namespace

// Runs until accepting fails, as it does once the connection is gone. Each stream is served on its
// own, so a long file or a question awaiting the user does not hold up the next stream.
asio::awaitable<void> incoming_streams_task(net::Connection connection, std::shared_ptr<const IncomingSetup> setup) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto accepting = connection.accept_bidi();
        auto accepted = co_await std::move(accepting);
        if (!accepted) co_return;
        asio::co_spawn(executor, serve_accepted(std::move(*accepted), setup), asio::detached);
    }
}

}  // namespace qv::viewer
