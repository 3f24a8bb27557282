// Files copied on the viewer: the offer, the progress the keyboard hook
// reads, and the batch over loopback QUIC against a receiver of "QVCP".
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <asio/detached.hpp>
#include <fmt/format.h>

#include "../../../qv-host/tests/quic_pair.hpp"
#include "file_test_support.hpp"
#include "files/clip_file_sender.hpp"
#include "files/incoming_streams.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "window/hook_cells.hpp"

namespace qv::viewer {
namespace {

// Transfers can overlap, so the flag has to follow a count of running ones: 2 after the two
// begins, 1 after the first end, 2 with the third, then 1 and 0. Only the step to 0 clears
// in_progress and paste_swallowed.
TEST(ClipTransfers, InProgressHoldsUntilTheLastTransferEnds) {
    begin_clip_transfer(10);
    begin_clip_transfer(20);
    clip_send_progress.paste_swallowed.store(true);
    end_clip_transfer();
    EXPECT_TRUE(clip_send_progress.in_progress.load());
    EXPECT_TRUE(clip_send_progress.paste_swallowed.load());
    begin_clip_transfer(30);  // a third starts before the second ends
    end_clip_transfer();
    EXPECT_TRUE(clip_send_progress.in_progress.load());
    end_clip_transfer();
    EXPECT_FALSE(clip_send_progress.in_progress.load());
    EXPECT_FALSE(clip_send_progress.paste_swallowed.load());
}

// Records the questions and answers them as told.
struct ScriptedToasts final : session::QuestionToasts {
    // A test reads the wording and the number of questions from here; a question is recorded
    // whether or not it gets an answer.
    std::vector<session::ToastQuestion> asked;
    std::optional<bool> answer;  // none: never answered (dropped unshown)
    void show_question(session::ToastQuestion question, std::function<void(bool)> on_result) override {
        asked.push_back(std::move(question));
        // The answer is given before show_question returns, so an accepted batch is already in the
        // queue when offer_clipboard_files comes back.
        if (answer) on_result(*answer);
    }
};

TEST(ClipFileOffer, AsksOnceForTheSameFilesAndNeverForReceivedOnes) {
    qv::testing::TempFolder temp;
    const std::string a = temp.text("a.txt");
    const std::string b = temp.text("b.txt");
    temp.file("a.txt", "aa");
    temp.file("b.txt", "bbb");
    asio::io_context io;
    auto accepted = session::make_clip_file_queue(io.get_executor());
    auto offered = std::make_shared<session::LastOfferedFiles>();
    ScriptedToasts toasts;
    toasts.answer = true;

    const std::string received = "C:\\Users\\u\\Downloads\\Quillvane\\x.txt";
    // The received file is dropped from the middle of the list, so the question counts 2 files and
    // the queue gets a and b in their order.
    EXPECT_TRUE(offer_clipboard_files({a, received, b}, toasts, accepted, offered));
    ASSERT_EQ(toasts.asked.size(), 1u);
    EXPECT_EQ(toasts.asked[0].title, "发送 2 个文件到对端？");
    EXPECT_EQ(toasts.asked[0].accept_label, "发送");
    EXPECT_EQ(toasts.asked[0].cancel_label, "取消");
    EXPECT_EQ(toasts.asked[0].timeout_secs, 5u);
    std::vector<std::string> queued;
    // Takes the only batch out of the queue, which lets the last check of the test show that the
    // refused offers added none.
    ASSERT_TRUE(accepted->try_receive([&](asio::error_code, std::vector<std::string> paths) { queued = paths; }));
    EXPECT_EQ(queued, (std::vector<std::string>{a, b}));

    EXPECT_FALSE(offer_clipboard_files({a, b}, toasts, accepted, offered)) << "the same unchanged files";
    // Another drive, no user folder and other letter case: the path still counts as received, so
    // no question is asked.
    EXPECT_FALSE(offer_clipboard_files({"D:\\downloads\\QUILLVANE\\y.txt"}, toasts, accepted, offered));
    // The file grows from 2 bytes to 7 under the same path, so comparing paths alone would miss
    // the change.
    temp.file("a.txt", "changed");
    toasts.answer = false;
    EXPECT_TRUE(offer_clipboard_files({a, b}, toasts, accepted, offered)) << "a changed file is a new set";
    EXPECT_TRUE(offer_clipboard_files({a, b}, toasts, accepted, offered)) << "a refused set is asked again";
    EXPECT_FALSE(accepted->ready());
}

// Runs the real sender on the viewer connection against the real stream handler on the host
// connection. What each side prints and toasts goes to its own recorder, so a test can tell the
// sender's words from the receiver's.
class ClipFileSenderTest : public host::testing::QuicPair {
protected:
    qv::testing::TempFolder temp;
    testing::Recorder sent;
    testing::Recorder received;
    ClipFileSenderSetup setup;
    IncomingSetup receiver;
    // Set once the host side accepts a stream; still false after a send, it shows that the batch
    // was turned down before the network was used.
    bool opened = false;

