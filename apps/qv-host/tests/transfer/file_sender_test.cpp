// The host's file sender on loopback QUIC. The viewer's end reads the tag
// and hands the stream to the host's own "QVFL" receiver (the stream is the
// same both ways), or answers by hand where a test needs a viewer that
// misbehaves.
#include <array>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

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
#include "qv/core/utf.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "streams/session_task.hpp"
#include "transfer/file_receiver.hpp"
#include "transfer/file_sender.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using qv::testing::TempFolder;
using testing::accept_tagged;
using testing::Toast;
using testing::Toasts;
using testing::folder_files;
using testing::pattern;

// The viewer: every "QVFL" stream goes to the real receiver into `folder`.
asio::awaitable<void> viewer_receives(net::Connection viewer, fs::path folder, testing::Printed& printed,
                                      std::size_t streams) {
    // The desk drops its toasts and answers false for the clipboard, so a test judges the transfer
    // by the files in `folder` and by what the host reports.
    FileDesk desk;
    desk.notify = [](std::string_view, std::string_view) {};
    desk.set_clipboard_files = [](const std::vector<std::string>&) { return false; };
    desk.receive_folder = [folder] { return folder; };
    // Streams are taken strictly one after another: the next is accepted only once the receiver is
    // done with the current one. The caller must pass the exact number it expects, because one too
    // many leaves this waiting for a stream until the connection yields none.
    for (std::size_t i = 0; i < streams; ++i) {
        auto accepting = accept_tagged(viewer, "QVFL");
        auto stream = co_await std::move(accepting);
        if (!stream) co_return;
        auto receiving = receive_file_stream(*stream, desk, printed.output());
        (void)co_await std::move(receiving);
    }
}

// Joins a connected host and viewer with a scratch folder and recorders for what the sender prints
// and shows. The recorders live as long as one test, so tests that loop look at the newest entries
// or search through them all.
class FileSender : public testing::QuicPair {
protected:
    TempFolder source;
    // Initialised from `source`, so it must stay declared after it.
    fs::path received = source.path / "received";
    testing::Printed host_lines;
    testing::Printed viewer_lines;
    Toasts toasts;

    // Runs the sender with nobody accepting on the viewer's side, which suits paths that are
    // refused before a stream is opened.
    Result<void> send(const std::string& path, FileSenderTimes times = {}) {
        return run(send_one_file(host, path, toasts.notify(), host_lines.output(), times));
    }
    // Sends `path` while the viewer receives it with the real receiver.
    Result<void> round_trip(const std::string& path) {
        using namespace asio::experimental::awaitable_operators;
        // The captures live in the closure, not in the coroutine's frame, so the lambda is kept in
        // a named local that outlasts the `run` call below.
        auto both = [this, path]() -> asio::awaitable<Result<void>> {
            auto sending = send_one_file(host, path, toasts.notify(), host_lines.output());
            auto receiving = viewer_receives(viewer, received, viewer_lines, 1);
            // Both sides have to run at once, since the sender waits for the receipt that the
            // receiver writes. A failed Result is a plain value and not an exception, so it does
            // not cancel the other side; the operator still waits for both.
            auto sent = co_await (std::move(sending) && std::move(receiving));
            co_return sent;
        };
        return run(both());
    }
};

TEST_F(FileSender, FilesArriveWholeAndTheUserIsTold) {
    // An empty file, a single byte, exactly 64 KiB, and a size that is no multiple of it: 300001
    // is 4 * 65536 + 37857.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{300'001}}) {
        SCOPED_TRACE(size);
        const Bytes data = pattern(size, static_cast<std::uint8_t>(size));
        // The size in the name gives each round its own file in `received`, so a file left by an
        // earlier round cannot satisfy the check. The Chinese part takes the name through UTF-8 on
        // both sides.
        const std::string name = fmt::format("数据-{}.bin", size);
        const fs::path path = source.file(name, std::string(data.begin(), data.end()));
        const auto sent = round_trip(path_text(path));
        ASSERT_TRUE(sent) << sent.error().display();
        EXPECT_EQ(folder_files(received)[name], std::string(data.begin(), data.end()));
        // Earlier rounds left their lines here too; the last two belong to this one, the start and
        // then the delivery.
        const auto lines = host_lines.now();
        EXPECT_EQ(lines[lines.size() - 2], fmt::format("开始发送「{}」（{} 字节）→ 控制端 …", name, size));
        // Only the start of the line is compared because the elapsed time after it differs from
        // run to run.
        EXPECT_THAT(lines.back(), StartsWith(fmt::format("文件已送达「{}」：{} 字节，用时 ", name, size)));
        const auto shown = toasts.now();
        EXPECT_EQ(shown[shown.size() - 2].first, "正在发送文件");
        EXPECT_EQ(shown.back(), (Toast{"文件已送达", name}));
    }
}

