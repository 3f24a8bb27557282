// The viewer's file sender over loopback QUIC against a receiver of the
// "QVFL" stream on the other connection.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "../../../qv-host/tests/quic_pair.hpp"
#include "file_test_support.hpp"
#include "files/file_sender.hpp"
#include "files/incoming_streams.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::viewer {
namespace {

using testing::files_in;

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    return data;
}

class FileSenderTest : public host::testing::QuicPair {
protected:
    qv::testing::TempFolder temp;
    testing::Recorder sent_record;
    testing::Recorder received_record;
    FileSenderSetup sender;
    IncomingSetup receiver;

    void SetUp() override {
        QuicPair::SetUp();
        sender.out = sent_record.output();
        sender.notify = sent_record.desktop().notify;
        receiver.out = received_record.output();
        receiver.desktop = received_record.desktop();
        receiver.folder = temp.path / "收件";
    }

    // The other side: each stream served by the real receiver, or by `serve`.
    void serve_streams(std::function<asio::awaitable<void>(net::QuicStream)> serve = {}) {
        if (!serve) {
            serve = [this](net::QuicStream stream) -> asio::awaitable<void> {
                auto handling = handle_incoming_stream(stream, receiver);
                (void)co_await std::move(handling);
            };
        }
        asio::co_spawn(
            io,
            [](net::Connection connection, auto serve) -> asio::awaitable<void> {
                for (;;) {
                    auto accepting = connection.accept_bidi();
                    auto accepted = co_await std::move(accepting);
                    if (!accepted) co_return;
                    asio::co_spawn(co_await asio::this_coro::executor, serve(std::move(*accepted)), asio::detached);
                }
            }(host, serve),
            asio::detached);
    }

    SendOutcome send(const std::string& path) { return run(send_one_file(viewer, path, sender)); }

    bool toasted(std::string_view title) {
        for (const auto& toast : sent_record.toasts) {
            if (toast.substr(0, toast.find('|')) == title) return true;
        }
        return false;
    }
};

TEST_F(FileSenderTest, DeliversTheSameBytes) {
    serve_streams();
    const std::string data = pattern(3'000'000);
    const fs::path file = temp.file("数据.bin", data);
    const fs::path empty = temp.file("空.txt", "");
    const fs::path longest = temp.path / (std::string(251, 'n') + ".bin");  // 255 bytes
    std::ofstream(longest, std::ios::binary) << "x";

    EXPECT_EQ(send(path_text(file)), SendOutcome::Delivered);
    EXPECT_EQ(send(path_text(empty)), SendOutcome::Delivered);
    EXPECT_EQ(send(path_text(longest)), SendOutcome::Delivered);

    EXPECT_EQ(read_file(receiver.folder / path_from_utf8("数据.bin")).value_or(""), data);
    EXPECT_EQ(read_file(receiver.folder / path_from_utf8("空.txt")).value_or("?"), "");
    EXPECT_EQ(files_in(receiver.folder).size(), 3u);
    EXPECT_TRUE(sent_record.printed("开始发送「数据.bin」（3000000 字节）…"));
    EXPECT_TRUE(sent_record.printed("文件已送达「数据.bin」：3000000 字节，用时"));
    EXPECT_EQ(sent_record.toasts.front(), "正在发送|数据.bin");
    EXPECT_EQ(sent_record.toasts.at(1), "发送完成|数据.bin");
}

// The session ended on this side mid-send (the picture window closed): the
// failure says so, and does not blame the host.
TEST_F(FileSenderTest, ASendCutOffByThisSidesCloseIsNotBlamedOnTheHost) {
    std::atomic<bool> offered{false};
    serve_streams([&offered](net::QuicStream stream) -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> first{};
        auto reading = stream.read_some(first);
        (void)co_await std::move(reading);
        offered = true;
        // Reads no more: the sender stalls on flow control until the close.
        asio::steady_timer stall(co_await asio::this_coro::executor, std::chrono::seconds(30));
        auto waiting = stall.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
    });
    const fs::path file = temp.file("big.bin", pattern(40'000'000));
    std::thread closer([&] {
        for (int i = 0; i < 500 && !offered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        viewer.close(0, "bye");
    });
    EXPECT_EQ(send(path_text(file)), SendOutcome::Interrupted);
    closer.join();
    ASSERT_TRUE(offered) << "the host side read the offer within 5 s";
    ASSERT_EQ(sent_record.toasts.size(), 2u);
    EXPECT_EQ(sent_record.toasts[1],
              "发送失败|big.bin\n发送没有完成：本机结束了这次会话（画面窗口已关闭或控制端已退出）");
    for (const auto& toast : sent_record.toasts) EXPECT_EQ(toast.find("对端"), std::string::npos) << toast;
}

