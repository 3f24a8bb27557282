#include <gtest/gtest.h>

#include <thread>

#include <asio/io_context.hpp>

#include "qv/session/clip_question.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/testing/temp_folder.hpp"

namespace {

using namespace qv::session;
using qv::testing::TempFolder;

// Keeps the questions and their completions, as the toast service would.
struct RecordingToasts : QuestionToasts {
    std::vector<ToastQuestion> questions;
    std::vector<std::function<void(bool)>> pending;
    void show_question(ToastQuestion question, std::function<void(bool)> on_result) override {
        questions.push_back(std::move(question));
        pending.push_back(std::move(on_result));
    }
};

struct Fixture : ::testing::Test {
    TempFolder dir;
    asio::io_context io;
    std::shared_ptr<ClipFileQueue> queue = make_clip_file_queue(io.get_executor());
    std::shared_ptr<LastOfferedFiles> last_offered = std::make_shared<LastOfferedFiles>();
    RecordingToasts toasts;
    std::vector<std::string> copied;

    void SetUp() override {
        dir.file("a.txt", std::string(2048, 'a'));
        dir.file("b.txt", "b");
        copied = {dir.text("a.txt"), dir.text("b.txt")};
    }

    bool ask(std::vector<std::string> paths) { return ask_to_send_clip_files(paths, toasts, queue, last_offered); }

    std::vector<std::vector<std::string>> queued() {
        std::vector<std::vector<std::string>> lists;
        while (queue->try_receive(
            [&](asio::error_code, std::vector<std::string> list) { lists.push_back(std::move(list)); })) {
        }
        return lists;
    }

    bool remembered() {
        std::lock_guard lock(last_offered->mutex);
        return last_offered->value.has_value();
    }
};

using ClipFilesQuestion = Fixture;

TEST_F(ClipFilesQuestion, AsksWithTheSummaryAndFixedTexts) {
    ASSERT_TRUE(ask(copied));
    ASSERT_EQ(toasts.questions.size(), 1u);
    EXPECT_EQ(toasts.questions[0],
              (ToastQuestion{"发送 2 个文件给控制端？", "a.txt 等 2 个 · 2 KB\n传输会占用上行带宽，远程画面可能变卡",
                             "发送", "取消", 5}));
    EXPECT_TRUE(remembered());
}

TEST_F(ClipFilesQuestion, AcceptingQueuesThePathsAndTheSameFilesAreNotAskedAgain) {
    ASSERT_TRUE(ask(copied));
    toasts.pending[0](true);
    EXPECT_EQ(queued(), (std::vector<std::vector<std::string>>{copied}));
    EXPECT_TRUE(remembered());
    EXPECT_FALSE(ask(copied));
    EXPECT_EQ(toasts.questions.size(), 1u);
}

TEST_F(ClipFilesQuestion, DecliningForgetsTheFilesSoCopyingThemAgainAsksAgain) {
    ASSERT_TRUE(ask(copied));
    toasts.pending[0](false);
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(remembered());
    EXPECT_TRUE(ask(copied));
}

TEST_F(ClipFilesQuestion, AQuestionDroppedUnansweredCountsAsDeclined) {
    ASSERT_TRUE(ask(copied));
    toasts.pending.clear();
    EXPECT_FALSE(remembered());
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(ask(copied));
}

TEST_F(ClipFilesQuestion, OnlyTheFirstAnswerCountsAndCopiesShareIt) {
    ASSERT_TRUE(ask(copied));
    auto copy = toasts.pending[0];
    copy(true);
    toasts.pending[0](false);
    toasts.pending.clear();
    copy = nullptr;
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_TRUE(remembered());
}

TEST_F(ClipFilesQuestion, AnswerFromAnotherThreadAndAClosedQueue) {
    ASSERT_TRUE(ask(copied));
    std::thread toast_thread([&] { toasts.pending[0](true); });
    toast_thread.join();
    EXPECT_EQ(queued().size(), 1u);

    dir.file("c.txt", "c");
    ASSERT_TRUE(ask({dir.text("c.txt")}));
    queue->close();
    toasts.pending[1](true);  // the sender task has ended: dropped without notice
    EXPECT_TRUE(remembered());
}

TEST_F(ClipFilesQuestion, FilesInTheReceiveFolderAreNeverOffered) {
    const std::string received = "C:\\Users\\X\\Downloads\\Quillvane\\got.txt";
    EXPECT_FALSE(ask({received}));
    EXPECT_TRUE(toasts.questions.empty());
    EXPECT_FALSE(remembered());
    ASSERT_TRUE(ask({received, dir.text("b.txt")}));
    EXPECT_EQ(toasts.questions[0].title, "发送 1 个文件给控制端？");
    toasts.pending[0](true);
    EXPECT_EQ(queued(), (std::vector<std::vector<std::string>>{{dir.text("b.txt")}}));
}

TEST_F(ClipFilesQuestion, ChangedFilesAreAskedAboutAgain) {
    ASSERT_TRUE(ask(copied));
    toasts.pending[0](true);
    const auto a = dir.path / "a.txt";
    qv::fs::last_write_time(a, qv::fs::last_write_time(a) + std::chrono::seconds(5));
    EXPECT_TRUE(ask(copied));
}

}  // namespace