TEST_F(FileSender, PathsThatCannotBeOfferedOpenNoStream) {
    const fs::path too_large = source.path / "big.iso";
    { std::ofstream(too_large).put('x'); }
    // One byte over the limit: 500 * 1024 * 1024 is 524288000.
    fs::resize_file(too_large, 524'288'001);  // sparse: nothing is written
    // 86 characters of three UTF-8 bytes each make 258 bytes, just over 255, yet only 86 UTF-16
    // units.
    const std::string chinese_name = [] {
        std::string name;
        for (int i = 0; i < 86; ++i) name += "文";
        return name;
    }();
    // Linux keeps names to 255 bytes, so this case only runs on Windows,
    // where the limit counts UTF-16 units.
    const fs::path named = source.path / path_from_utf8(chinese_name);
    // Creating the file is itself the probe for whether the file system takes such a name. If it
    // does not, the case is skipped below, as there would be no file to offer.
    const bool long_names = static_cast<bool>(write_file_replacing(named, "x"));
    struct Case {
        std::string path;
        std::string error;
    };
    // The messages are compared whole. The one for the name carries no path, while the others
    // start with or contain the path exactly as it was passed in.
    const Case cases[] = {
        {path_text(source.path), path_text(source.path) + " 不是普通文件（暂不支持整个目录）"},
        {path_text(too_large), path_text(too_large) + " 超过 500 MB 上限（单个文件）"},
        {path_text(named), "文件名超长（>255 字节）或为空"},
        {path_text(source.path / "missing.txt"), "读取 " + path_text(source.path / "missing.txt") + " 失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.path == path_text(named) && !long_names) continue;
        const auto sent = send(c.path);
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), c.error);
    }
    // Nothing was opened: the viewer's next stream is the one opened now.
    auto opened = run([](net::Connection host) -> asio::awaitable<bool> {
        auto opening = host.open_bidi();
        auto stream = co_await std::move(opening);
        if (!stream) co_return false;
        // A QUIC peer learns of a stream only when something arrives on it, so the tag has to be
        // written and opening alone is not enough.
        const std::uint8_t probe[] = {'P', 'R', 'O', 'B'};
        auto writing = stream->write_all(probe);
        co_return static_cast<bool>(co_await std::move(writing));
    }(host));
    ASSERT_TRUE(opened);
    // Had a refused path opened a stream, the viewer would meet that one first and its tag would
    // not be "PROB".
    auto first = run(accept_tagged(viewer, "PROB"));
    EXPECT_TRUE(first);
}

