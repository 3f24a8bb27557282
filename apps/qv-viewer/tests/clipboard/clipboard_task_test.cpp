// The clipboard task against the host's real clipboard channel on loopback
// QUIC, each side with a clipboard in memory: texts cross both ways, only
// while the picture window is on screen, and never bounce back; files copied
// here reach the host's receive folder once the user agreed.
#include "clipboard/clipboard_task.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The host's output first: both programs have a "core/output.hpp".
#include "../../../qv-host/tests/served_pair.hpp"
#include "base/output.hpp"
#include "channels/clipboard_channel.hpp"
#include "files/clip_file_sender.hpp"
#include "qv/core/files.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/fake_clipboard.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "transfer/file_desk.hpp"
#include "transfer/file_receiver.hpp"
#include "viewer_lines.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Texts = std::vector<std::string>;

// Answers every question at once, as the user would, and keeps what was asked.
struct AnsweringToasts final : session::QuestionToasts {
    std::mutex mutex;
    std::vector<std::string> titles;
    bool answer = true;
    void show_question(session::ToastQuestion question, std::function<void(bool)> on_result) override {
        bool accepted = false;
        {
            std::lock_guard lock(mutex);
            titles.push_back(question.title);
            accepted = answer;
        }
        on_result(accepted);
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex);
        return titles;
    }
};

