// The host's clipboard-file sender on loopback QUIC: batches straight to the
// host's own "QVCP" receiver, and questions to a viewer scripted with the
// wire records that answers yes, no, late or never.
#include <array>
#include <map>
#include <mutex>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "printed_lines.hpp"
#include "quic_pair.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "streams/session_task.hpp"
#include "transfer/clip_file_sender.hpp"
#include "transfer/file_receiver.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using qv::testing::read_exactly;
using qv::testing::TempFolder;
using testing::accept_tagged;
using testing::Toast;
using testing::Toasts;
using testing::folder_files;

// Runs the clipboard-file sender on one end of a loopback connection and plays the viewer on the
// other, then judges what was stored, printed and shown. One test drives the whole task through
// its queue and lets receive_clip_batch take the batch; the others call send_clip_batch beside a
// coroutine that acts as the viewer. Printed lines and toasts pile up for a whole test, so tests
// that loop over scripts look at the last line for the current one. The desk's callbacks point
// into the fixture, which must outlive the reception.
class ClipFileSender : public testing::QuicPair {
protected:
    TempFolder source;
    fs::path received = source.path / "received";
    testing::Printed lines;
    Toasts toasts;
    // No limit here exceeds 500 ms: the late answer at 800 ms and the viewer's silence of 1 s must
    // both outlast them.
    ClipFileSenderTimes times{50ms, 500ms, 500ms};

    // The size comes from the same contents that go to disk, so what a batch announces and what
    // the file holds agree.
    session::ClipFile file(std::string name, std::string contents) {
        const fs::path path = source.file(name, contents);
        return session::ClipFile{path_text(path), name, contents.size()};
    }
    FileDesk desk() {
        FileDesk d;
        d.notify = [](std::string_view, std::string_view) {};
        d.set_clipboard_files = [](const std::vector<std::string>&) { return true; };
        d.receive_folder = [this] { return received; };
        return d;
    }
};