TEST_F(FileSenderTest, RefusesBeforeOpeningAStream) {
    bool opened = false;
    serve_streams([&](net::QuicStream) -> asio::awaitable<void> {
        opened = true;
        co_return;
    });
    const fs::path folder = temp.path / "目录";
    fs::create_directories(folder);
    const fs::path large = temp.file("large.bin");
    fs::resize_file(large, proto::max_offer_file_size + 1);
    // 86 Chinese characters: 258 bytes of UTF-8, a valid name on Windows
    // (not on Linux, whose limit is 255 bytes: the row is left out there).
    std::string chinese;
    for (int i = 0; i < 86; ++i) chinese += "文";
    const fs::path long_name = temp.path / path_from_utf8(chinese);
    std::ofstream(long_name, std::ios::binary) << "x";

    const std::pair<fs::path, std::string> cases[] = {
        {folder, path_text(folder) + " 不是普通文件（暂不支持整个目录）"},
        {temp.path / "missing.bin", "读取 " + path_text(temp.path / "missing.bin") + " 失败"},
        {large, path_text(large) + " 超过 500 MB 上限（单个文件）"},
        {long_name, proto::display(proto::FileOfferError::NameLength)},
    };
    for (const auto& [path, text] : cases) {
        std::error_code missing;
        if (path == long_name && !fs::exists(long_name, missing)) continue;
        sent_record.toasts.clear();
        EXPECT_EQ(send(path_text(path)), SendOutcome::Failed) << text;
        EXPECT_TRUE(sent_record.printed("发送 " + path_text(path) + " 失败：" + text)) << text;
        ASSERT_EQ(sent_record.toasts.size(), 2u);
        EXPECT_EQ(sent_record.toasts[0].substr(0, sent_record.toasts[0].find('|')), "正在发送");
        EXPECT_EQ(sent_record.toasts[1].substr(0, sent_record.toasts[1].find('|')), "发送失败");
    }
    EXPECT_FALSE(opened);
}

TEST_F(FileSenderTest, OffersAFileOfExactlyTheLimit) {
    std::optional<proto::FileOffer> seen;
    serve_streams([&seen](net::QuicStream stream) -> asio::awaitable<void> {
        Bytes buffer(4 + proto::max_file_offer_size);
        std::size_t have = 0;
        while (!seen) {
            auto reading = stream.read_some(std::span(buffer).subspan(have));
            auto got = co_await std::move(reading);
            if (!got || *got == 0) co_return;
            have += *got;
            auto parsed = proto::parse_file_offer(std::span(buffer).subspan(4, have > 4 ? have - 4 : 0));
            if (auto* offer = std::get_if<proto::FileOffer>(&parsed)) seen = *offer;
        }
        stream.stop(0);  // 500 MB need not travel to prove the offer
    });
    const fs::path limit = temp.file("limit.bin");
    fs::resize_file(limit, proto::max_offer_file_size);  // sparse
    EXPECT_EQ(send(path_text(limit)), SendOutcome::Interrupted);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size, proto::max_offer_file_size);
}

// The host's answer when it could not store the file, or none at all.
struct ReceiptCase {
    const char* label;
    std::optional<std::string> receipt;
    SendOutcome outcome;
    std::string line;
};

class ReceiptOutcomes : public FileSenderTest, public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(ReceiptOutcomes, AreFailuresNeverDone) {
    const fs::path file = temp.file("a.txt", "abc");
    sender.receipt_limit = std::chrono::milliseconds(300);
    auto answer = GetParam().receipt;
    serve_streams([answer](net::QuicStream stream) -> asio::awaitable<void> {
        auto draining = qv::testing::read_to_end(stream);
        (void)co_await std::move(draining);
        if (answer) {
            const Bytes receipt = proto::encode_receipt(proto::receipt_failed, *answer);
            auto writing = stream.write_all(receipt);
            (void)co_await std::move(writing);
            auto finishing = stream.finish();
            (void)co_await std::move(finishing);
        } else {
            // Holds the stream open without a word until the sender gives up.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
            co_await timer.async_wait(asio::use_awaitable);
        }
    });
    EXPECT_EQ(send(path_text(file)), GetParam().outcome);
    EXPECT_TRUE(sent_record.printed("发送 " + path_text(file) + " 失败：" + GetParam().line)) << GetParam().line;
    EXPECT_FALSE(toasted("发送完成"));
    EXPECT_TRUE(toasted("发送失败"));
    // The host's words are shown escaped, cut when long.
    for (const auto& line : sent_record.lines) EXPECT_FALSE(qv::testing::steers_a_console(line)) << line;
}