// A viewer that takes the stream, checks its offer and answers with `reply`
// (written in `pieces` writes) after reading to the end, or never when
// `reply` is empty.
asio::awaitable<std::optional<proto::FileOffer>> scripted_viewer(net::Connection viewer, Bytes reply,
                                                                 std::size_t pieces, bool read_data) {
    auto accepting = accept_tagged(viewer, "QVFL");
    auto stream = co_await std::move(accepting);
    if (!stream) co_return std::nullopt;
    Bytes buffer;
    std::optional<proto::FileOffer> offer;
    // Anything the parser returns other than a complete offer leads to another read, asking for
    // one byte more than is held. An offer that never becomes complete therefore ends with the
    // stream, as nullopt.
    while (!offer) {
        auto parsed = proto::parse_file_offer(buffer);
        if (auto* complete = std::get_if<proto::FileOffer>(&parsed)) {
            offer = *complete;
            break;
        }
        auto reading = proto::read_stream_block(*stream, buffer, buffer.size() + 1);
        const bool more = co_await std::move(reading);
        if (!more) co_return std::nullopt;
    }
    if (read_data) {
        // Reading to the end means the sender has finished its side before the reply starts, so
        // the answer can never overtake the data.
        auto draining = qv::testing::read_to_end(*stream, 65'536);
        (void)co_await std::move(draining);
    } else {
        // Not a byte of data: the viewer goes away.
        viewer.close(0, "bye");
        // The offer was parsed before the close, so the caller can still check it although the
        // transfer itself is cut off.
        co_return offer;
    }
    // Three seconds outlast both times the receipt test passes (400ms and 1s), so the sender runs
    // out of time while the stream is still open, which differs from a stream that ends early.
    if (reply.empty()) {
        auto waiting = pause(3s);
        co_await std::move(waiting);
        co_return offer;
    }
    // Rounded up, so a reply that is not empty gives a step of at least 1 and the loop moves on.
    // Ten bytes in 4 pieces give a step of 3 and writes of 3, 3, 3 and 1; five bytes in 4 pieces
    // give a step of 2 and only three writes.
    const std::size_t step = (reply.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < reply.size(); at += step) {
        const Bytes piece(reply.begin() + static_cast<std::ptrdiff_t>(at),
                          reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), at + step)));
        auto writing = stream->write_all(piece);
        (void)co_await std::move(writing);
        // Spacing the writes makes it likely that the host reads the reply in several parts and
        // has to put the receipt together.
        auto waiting = pause(20ms);
        co_await std::move(waiting);
    }
    // For a reply that is too short to be a receipt, this end is what tells the host that no more
    // will come.
    auto finishing = stream->finish();
    (void)co_await std::move(finishing);
    co_return offer;
}