TEST_F(ClipFileSender, ListsAcceptedTogetherGoAsOneBatchToTheReceiver) {
    auto queue = session::make_clip_file_queue(io.get_executor());
    const auto a = file("a.txt", "AAA");
    const auto b = file("b.txt", std::string(200'000, 'b'));
    const auto c = file("c.txt", "");
    // Both lists are queued before the task starts, so they are already waiting when it first
    // looks. The folder among the paths has to be skipped without costing its neighbours.
    queue->try_send(asio::error_code{}, std::vector<std::string>{a.path, path_text(source.path)});
    queue->try_send(asio::error_code{}, std::vector<std::string>{b.path, c.path});
    const SessionTask task = SessionTask::spawn(
        io.get_executor(), clipboard_file_sender_task(host, queue, toasts.notify(), lines.output(), times));
    auto viewer_side = [this]() -> asio::awaitable<bool> {
        auto accepting = accept_tagged(viewer, "QVCP");
        auto stream = co_await std::move(accepting);
        if (!stream) co_return false;
        testing::Printed ignored;
        auto receiving = receive_clip_batch(*stream, desk(), ignored.output());
        co_return co_await std::move(receiving);
    };
    EXPECT_TRUE(run(viewer_side()));
    EXPECT_EQ(folder_files(received), (std::map<std::string, std::string>{
                                          {"a.txt", "AAA"}, {"b.txt", std::string(200'000, 'b')}, {"c.txt", ""}}));
    // The viewer's side can return before the host has handled the receipt, so the closing toast
    // is polled for, up to 100 × 10 ms = 1 s.
    for (int i = 0; i < 100 && toasts.now().size() < 2; ++i) std::this_thread::sleep_for(10ms);
    const auto shown = toasts.now();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].first, "正在发送 3 个文件");
    EXPECT_EQ(shown[1], (Toast{"已发到控制端剪贴板", "3 个文件，可直接在对端粘贴"}));
    const auto printed = lines.now();
    EXPECT_THAT(printed,
                Contains(fmt::format("剪贴板文件跳过「{}」：不是普通文件（暂不支持目录）", path_text(source.path))));
    // 3 + 200,000 + 0 = 200,003 bytes, shown as 0.2 MB. The elapsed time differs from run to run,
    // so the comparison stops before it.
    EXPECT_THAT(printed.back(), ::testing::StartsWith("剪贴板文件已发送：3 个 / 0.2 MB，用时 "));
    queue->close();
    EXPECT_TRUE(run(task.wait_for(5s))) << "the task ends with its queue";
}

// What a scripted viewer does with a question.
struct Script {
    std::string_view name;
    std::optional<Bytes> answer;  // none: the stream is closed unanswered
    std::chrono::milliseconds answer_delay{0};
    bool read_files = false;
    Bytes receipt;  // after the files; empty: none
    // Compared as the start of the last printed line, because an elapsed time or the viewer's own
    // text may follow.
    std::string expected_line;
};

// Reads the count and the offers, then answers, reads and acknowledges as the script says. Returns
// the file bytes it read, or nothing if the script reads none. The script is held by reference, so
// it must live until the coroutine has finished.
asio::awaitable<Bytes> question_viewer(net::Connection viewer, const Script& script, std::uint64_t total) {
    auto accepting = accept_tagged(viewer, "QVCQ");
    auto stream = co_await std::move(accepting);
    if (!stream) co_return Bytes{};
    auto counting = read_exactly(*stream, 4);
    const Bytes count = co_await std::move(counting);
    Bytes offers;
    for (std::uint32_t i = 0; i < get_u32_le(count); ++i) {
        auto length = read_exactly(*stream, 2);
        const Bytes name_length = co_await std::move(length);
        // After the name's length come the name and an 8-byte size: for one.txt 7 + 8 = 15 bytes.
        // The offers must be consumed exactly, because the file data follows on the same stream.
        auto rest = read_exactly(*stream, get_u16_le(name_length) + 8u);
        const Bytes offer_rest = co_await std::move(rest);
        offers.insert(offers.end(), offer_rest.begin(), offer_rest.end());
    }
    if (script.answer_delay.count() > 0) {
        auto waiting = pause(script.answer_delay);
        co_await std::move(waiting);
    }
    if (!script.answer) {
        // Ending the stream without a record is not the same as answering late: the host must
        // report a missing confirmation, not an expired time limit.
        auto finishing = stream->finish();
        (void)co_await std::move(finishing);
        co_return Bytes{};
    }
    // The result is ignored: in the late script the host has already given up, and the write may
    // fail.
    auto answering = stream->write_all(*script.answer);
    (void)co_await std::move(answering);
    Bytes data;
    if (script.read_files) {
        auto reading = read_exactly(*stream, static_cast<std::size_t>(total));
        data = co_await std::move(reading);
        // Reading one byte past the total must yield nothing, which shows that the host ended its
        // side right after the last file.
        auto ending = read_exactly(*stream, 1);
        const Bytes extra = co_await std::move(ending);
        EXPECT_TRUE(extra.empty()) << "the data ends with the offered sizes";
    }
    if (!script.receipt.empty()) {
        auto writing = stream->write_all(script.receipt);
        (void)co_await std::move(writing);
    }
    // Held open until the host is done with the stream.
    auto waiting = pause(1s);
    // One second is longer than the sender's limits, so without a receipt the host runs into its
    // own timeout before it can see the stream close.
    co_await std::move(waiting);
    co_return data;
}

TEST_F(ClipFileSender, AQuestionSendsTheFilesOnlyAfterAYes) {
    // The same kind of record serves twice on a stream: first as the answer to the question, later
    // as the receipt for the saved files.
    const Bytes yes = proto::encode_receipt(proto::receipt_ok, "");
    // The accepted files make 5 + 70,000 = 70,005 bytes, shown as 0.1 MB. The refusals differ in
    // their text alone: the two known reasons get their own wording, an empty text gets a general
    // one.
    const Script scripts[] = {
        {"accepted and saved", yes, 0ms, true, proto::encode_receipt(proto::receipt_ok, ""),
         "剪贴板文件已发送：2 个 / 0.1 MB"},
        {"accepted, the viewer failed", yes, 0ms, true, proto::encode_receipt(proto::receipt_failed, "磁盘满"),
         "剪贴板文件发送失败（询问模式）：对端保存失败：磁盘满"},
        {"accepted, no receipt in time", yes, 0ms, true, {}, "剪贴板文件发送失败（询问模式）：等对端落盘回执超时"},
        {"declined by the user",
         proto::encode_receipt(proto::receipt_failed, proto::declined_by_user),
         0ms,
         false,
         {},
         "剪贴板文件未传输（控制端未确认）：对方选了不接收"},
        {"not answered at the viewer",
         proto::encode_receipt(proto::receipt_failed, proto::declined_by_timeout),
         0ms,
         false,
         {},
         "剪贴板文件未传输（控制端未确认）：对方没有在提示消失前回应"},
        {"declined without a reason",
         proto::encode_receipt(proto::receipt_failed, ""),
         0ms,
         false,
         {},
         "剪贴板文件未传输（控制端未确认）：对方拒绝了"},
        {"no answer in time", yes, 800ms, false, {}, "剪贴板文件未传输（控制端未确认）：控制端未在时限内确认"},
        {"closed unanswered",
         std::nullopt,
         0ms,
         false,
         {},
         "剪贴板文件未传输（控制端未确认）：没收到确认（对端版本可能不支持）"},
    };
    const std::vector<session::ClipFile> batch = {file("one.txt", "first"), file("two.txt", std::string(70'000, '2'))};
    // The files travel back to back in batch order with no separator, so the expected data is a
    // plain concatenation.
    const std::string all_data = "first" + std::string(70'000, '2');
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        using namespace asio::experimental::awaitable_operators;
        auto both = [&]() -> asio::awaitable<Bytes> {
            auto sending = send_clip_batch(host, batch, ClipFileMode::Ask, toasts.notify(), lines.output(), times);
            auto answering = question_viewer(viewer, script, all_data.size());
            // The && runs both coroutines side by side and waits for both. The sender yields no
            // value, so the result is the viewer's bytes alone.
            auto data = co_await (std::move(sending) && std::move(answering));
            co_return data;
        };
        const Bytes data = run(both());
        EXPECT_THAT(lines.now().back(), ::testing::StartsWith(script.expected_line));
        if (script.read_files) {
            EXPECT_EQ(std::string(data.begin(), data.end()), all_data);
        }
    }
}

// A viewer that declines, or fails to save, with tricks in its text: every
// line the host prints of it is shown escaped.
TEST_F(ClipFileSender, HostileAnswersArePrintedEscaped) {
    const Bytes yes = proto::encode_receipt(proto::receipt_ok, "");
    const std::vector<session::ClipFile> batch = {file("one.txt", "first")};
    for (const auto& hostile : qv::testing::hostile_texts()) {
        SCOPED_TRACE(hostile.trick);
        // One record is tried in two places: as the answer to the question and as the receipt
        // after the files.
        const Bytes refusal = proto::encode_receipt(proto::receipt_failed, hostile.text);
        const Script scripts[] = {
            {"declined", refusal, 0ms, false, {}, "剪贴板文件未传输（控制端未确认）："},
            {"accepted, the viewer failed", yes, 0ms, true, refusal, "剪贴板文件发送失败（询问模式）：对端保存失败："},
        };
        for (const Script& script : scripts) {
            SCOPED_TRACE(script.name);
            using namespace asio::experimental::awaitable_operators;
            auto both = [&]() -> asio::awaitable<Bytes> {
                auto sending = send_clip_batch(host, batch, ClipFileMode::Ask, toasts.notify(), lines.output(), times);
                auto answering = question_viewer(viewer, script, 5);
                auto data = co_await (std::move(sending) && std::move(answering));
                co_return data;
            };
            (void)run(both());
            EXPECT_THAT(lines.now().back(), ::testing::StartsWith(script.expected_line));
            for (const auto& line : lines.now()) EXPECT_FALSE(qv::testing::steers_a_console(line)) << line;
            for (const auto& toast : toasts.now()) EXPECT_FALSE(qv::testing::box_text_steers(toast.second));
        }
    }
}

TEST_F(ClipFileSender, ABatchWithoutQuestionWaitsForItsReceiptOnlySoLong) {
    const std::vector<session::ClipFile> batch = {file("one.txt", "first")};
    auto viewer_side = [this]() -> asio::awaitable<void> {
        auto accepting = accept_tagged(viewer, "QVCP");
        auto stream = co_await std::move(accepting);
        if (!stream) co_return;
        // Count 4, name length 2, one.txt 7, size 8, contents 5: 26 bytes. The 27th is not part of
        // the batch, so the read goes on to the end of the stream.
        auto draining = read_exactly(*stream, 4 + 2 + 7 + 8 + 5 + 1);
        (void)co_await std::move(draining);
        auto waiting = pause(1s);  // never answers
        co_await std::move(waiting);
    };
    using namespace asio::experimental::awaitable_operators;
    auto both = [&]() -> asio::awaitable<void> {
        auto sending = send_clip_batch(host, batch, ClipFileMode::Auto, toasts.notify(), lines.output(), times);
        auto answering = viewer_side();
        co_await (std::move(sending) && std::move(answering));
    };
    run(both());
    EXPECT_EQ(lines.now().back(), "剪贴板文件发送失败：等对端落盘回执超时");
}

}  // namespace
}  // namespace qv::host