std::string every_trick() {
    std::string text;
    for (const auto& hostile : qv::testing::hostile_texts()) text += hostile.text;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Receipts, ReceiptOutcomes,
    ::testing::Values(ReceiptCase{"failed", "磁盘已满\x1b[2J", SendOutcome::Failed, "被控端保存失败：磁盘已满\\x1b[2J"},
                      ReceiptCase{"long_text", std::string(65'535, 'r'), SendOutcome::Failed,
                                  "被控端保存失败：" + std::string(400, 'r') + std::string(cut_mark)},
                      ReceiptCase{"tricks", every_trick(), SendOutcome::Failed, "被控端保存失败：清屏\\x1b[2J"},
                      ReceiptCase{"none_in_time", std::nullopt, SendOutcome::Interrupted,
                                  "没收到被控端回执（对端版本可能不支持文件传输，流被关闭）"}),
    [](const auto& info) { return std::string(info.param.label); });

// The file is changed while flow control holds the sender back: it must give
// the stream up rather than send other bytes than it offered.
class ChangedWhileSent : public FileSenderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangedWhileSent, FailsTheStreamAndLeavesNoFile) {
    const bool grows = GetParam();
    const fs::path file = temp.file("变化.bin", pattern(8'000'000));
    auto handled = std::make_shared<std::atomic<bool>>(false);
    serve_streams([this, file, grows, handled](net::QuicStream stream) -> asio::awaitable<void> {
        if (grows) {
            std::ofstream(file, std::ios::binary | std::ios::app) << "more";
        } else {
            fs::resize_file(file, 2'000'000);
        }
        auto handling = handle_incoming_stream(stream, receiver);
        (void)co_await std::move(handling);
        *handled = true;
    });
    EXPECT_EQ(send(path_text(file)), SendOutcome::Failed);
    EXPECT_TRUE(sent_record.printed(grows ? "在发送途中变大了" : "在发送途中变小了"));
    EXPECT_TRUE(toasted("发送失败"));
    // The receiver has seen the reset (and is done with the fixture's
    // setup): no file, no ".part" once the write in progress is done.
    for (int i = 0; i < 500 && !*handled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(*handled);
    for (int i = 0; i < 100 && !files_in(receiver.folder).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(files_in(receiver.folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChangedWhileSent, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "grows" : "shrinks"; });

// What the run's end reads: a refused path (a folder, a missing file) is
// settled as not delivered, one cut off by the connection stays pending for
// the next session, and both count as never arrived.
TEST_F(FileSenderTest, CommandLinePathsNotSentStayForTheNextSessionAndCountAsNotDelivered) {
    serve_streams();
    const fs::path good = temp.file("good.txt", "g");
    const fs::path folder = temp.path / "folder";
    const fs::path missing = temp.path / "missing.txt";
    fs::create_directories(folder);
    auto backlog = std::make_shared<SendFileBacklog>(
        std::vector<std::string>{path_text(good), path_text(folder), path_text(missing), path_text(good)});
    sender.backlog = backlog;

    // This session delivers one file, refuses the folder and the missing
    // file, then the connection goes before the fourth path.
    auto queue = make_file_send_queue(io.get_executor());
    queue->try_send(asio::error_code{}, FileSendList{{path_text(good), path_text(folder), path_text(missing)}, true});
    auto task = asio::co_spawn(io, send_files_task(viewer, queue, sender), asio::use_future);
    // Until the first file has been delivered and the others refused:
    // seconds on a loaded machine under Wine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (backlog->pending().size() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    viewer.close(0, "bye");
    ASSERT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    queue->try_send(asio::error_code{}, FileSendList{{path_text(good)}, true});  // never taken

    EXPECT_EQ(backlog->pending(), std::vector<std::string>{path_text(good)});
    EXPECT_EQ(backlog->not_delivered(),
              (std::vector<std::string>{path_text(folder), path_text(missing), path_text(good)}));
    EXPECT_EQ(files_in(receiver.folder), std::vector<std::string>{"good.txt"});
}

TEST(DroppedFiles, GoToTheQueueOfTheLastPublishingSessionWhileItLives) {
    asio::io_context io;
    auto first = make_file_send_queue(io.get_executor());
    auto second = make_file_send_queue(io.get_executor());
    queue_dropped_files({"a"});  // nothing published yet: lost
    publish_dropped_files_sender(first);
    publish_dropped_files_sender(second);
    queue_dropped_files({"b", "c"});
    queue_dropped_files({});
    EXPECT_FALSE(first->ready());
    ASSERT_TRUE(second->ready());
    second->try_receive([](asio::error_code, FileSendList list) {
        EXPECT_EQ(list.paths, (std::vector<std::string>{"b", "c"}));
        EXPECT_FALSE(list.from_backlog);
    });
    EXPECT_FALSE(second->ready());
    second.reset();
    queue_dropped_files({"d"});  // the session is gone: lost without a word
}

}  // namespace
}  // namespace qv::viewer
