// The clipboard channel on loopback QUIC against a clipboard in memory: what
// crosses to the viewer, what is applied on the host, and what never echoes.
#include <atomic>
#include <map>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "channels/clipboard_channel.hpp"
#include "file_test_support.hpp"
#include "qv/proto/clip_text.hpp"
#include "qv/testing/fake_clipboard.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "served_pair.hpp"
#include "transfer/file_receiver.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

ClipboardAccess host_access(qv::testing::FakeClipboard& clipboard) {
    ClipboardAccess access = clipboard.access<ClipboardAccess>();
    access.get_files = [] { return std::optional<std::vector<std::string>>{}; };
    return access;
}

// The host's user says yes to every question at once.
struct SaysYes final : session::QuestionToasts {
    void show_question(session::ToastQuestion, std::function<void(bool)> on_result) override { on_result(true); }
};

class ClipboardChannel : public testing::ServedPair {
protected:
    void SetUp() override {
        ServedPair::SetUp();
        // `access` is read when the viewer opens its stream: a test may change it before.
        serve({{tag_clipboard_text, [this](ChannelStream channel) {
                    return clipboard_channel(std::move(channel), access, printed.output());
                }}});
    }

    void finish(net::QuicStream& stream) {
        run([](net::QuicStream& s) -> asio::awaitable<void> {
            auto finishing = s.finish();
            (void)co_await std::move(finishing);
        }(stream));
    }

    net::QuicStream open() {
        auto stream = run([](net::Connection viewer) -> asio::awaitable<Result<net::QuicStream>> {
            auto opening = viewer.open_bidi();
            auto opened = co_await std::move(opening);
            if (opened) {
                const std::uint8_t tag[] = {'Q', 'V', 'C', 'B'};
                auto writing = opened->write_all(tag);
                (void)co_await std::move(writing);
            }
            co_return opened;
        }(viewer));
        EXPECT_TRUE(stream);
        return stream ? std::move(*stream) : net::QuicStream{};
    }

    void write(net::QuicStream& stream, const Bytes& bytes) {
        run([](net::QuicStream& s, Bytes b) -> asio::awaitable<void> {
            auto writing = s.write_all(b);
            (void)co_await std::move(writing);
        }(stream, bytes));
    }

    // The next text the host sends, or nothing when its half ends first.
    std::optional<std::string> next_text(net::QuicStream& stream) {
        for (;;) {
            auto taken = proto::take_clip_texts(received);
            for (auto& text : taken.texts) pending.push_back(std::move(text));
            if (!pending.empty()) {
                std::string text = std::move(pending.front());
                pending.erase(pending.begin());
                return text;
            }
            std::array<std::uint8_t, 4096> chunk{};
            auto got = run(
                [](net::QuicStream& s, std::span<std::uint8_t> c) -> asio::awaitable<Result<std::size_t>> {
                    auto reading = s.read_some(c);
                    co_return co_await std::move(reading);
                }(stream, chunk),
                10s);
            if (!got || *got == 0) return std::nullopt;
            received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
        }
    }

    qv::testing::FakeClipboard clipboard;
    ClipboardAccess access = host_access(clipboard);
    Bytes received;
    std::vector<std::string> pending;
};

Bytes frame(std::string_view text) { return proto::encode_clip_text(text).value(); }

TEST_F(ClipboardChannel, TextsCrossOnceAndNeverEchoBack) {
    net::QuicStream stream = open();
    ASSERT_TRUE(host_printed("剪贴板同步已建立"));

    // Two frames in one write and one split in three: applied once each, in order.
    Bytes both = frame("远端一");
    const Bytes two = frame("two");
    both.insert(both.end(), two.begin(), two.end());
    write(stream, both);
    const Bytes three = frame("three");
    write(stream, Bytes(three.begin(), three.begin() + 2));
    write(stream, Bytes(three.begin() + 2, three.begin() + 6));
    write(stream, Bytes(three.begin() + 6, three.end()));
    write(stream, frame(""));
    ASSERT_TRUE(wait_for([&] { return clipboard.writes().size() == 4; }));
    EXPECT_EQ(clipboard.writes(), (std::vector<std::string>{"远端一", "two", "three", ""}));

    // None of those writes went back; the user's copies do, repeats only
    // after something else was copied.
    clipboard.user_copies("A");
    EXPECT_EQ(next_text(stream), "A");
    clipboard.user_copies("A");
    clipboard.user_copies("B");
    EXPECT_EQ(next_text(stream), "B");
    clipboard.user_copies("A");
    EXPECT_EQ(next_text(stream), "A");

    // A text from the viewer replaces what the viewer was sent: copying A
    // again afterwards goes out again.
    write(stream, frame("C"));
    ASSERT_TRUE(wait_for([&] { return clipboard.writes().size() == 5; }));
    clipboard.user_copies("C");  // still the viewer's own text
    clipboard.user_copies("A");
    EXPECT_EQ(next_text(stream), "A");
}

TEST_F(ClipboardChannel, AFailedWriteIsNotTakenForTheViewersText) {
    net::QuicStream stream = open();
    ASSERT_TRUE(host_printed("剪贴板同步已建立"));
    {
        std::lock_guard lock(clipboard.mutex);
        clipboard.fail_writes = true;
    }
    write(stream, frame("D"));
    ASSERT_TRUE(wait_for([&] { return clipboard.tries() == 1; }));
    std::this_thread::sleep_for(100ms);  // the channel takes the failure in
    {
        std::lock_guard lock(clipboard.mutex);
        clipboard.fail_writes = false;
    }
    clipboard.user_copies("D");
    EXPECT_EQ(next_text(stream), "D");
}