class ClipboardTask : public host::testing::ServedPair {
protected:
    void TearDown() override {
        viewer.close(0, "bye");
        if (task && task->wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the task did not end";
        ServedPair::TearDown();
    }

    void serve_host_channel() {
        serve({{host::tag_clipboard_text,
                [this](host::ChannelStream channel) {
                    host::ClipboardAccess access = host_clipboard.access<host::ClipboardAccess>();
                    access.get_files = [] { return std::optional<std::vector<std::string>>{}; };
                    return host::clipboard_channel(std::move(channel), std::move(access), printed.output());
                }},
               // The host's own batch receiver, storing in its receive folder.
               {host::tag_clip_files, [this](host::ChannelStream channel) {
                    return host::receive_clip_batch_channel(std::move(channel), host::FileDesk{}, printed.output());
                }}});
    }

    void start_task() {
        ViewerClipboard clipboard = viewer_clipboard.access<ViewerClipboard>();
        clipboard.window_visible = [this] { return visible.load(); };
        task.emplace(asio::co_spawn(io, clipboard_task({viewer, std::move(clipboard), offer_files, lines.output()}),
                                    asio::use_future));
    }

    bool host_started() { return host_printed("剪贴板同步已建立"); }

    std::optional<std::future<void>> task;
    testing::ViewerLines lines;
    qv::testing::FakeClipboard host_clipboard;
    qv::testing::FakeClipboard viewer_clipboard;
    std::atomic<bool> visible{true};
    AnsweringToasts toasts;  // the offer holds on to it until the task has ended
    ClipFilesOffer offer_files;
};

TEST_F(ClipboardTask, TextsCrossBothWaysOnceAndNeverBounceBack) {
    serve_host_channel();
    start_task();
    ASSERT_TRUE(wait_for([this] { return lines.has("剪贴板同步已开启（文本和复制的文件都双向）"); }));
    ASSERT_TRUE(host_started());

    viewer_clipboard.user_copies("你好，主机");
    viewer_clipboard.user_copies("你好，主机");  // the same text again: sent once
    ASSERT_TRUE(wait_for([this] { return host_clipboard.writes() == Texts{"你好，主机"}; }));

    host_clipboard.user_copies("host text");
    ASSERT_TRUE(wait_for([this] { return viewer_clipboard.writes() == Texts{"host text"}; }));

    // A text sent before is sent again once the host's text replaced it here
    // (the task takes note just after its write returned).
    std::this_thread::sleep_for(200ms);
    viewer_clipboard.user_copies("你好，主机");
    ASSERT_TRUE(wait_for([this] { return host_clipboard.writes().size() == 2; }));
    std::this_thread::sleep_for(300ms);  // room for an echo that must not come
    EXPECT_EQ(host_clipboard.writes(), (Texts{"你好，主机", "你好，主机"}));
    EXPECT_EQ(viewer_clipboard.writes(), Texts{"host text"}) << "neither side's own write went back";
}

// A text over the channel's limit stays on the side that copied it, which
// says so; the next text that fits crosses as usual.
TEST_F(ClipboardTask, ATextOverTheLimitIsNotSentAndTheCopyingSideIsTold) {
    std::mutex mutex;
    std::vector<std::string> host_notices;
    std::vector<std::string> viewer_notices;
    serve({{host::tag_clipboard_text, [&](host::ChannelStream channel) {
                host::ClipboardAccess access = host_clipboard.access<host::ClipboardAccess>();
                access.get_files = [] { return std::optional<std::vector<std::string>>{}; };
                access.notify = [&](std::string_view title, std::string_view body) {
                    std::lock_guard lock(mutex);
                    host_notices.push_back(fmt::format("{}|{}", title, body));
                };
                return host::clipboard_channel(std::move(channel), std::move(access), printed.output());
            }}});
    ViewerClipboard clipboard = viewer_clipboard.access<ViewerClipboard>();
    clipboard.window_visible = [this] { return visible.load(); };
    clipboard.notify = [&](std::string_view title, std::string_view body) {
        std::lock_guard lock(mutex);
        viewer_notices.push_back(fmt::format("{}|{}", title, body));
    };
    task.emplace(
        asio::co_spawn(io, clipboard_task({viewer, std::move(clipboard), offer_files, lines.output()}), asio::use_future));
    ASSERT_TRUE(wait_for([this] { return lines.has("剪贴板同步已开启（文本和复制的文件都双向）"); }));
    ASSERT_TRUE(host_started());

    const std::string too_long(1'048'577, 'x');
    viewer_clipboard.user_copies(too_long);
    host_clipboard.user_copies(too_long);
    viewer_clipboard.user_copies("fits");
    host_clipboard.user_copies("fits too");
    ASSERT_TRUE(wait_for([this] { return host_clipboard.writes() == Texts{"fits"}; }));
    ASSERT_TRUE(wait_for([this] { return viewer_clipboard.writes() == Texts{"fits too"}; }));

    std::lock_guard lock(mutex);
    const std::string told = "剪贴板文本太大，没有同步|复制的文本有 1048577 字节，超过剪贴板同步的上限 1048576 字节（1 MiB）；";
    ASSERT_EQ(viewer_notices.size(), 1u);
    EXPECT_EQ(viewer_notices[0], told + "被控端的剪贴板还是之前的内容。大段文字请存成文件再发送。");
    ASSERT_EQ(host_notices.size(), 1u);
    EXPECT_EQ(host_notices[0], told + "控制端的剪贴板还是之前的内容。大段文字请存成文件再发送。");
}

TEST_F(ClipboardTask, NothingCrossesWhileTheWindowIsHiddenAndAFailedWriteIsNotAnApplication) {
    serve_host_channel();
    start_task();
    ASSERT_TRUE(host_started());
    ASSERT_TRUE(wait_for([this] { return lines.has("剪贴板同步已开启（文本和复制的文件都双向）"); }));

    visible = false;
    host_clipboard.user_copies("while hidden");
    viewer_clipboard.user_copies("local while hidden");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(viewer_clipboard.tries(), 0);
    EXPECT_EQ(host_clipboard.writes(), Texts{});

    visible = true;
    viewer_clipboard.set_failing(true);
    host_clipboard.user_copies("X");
    ASSERT_TRUE(wait_for([this] { return viewer_clipboard.tries() == 1; }));
    viewer_clipboard.set_failing(false);
    // The user copies that very text here: the host's failed to arrive, so it
    // goes. Copied again until it does, as the task takes note of the failure
    // only once the write has returned; once sent, the copies are repeats.
    ASSERT_TRUE(wait_for([this] {
        viewer_clipboard.user_copies("X");
        return host_clipboard.writes() == Texts{"X"};
    }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host_clipboard.writes(), Texts{"X"});
}

TEST_F(ClipboardTask, CopiedFilesAreOfferedAndAcceptedOnesLandInTheHostsReceiveFolder) {
    qv::testing::TempFolder home;
    const qv::testing::ScopedEnv profile("USERPROFILE", path_text(home.path / "host"));
    const fs::path host_folder = home.path / "host" / "Downloads" / "Quillvane";
    const std::string a = path_text(home.file("甲.txt", "jia"));
    const std::string b = path_text(home.file("b.bin", std::string(300'000, 'b')));
    offer_files = start_clip_files_sender(io.get_executor(), viewer, toasts, {lines.output(), [](auto, auto) {}});
    serve_host_channel();
    start_task();
    ASSERT_TRUE(wait_for([this] { return lines.has("剪贴板同步已开启（文本和复制的文件都双向）"); }));
    ASSERT_TRUE(host_started());

    visible = false;
    viewer_clipboard.user_copies_files({a});
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(toasts.asked(), Texts{}) << "nothing is offered while the window is hidden";

    // Declined: nothing travels, and the same files are asked about again.
    visible = true;
    toasts.answer = false;
    viewer_clipboard.user_copies_files({a, b});
    toasts.answer = true;
    viewer_clipboard.user_copies_files({a, b});
    viewer_clipboard.user_copies_files({a, b});  // accepted already: not asked again
    EXPECT_EQ(toasts.asked(), (Texts{"发送 2 个文件到对端？", "发送 2 个文件到对端？"}));

    ASSERT_TRUE(wait_for([this] {
        return std::ranges::any_of(lines.now(), [](const std::string& line) {
            return line.starts_with("对端剪贴板已就绪：2 个文件 / 0.3 MB");
        });
    })) << ::testing::PrintToString(lines.now());
    EXPECT_EQ(read_file(host_folder / path_from_utf8("甲.txt")).value_or("<missing>"), "jia");
    EXPECT_EQ(read_file(host_folder / "b.bin").value_or("<missing>"), std::string(300'000, 'b'));
    std::this_thread::sleep_for(200ms);  // room for a second batch that must not come
    std::error_code ignored;
    EXPECT_EQ(std::distance(fs::directory_iterator(host_folder, ignored), fs::directory_iterator{}), 2);
    EXPECT_EQ(host_clipboard.writes(), Texts{}) << "no text went with the files";
}

TEST_F(ClipboardTask, ABadFrameFromTheHostEndsTheChannel) {
    // A host that answers the tag with a frame of tag 2.
    auto serving = asio::co_spawn(
        io,
        [](net::Connection connection) -> asio::awaitable<void> {
            auto accepting = connection.accept_bidi();
            auto stream = co_await std::move(accepting);
            if (!stream) co_return;
            std::array<std::uint8_t, 4> tag{};
            auto reading = stream->read_some(tag);
            (void)co_await std::move(reading);
            const std::uint8_t bad[] = {2, 0, 0, 0, 0};
            auto writing = stream->write_all(bad);
            (void)co_await std::move(writing);
            auto rest = qv::testing::read_to_end(*stream);
            (void)co_await std::move(rest);
        }(host),
        asio::use_future);
    start_task();
    ASSERT_EQ(serving.wait_for(10s), std::future_status::ready) << "the viewer finished its half";
    ASSERT_EQ(task->wait_for(10s), std::future_status::ready);
    EXPECT_THAT(lines.now(),
                ElementsAre("剪贴板同步已开启（文本和复制的文件都双向）",
                            "剪贴板协议错误（断开该通道）：非法的剪贴板消息（标签 2）", "剪贴板同步已停止"));
}

TEST_F(ClipboardTask, NoWatcherNoChannel) {
    serve_host_channel();
    viewer_clipboard.no_watcher = true;
    start_task();
    ASSERT_EQ(task->wait_for(10s), std::future_status::ready);
    EXPECT_THAT(lines.now(), ElementsAre("剪贴板同步：本机监听启动失败，已跳过"));
    EXPECT_TRUE(host_printed("剪贴板通道关闭")) << "the host saw the stream end";
}

}  // namespace
}  // namespace qv::viewer