    void SetUp() override {
        // The base class comes first: the accept loop below needs its connections and io context.
        QuicPair::SetUp();
        setup.out = sent.output();
        setup.notify = sent.desktop().notify;
        receiver.out = received.output();
        receiver.desktop = received.desktop();
        receiver.folder = temp.path / "收件";
        // The connection and the fixture are passed as parameters, not captured: parameters live
        // in the coroutine's frame, while the lambda object is gone once this statement ends. Each
        // accepted stream is handled in a coroutine of its own, so the loop can go on accepting
        // until accept_bidi fails.
        asio::co_spawn(
            io,
            [](net::Connection connection, ClipFileSenderTest* self) -> asio::awaitable<void> {
                for (;;) {
                    auto accepting = connection.accept_bidi();
                    auto accepted = co_await std::move(accepting);
                    if (!accepted) co_return;
                    self->opened = true;
                    asio::co_spawn(
                        co_await asio::this_coro::executor,
                        [](net::QuicStream stream, ClipFileSenderTest* self) -> asio::awaitable<void> {
                            auto handling = handle_incoming_stream(stream, self->receiver);
                            (void)co_await std::move(handling);
                        }(std::move(*accepted), self),
                        asio::detached);
                }
            }(host, this),
            asio::detached);
    }

    // Waits for the whole batch; an exception thrown in the task comes out here, which the
    // throwing test relies on.
    void send(std::vector<std::string> paths) { run(send_clip_files_task(viewer, std::move(paths), setup)); }
    // The recorder stores "title|body", so the part before the first bar is the title.
    std::vector<std::string> toast_titles() {
        std::vector<std::string> titles;
        for (const auto& toast : sent.toasts) titles.push_back(toast.substr(0, toast.find('|')));
        return titles;
    }
};

// The three files hold 3 + 200,000 + 0 = 200,003 bytes, and 200,003 / 1024 gives the 195 KB of the
// toast. The empty file counts as a file, the folder does not. Both byte counters keep their final
// values after the transfer has ended.
TEST_F(ClipFileSenderTest, SendsTheBatchAndEndsTheTransfer) {
    const std::string big(200'000, 'z');
    const std::string a = path_text(temp.file("甲.txt", "jia"));
    const std::string b = path_text(temp.file("b.bin", big));
    const std::string c = path_text(temp.file("empty.txt", ""));
    send({a, b, c, path_text(temp.path)});  // the folder is skipped with a line

    EXPECT_EQ(read_file(receiver.folder / path_from_utf8("甲.txt")).value_or(""), "jia");
    EXPECT_EQ(read_file(receiver.folder / "b.bin").value_or(""), big);
    EXPECT_TRUE(sent.printed("对端剪贴板已就绪：3 个文件 / 0.2 MB"));
    EXPECT_TRUE(sent.printed("不是普通文件"));
    EXPECT_EQ(toast_titles(), (std::vector<std::string>{"正在传输文件到对端", "可以粘贴了"}));
    EXPECT_EQ(sent.toasts[0], "正在传输文件到对端|3 个文件 · 195 KB。传完前在远端 Ctrl+V 粘到的还是旧内容，稍等一下。");
    EXPECT_FALSE(clip_send_progress.in_progress.load());
    EXPECT_EQ(clip_send_progress.bytes_sent.load(), 200'003u);
    EXPECT_EQ(clip_send_progress.bytes_total.load(), 200'003u);
}

TEST_F(ClipFileSenderTest, ReceiverFailureIsShownWithItsReason) {
    receiver.ask_before_clip_files = [] { return true; };  // refuses batches pushed without a question
    const std::string a = path_text(temp.file("a.txt", "a"));
    send({a});
    EXPECT_TRUE(sent.printed("剪贴板文件发送失败："));
    // The toast announcing the transfer may come before it, so only the last title is checked.
    EXPECT_EQ(toast_titles().back(), "文件传输失败");
    EXPECT_FALSE(clip_send_progress.in_progress.load());
}

TEST_F(ClipFileSenderTest, ABatchThatThrowsStillEndsTheTransfer) {
    const std::string a = path_text(temp.file("a.txt", "a"));
    // The folder's skip line comes once before the transfer and once inside
    // the batch; the second one throws.
    int skip_lines = 0;
    setup.out.print = [&skip_lines](std::string_view line) {
        // The counter moves only on lines that match, since && skips the increment for the others.
        if (line.find("不是普通文件") != std::string_view::npos && ++skip_lines == 2) {
            throw std::runtime_error("the output is gone");
        }
    };
    EXPECT_THROW(send({a, path_text(temp.path)}), std::runtime_error);
    // A count of 2 proves that the exception came from inside the batch, after the transfer had
    // begun, and not from the earlier check.
    EXPECT_EQ(skip_lines, 2);
    EXPECT_FALSE(clip_send_progress.in_progress.load()) << "Ctrl+V in the picture window would be swallowed for good";
}

// Each file is exactly at the single-file limit of 500 MB, so only the sum can be refused: eight
// make 4000 MB and stay below 4 GiB, the ninth brings 4500 and goes over.
TEST_F(ClipFileSenderTest, RefusesMoreThanFourGibibytesBeforeOpeningAStream) {
    std::vector<std::string> paths;
    for (int i = 0; i < 9; ++i) {
        const fs::path file = temp.file(fmt::format("{}.bin", i));
        fs::resize_file(file, proto::max_offer_file_size);  // sparse
        paths.push_back(path_text(file));
    }
    send(paths);
    EXPECT_TRUE(sent.printed("剪贴板文件发送失败：一批文件总大小超过 4 GiB"));
    // The total is refused after the transfer has been announced, so the user sees the start and
    // then the failure, and in_progress has to be cleared on this path too.
    EXPECT_EQ(toast_titles(), (std::vector<std::string>{"正在传输文件到对端", "文件传输失败"}));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(clip_send_progress.in_progress.load());
}

// With no file left to send, the task ends before the announcement: no toast at all, unlike a
// batch that is too large.
TEST_F(ClipFileSenderTest, NothingSendableEndsQuietly) {
    send({path_text(temp.path / "missing.txt")});
    EXPECT_TRUE(sent.toasts.empty());
    EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace qv::viewer