TEST_F(ClipboardChannel, ABadFrameEndsTheChannel) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::string line;
    };
    Bytes too_long{1};
    put_u32_le(too_long, 1'048'577);
    const Case cases[] = {
        {"wrong tag", {2, 0, 0, 0, 0}, "剪贴板协议错误（断开该通道）：非法的剪贴板消息（标签 2）"},
        {"invalid UTF-8", {1, 2, 0, 0, 0, 0xC3, 0x28}, "剪贴板协议错误（断开该通道）：非法的剪贴板消息（标签 1）"},
        {"over 1 MiB", too_long, "剪贴板协议错误（断开该通道）：剪贴板文本超过 1048576 字节"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        net::QuicStream stream = open();
        Bytes bytes = frame("before");
        bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        write(stream, bytes);
        EXPECT_EQ(next_text(stream), std::nullopt) << "the host's half ends";
        EXPECT_TRUE(host_printed(c.line));
        EXPECT_EQ(clipboard.writes().back(), "before");
    }
    EXPECT_TRUE(host_printed("剪贴板通道关闭"));
}

// The viewer's side of clipboard-file batches: every "QVCP" stream the host
// opens is received into `folder`, until the connection ends.
asio::awaitable<void> receive_batches(net::Connection viewer, fs::path folder) {
    FileDesk desk;
    desk.notify = [](std::string_view, std::string_view) {};
    desk.set_clipboard_files = [](const std::vector<std::string>&) { return true; };
    desk.receive_folder = [folder] { return folder; };
    for (;;) {
        auto accepting = viewer.accept_bidi();
        auto stream = co_await std::move(accepting);
        if (!stream) co_return;
        auto tagging = qv::testing::read_exactly(*stream, 4);
        const Bytes tag = co_await std::move(tagging);
        if (std::string(tag.begin(), tag.end()) != "QVCP") co_return;
        testing::Printed ignored;
        auto receiving = receive_clip_batch(*stream, desk, ignored.output());
        (void)co_await std::move(receiving);
    }
}

// Lists the host's user accepted are sent even when the channel ends while
// the sender still waits for more lists to merge.
TEST_F(ClipboardChannel, ListsAcceptedBeforeTheChannelEndsAreAllSent) {
    qv::testing::TempFolder folder;
    const fs::path a = folder.file("a.txt", "AAA");
    const fs::path b = folder.file("b.txt", "BBBB");
    const fs::path received_folder = folder.path / "received";
    access = clipboard.access<ClipboardAccess>();
    access.toasts = std::make_shared<SaysYes>();
    access.clip_file_times = ClipFileSenderTimes{300ms, 500ms, 5s};
    asio::co_spawn(io, receive_batches(viewer, received_folder), asio::detached);

    net::QuicStream stream = open();
    ASSERT_TRUE(host_printed("剪贴板同步已建立"));
    clipboard.user_copies_files({path_text(a)});
    clipboard.user_copies_files({path_text(b)});
    finish(stream);
    ASSERT_TRUE(host_printed("剪贴板通道关闭"));

    const std::map<std::string, std::string> both{{"a.txt", "AAA"}, {"b.txt", "BBBB"}};
    wait_for([&] { return testing::folder_files(received_folder) == both; });
    EXPECT_EQ(testing::folder_files(received_folder), both);
}

// A batch still waiting for the viewer's receipt when the channel ends
// belongs to the session: the sender ends with it, and says nothing after.
TEST_F(ClipboardChannel, TheSenderEndsWithTheSession) {
    qv::testing::TempFolder folder;
    const fs::path a = folder.file("a.txt", "AAA");
    access = clipboard.access<ClipboardAccess>();
    access.toasts = std::make_shared<SaysYes>();
    const auto shown = std::make_shared<std::atomic<int>>(0);
    access.notify = [shown](std::string_view, std::string_view) { ++*shown; };
    access.clip_file_times = ClipFileSenderTimes{50ms, 2s, 2s};

    net::QuicStream stream = open();
    ASSERT_TRUE(host_printed("剪贴板同步已建立"));
    clipboard.user_copies_files({path_text(a)});
    // The viewer never answers the batch: the sender waits for its receipt.
    std::this_thread::sleep_for(300ms);
    finish(stream);
    ASSERT_TRUE(host_printed("剪贴板通道关闭"));

    run(accepting->abort_and_wait());
    accepting.reset();
    const std::size_t lines = printed.now().size();
    const int toasts = shown->load();
    std::this_thread::sleep_for(3s);  // past the receipt's wait
    EXPECT_EQ(printed.now().size(), lines) << printed.now().back();
    EXPECT_EQ(shown->load(), toasts);
}

TEST_F(ClipboardChannel, NoWatcherNoChannel) {
    clipboard.no_watcher = true;
    net::QuicStream stream = open();
    EXPECT_EQ(next_text(stream), std::nullopt);
    EXPECT_TRUE(host_printed("剪贴板同步：启动监听失败，关闭该通道"));
}

}  // namespace
}  // namespace qv::host