TEST_F(FileSender, TheReceiptDecidesTheOutcome) {
    const fs::path path = source.file("a.txt", "hello");
    const std::string long_text(65'535, 'r');
    struct Case {
        std::string_view name;
        Bytes reply;
        std::size_t pieces;
        std::optional<std::string> error;  // none: delivered
    };
    // Status 7 is expected to count as delivered just like `receipt_ok`. The longest reason must
    // come back cut to its first 400 characters followed by `cut_mark`, so a viewer cannot flood
    // the host's output.
    const Case cases[] = {
        {"saved, one write with the end", proto::encode_receipt(proto::receipt_ok, ""), 1, std::nullopt},
        {"saved, split over writes", proto::encode_receipt(7, ""), 3, std::nullopt},
        {"failed with a reason", proto::encode_receipt(proto::receipt_failed, "磁盘满"), 2, "控制端保存失败：磁盘满"},
        {"failed with the longest reason", proto::encode_receipt(proto::receipt_failed, long_text), 4,
         "控制端保存失败：" + std::string(400, 'r') + std::string(cut_mark)},
        {"stream ends without a receipt", Bytes{1, 5}, 1, "没收到控制端回执（对端版本可能不支持收文件）"},
        {"no answer in time", Bytes{}, 1, "没收到控制端回执（对端版本可能不支持收文件）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        using namespace asio::experimental::awaitable_operators;
        auto both = [&]() -> asio::awaitable<Result<void>> {
            auto sending =
                send_one_file(host, path_text(path), toasts.notify(), host_lines.output(), FileSenderTimes{400ms, 1s});
            auto answering = scripted_viewer(viewer, c.reply, c.pieces, true);
            // Two results that are not void come back as a tuple in operand order. A structured
            // binding is not moved implicitly on return, hence the explicit move of `sent`.
            auto [sent, offer] = co_await (std::move(sending) && std::move(answering));
            EXPECT_TRUE(offer);
            co_return std::move(sent);
        };
        const auto sent = run(both());
        if (!c.error) {
            EXPECT_TRUE(sent);
            continue;
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(), *c.error);
        // Picks out the replies that carry a reason. The truncated reply has 2 bytes and the
        // silent one none, and for those the toast is not checked.
        if (c.reply.size() > 3) {
            EXPECT_EQ(toasts.now().back().first, "对方保存失败");
        }
    }
}

// A viewer whose failure text is full of tricks: what the host prints and
// shows of it cannot steer a console or a toast.
TEST_F(FileSender, HostileReceiptTextsAreShownEscaped) {
    const fs::path path = source.file("a.txt", "hello");
    for (const auto& hostile : qv::testing::hostile_texts()) {
        SCOPED_TRACE(hostile.trick);
        using namespace asio::experimental::awaitable_operators;
        auto both = [&]() -> asio::awaitable<Result<void>> {
            auto sending =
                send_one_file(host, path_text(path), toasts.notify(), host_lines.output(), FileSenderTimes{400ms, 1s});
            auto answering =
                scripted_viewer(viewer, proto::encode_receipt(proto::receipt_failed, hostile.text), 1, true);
            auto [sent, offer] = co_await (std::move(sending) && std::move(answering));
            co_return std::move(sent);
        };
        const auto sent = run(both());
        ASSERT_FALSE(sent);
        // The fixed prefix must survive, so the checks below cannot pass merely because the
        // message was dropped.
        EXPECT_THAT(sent.error().display(), StartsWith("控制端保存失败："));
        EXPECT_FALSE(qv::testing::steers_a_console(sent.error().display())) << sent.error().display();
        EXPECT_FALSE(qv::testing::box_text_steers(toasts.now().back().second)) << toasts.now().back().second;
        // Covers every line printed so far, those of earlier rounds included.
        for (const auto& line : host_lines.now()) EXPECT_FALSE(qv::testing::steers_a_console(line)) << line;
    }
}

TEST_F(FileSender, TheLargestFileIsOffered) {
    const fs::path path = source.path / "limit.bin";
    { std::ofstream(path).put('x'); }
    // Exactly the limit, one byte less than the size refused in the test of paths that cannot be
    // offered.
    fs::resize_file(path, 524'288'000);  // sparse
    using namespace asio::experimental::awaitable_operators;
    auto both = [&]() -> asio::awaitable<std::optional<proto::FileOffer>> {
        auto sending = send_one_file(host, path_text(path), toasts.notify(), host_lines.output());
        // With `read_data` false the viewer closes the connection right after the offer, so the
        // 500 MB never have to cross the loopback. The send must then fail, and only the offer
        // counts.
        auto answering = scripted_viewer(viewer, {}, 1, false);
        auto [sent, offer] = co_await (std::move(sending) && std::move(answering));
        EXPECT_FALSE(sent);
        co_return offer;
    };
    const auto offer = run(both());
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->name, "limit.bin");
    EXPECT_EQ(offer->size, 524'288'000u);
}

TEST_F(FileSender, AFileThatChangesSizeWhileSentFailsTheStream) {
    constexpr std::uintmax_t size = 32u << 20;  // far more than the stream's flow-control window
    // One round halves the file to 16 MiB, the other grows it by a single byte, the smallest
    // growth the sender must notice.
    for (const std::uintmax_t changed_to : {size / 2, size + 1}) {
        SCOPED_TRACE(changed_to);
        const fs::path path = source.path / "changing.bin";
        { std::ofstream(path).put('x'); }
        fs::resize_file(path, size);
        using namespace asio::experimental::awaitable_operators;
        auto both = [&]() -> asio::awaitable<std::pair<Result<void>, bool>> {
            auto sending = send_one_file(host, path_text(path), toasts.notify(), host_lines.output());
            auto receiving = [&]() -> asio::awaitable<bool> {
                auto accepting = accept_tagged(viewer, "QVFL");
                auto stream = co_await std::move(accepting);
                // True is the answer the test rejects, so a stream that never arrives cannot pass
                // for a file that was rightly not saved.
                if (!stream) co_return true;
                // The offer is made: the file changes before its data is read.
                fs::resize_file(path, changed_to);
                FileDesk desk;
                desk.notify = [](std::string_view, std::string_view) {};
                desk.set_clipboard_files = [](const std::vector<std::string>&) { return false; };
                desk.receive_folder = [this] { return received; };
                auto receiving_file = receive_file_stream(*stream, desk, viewer_lines.output());
                co_return co_await std::move(receiving_file);
            };
            auto [sent, saved] = co_await (std::move(sending) && receiving());
            co_return std::pair{std::move(sent), saved};
        };
        const auto [sent, saved] = run(both());
        ASSERT_FALSE(sent);
        EXPECT_THAT(sent.error().message(), HasSubstr(changed_to < size ? "在发送途中变小了" : "在发送途中变大了"));
        // Polls for at most five seconds (500 * 10ms) and stops as soon as the folder is empty.
        EXPECT_FALSE(saved);
        // The ".part" goes once the write pool's write in progress on it is done.
        for (int i = 0; i < 500 && !folder_files(received).empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(folder_files(received).empty()) << "the viewer kept nothing, not even a \".part\"";
        fs::remove(path);
    }
}

TEST_F(FileSender, TheTaskSendsTheQueueInOrderAndReportsEachFailure) {
    auto queue = std::make_shared<SendQueue>();
    const fs::path a = source.file("a.txt", "A");
    const fs::path b = source.file("b.txt", "B");
    queue->push({path_text(a)});
    // A folder between two good files: it must fail without opening a stream and without stopping
    // the queue, which is why the viewer below expects only two streams.
    queue->push({path_text(source.path)});
    queue->push({path_text(b)});
    const SessionTask task = SessionTask::spawn(
        io.get_executor(), file_sender_task(host, queue, toasts.notify(), host_lines.output(), {50ms, 5s}));
    run(viewer_receives(viewer, received, viewer_lines, 2));
    EXPECT_EQ(folder_files(received), (std::map<std::string, std::string>{{"a.txt", "A"}, {"b.txt", "B"}}));
    // The queue runs in order, so once b.txt has arrived the folder's failure is already reported.
    // The host may still be handling b.txt's receipt, so the lines are searched and not read from
    // the back.
    const auto lines = host_lines.now();
    const auto failure =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("发送「"); });
    ASSERT_NE(failure, lines.end());
    EXPECT_EQ(*failure, fmt::format("发送「{}」失败：{} 不是普通文件（暂不支持整个目录）", path_text(source.path),
                                    path_text(source.path)));
    EXPECT_THAT(toasts.now(),
                ::testing::Contains(Toast{"发送失败", path_text(source.path) + "\n" + path_text(source.path) +
                                                          " 不是普通文件（暂不支持整个目录）"}));
    // The queue is empty by now, and it is the closed connection that has to end the task.
    viewer.close(0, "bye");
    EXPECT_TRUE(run(task.wait_for(5s))) << "the task ends with the connection";
}

TEST_F(FileSender, PathsNotSentWhenTheSessionEndsStayQueued) {
    auto queue = std::make_shared<SendQueue>();
    const fs::path a = source.file("a.txt", "A");
    const fs::path b = source.file("b.txt", "B");
    queue->push({path_text(a)});
    queue->push({path_text(b)});
    const SessionTask task = SessionTask::spawn(
        io.get_executor(), file_sender_task(host, queue, toasts.notify(), host_lines.output(), {50ms, 30s}));
    // The viewer takes the whole first file and keeps its stream without an
    // answer; the session ends while the host waits for the receipt.
    struct Taken {
        // Carries the news from the coroutine on `io` to the test's own thread, which blocks on
        // the future.
        std::promise<void> drained;
        // Held here and not in the coroutine, so the stream object outlives the coroutine's return
        // and the host is left waiting.
        std::optional<net::QuicStream> stream;
    };
    auto taken = std::make_shared<Taken>();
    auto drained = taken->drained.get_future();
    // Captures nothing and takes its arguments by value: they are copied into the coroutine's
    // frame, which a detached coroutine needs because nobody waits for it to end.
    auto takes_the_file = [](net::Connection viewer, std::shared_ptr<Taken> taken) -> asio::awaitable<void> {
        auto accepting = accept_tagged(viewer, "QVFL");
        taken->stream = co_await std::move(accepting);
        // The promise stays unset in this case, and the bounded wait below turns that into a test
        // failure.
        if (!taken->stream) co_return;
        auto draining = qv::testing::read_to_end(*taken->stream, 65'536);
        (void)co_await std::move(draining);
        taken->drained.set_value();
    };
    asio::co_spawn(io, takes_the_file(viewer, taken), asio::detached);
    ASSERT_EQ(drained.wait_for(10s), std::future_status::ready) << "the host never sent the first file";
    EXPECT_THAT(host_lines.now(), ::testing::Contains(StartsWith("开始发送「a.txt」")));
    // The task must have stopped completely before the queue is read, or it could still be
    // changing it.
    run(task.abort_and_wait());
    const auto left = queue->take_all();
    // a.txt is still there although all its bytes were read, because without a receipt it does not
    // count as sent. Both pushes keep their order and their own groups.
    EXPECT_EQ(left, (std::vector<std::vector<std::string>>{{path_text(a)}, {path_text(b)}}));
}

}  // namespace
}  // namespace qv::host
