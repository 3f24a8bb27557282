// The viewer's side of the host's file streams over in-memory pipes: the
// host's end is written with the libraries' records, cut into reads of
// chosen sizes.
#include <gtest/gtest.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "file_test_support.hpp"
#include "files/incoming_streams.hpp"
#include "qv/core/memory_stream.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"

namespace qv::viewer {
namespace {

using testing::append;
using testing::files_in;
using testing::settled_files_in;
using testing::offer_bytes;
using testing::raw_offer;

// With Finish the host closes its writing side and stays to read the answers. With Abort it
// destroys its stream unfinished, so no answer can be read back.
enum class HostEnd { Finish, Abort };

// Each receipt is an ok byte, a little-endian 16-bit text length and the text. The bytes 0, 2, 0,
// 'n', 'o' make one failed receipt "no" and move `at` on by 5.
std::vector<proto::Receipt> receipts_in(const Bytes& bytes) {
    std::vector<proto::Receipt> out;
    std::size_t at = 0;
    // `at` moves only past records that were found complete, so it never exceeds the size and this
    // unsigned subtraction cannot wrap.
    while (bytes.size() - at >= 3) {
        const std::size_t len = get_u16_le(std::span(bytes).subspan(at + 1));
        // A record cut short ends the parse. The complete receipts before it are still returned,
        // so tests check the count before they trust an index.
        if (bytes.size() - at < 3 + len) break;
        out.push_back({bytes[at] != 0, std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 3),
                                                   bytes.begin() + static_cast<std::ptrdiff_t>(at + 3 + len))});
        at += 3 + len;
    }
    return out;
}

// The placeholder makes a missing file show up as a readable mismatch in the comparison, with no
// empty optional to dereference.
std::string contents(const fs::path& path) {
    auto text = read_file(path);
    return text ? *text : std::string("<unreadable>");
}

// Each test gets its own temporary folder, recorder and setup. A test changes `setup` or `record`
// first and then calls exchange(), which runs the real handler against a scripted host.
class IncomingTest : public ::testing::Test {
protected:
    qv::testing::TempFolder temp;
    testing::Recorder record;
    IncomingSetup setup;
    // What handle_incoming_stream returned in the latest exchange(): true is expected after a file
    // stored in full, false after a batch refused with its data still coming.
    bool drained = false;

    IncomingTest() {
        setup.out = record.output();
        setup.desktop = record.desktop();
        // The folder is only named here, not created. The receiver has to make it, which lets one
        // test put a plain file in its place.
        setup.folder = temp.path / "recv";
        // The decision is sent before this returns, so it is already in the slot when the handler
        // comes to wait for it. Tests about other answers replace this callback.
        setup.ask = [](BannerRequest request) {
            request.sender.send(BannerDecision::Accept);
            return true;
        };
    }

    // The host writes `sent` (then finishes or drops its end) and reads the
    // viewer's answers to the end.
    Bytes exchange(const Bytes& sent, HostEnd end = HostEnd::Finish, std::size_t max_read = 0) {
        MemoryPipe pipe = memory_pipe({max_read});
        // Stream and data are parameters, not captures: the coroutine's frame then owns them
        // across every suspension, even after the lambda object itself is gone.
        auto host = [](std::unique_ptr<MemoryStream> stream, Bytes data, HostEnd how) -> asio::awaitable<Bytes> {
            auto writing = stream->write_all(data);
            (void)co_await std::move(writing);
            if (how == HostEnd::Abort) {
                // Dropping the stream without finish() is what makes this a broken connection and
                // not a normal end. The empty result means that abort cases can only be judged by
                // what the viewer recorded.
                stream.reset();
                co_return Bytes{};
            }
            // The end of the data must be announced before the answers are read. A viewer still
            // waiting for more bytes would not answer, and both sides would wait for each other.
            auto finishing = stream->finish();
            (void)co_await std::move(finishing);
            auto reading = qv::testing::read_to_end(*stream);
            co_return co_await std::move(reading);
        };
        // The two ends run together because each waits for the other. The host's end is moved into
        // its coroutine so that it can be destroyed there, while the viewer's end stays owned by
        // `pipe` until both are done.
        auto [replies, was_drained] =
            qv::testing::run_pair(host(std::move(pipe.first), sent, end), handle_incoming_stream(*pipe.second, setup));
        drained = was_drained;
        return replies;
    }
};

// The offered size is taken from the data, so this stream is always consistent. Cases that need a
// wrong size or a bad name use raw_offer through failure().
Bytes single(std::string_view name, std::string_view data) {
    Bytes out;
    append(out, "QVFL");
    append(out, offer_bytes(name, data.size()));
    append(out, data);
    return out;
}

// `max_read` is handed to the pipe to limit its reads, and `size` is the length of the file sent.
struct SplitCase {
    std::size_t max_read;
    std::size_t size;
};

class SingleFileSplits : public IncomingTest, public ::testing::WithParamInterface<SplitCase> {};

// Wherever the reads are cut, the stored file must equal the sent one, with one receipt, one toast
// and nothing else left in the folder.
TEST_P(SingleFileSplits, StoresExactlyTheOfferedBytes) {
    std::string data(GetParam().size, '\0');
    // 251 is prime, so the bytes run through all values from 0 to 250 before repeating: 0, 131, 11
    // (262 - 251) and so on. A lost, doubled or shifted byte therefore shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    const auto replies = receipts_in(exchange(single("报告.bin", data), HostEnd::Finish, GetParam().max_read));

    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok) << replies[0].text;
    EXPECT_EQ(files_in(setup.folder), std::vector<std::string>{"报告.bin"});
    EXPECT_EQ(contents(setup.folder / path_from_utf8("报告.bin")), data);
    EXPECT_TRUE(record.printed("收到文件："));
    EXPECT_EQ(record.toasts,
              std::vector<std::string>{"已收到文件|" + path_text(setup.folder / path_from_utf8("报告.bin"))});
    EXPECT_TRUE(drained);
}

// Reads of one byte cut through the tag and the offer as well as the data. The two cases of size 0
// have no data after the offer and must still give a stored file and a good receipt.
INSTANTIATE_TEST_SUITE_P(Splits, SingleFileSplits,
                         ::testing::Values(SplitCase{1, 2000}, SplitCase{7, 70'000}, SplitCase{0, 600'000},
                                           SplitCase{0, 0}, SplitCase{1, 0}));

// `receipt` is the exact failure text. It stays empty for Abort cases, where the test compares
// only a fixed beginning.
struct FailureCase {
    const char* label;
    Bytes sent;
    HostEnd end;
    std::string receipt;
};

class SingleFileFailures : public IncomingTest, public ::testing::WithParamInterface<FailureCase> {};

// Every failure is answered to the host and said once here as well: one
// line on standard error and one toast.
TEST_P(SingleFileFailures, AnswerFailedLeaveNothingAndSayItOnce) {
    const auto replies = receipts_in(exchange(GetParam().sent, GetParam().end));
    // Only a host that finished can read its receipt. There, the same text must appear in the
    // receipt, the error line and the toast, each behind its own prefix.
    if (GetParam().end == HostEnd::Finish) {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_FALSE(replies[0].ok);
        EXPECT_EQ(replies[0].text, GetParam().receipt);
        EXPECT_EQ(record.errors, std::vector<std::string>{"接收文件失败：" + GetParam().receipt});
        EXPECT_EQ(record.toasts, std::vector<std::string>{"接收文件失败|" + GetParam().receipt});
    } else {
        ASSERT_EQ(record.errors.size(), 1u);
        EXPECT_TRUE(record.errors[0].starts_with("接收文件失败：连接中断")) << record.errors[0];
        ASSERT_EQ(record.toasts.size(), 1u);
        EXPECT_TRUE(record.toasts[0].starts_with("接收文件失败|连接中断")) << record.toasts[0];
    }
    // No final file and no ".part" either.
    EXPECT_EQ(settled_files_in(setup.folder, {}), std::vector<std::string>{});
}

// The size is given apart from the data so that the two can disagree: size 10 with "12345" must be
// reported as 5 / 10 bytes. `label` is kept as a bare pointer, so pass a string literal.
FailureCase failure(const char* label, std::string_view offer_name, std::uint64_t size, std::string_view data,
                    HostEnd end, std::string receipt) {
    Bytes sent;
    append(sent, "QVFL");
    append(sent, raw_offer(offer_name, size));
    append(sent, data);
    return {label, sent, end, std::move(receipt)};
}

// In "aborted_after_the_data" all five offered bytes are sent and the file must still be
// discarded: having every byte is not enough, the host must also end its stream normally.
// "more_than_offered" sends five bytes against an offer of four.
INSTANTIATE_TEST_SUITE_P(
    Failures, SingleFileFailures,
    ::testing::Values(
        failure("empty_name", "", 5, "12345", HostEnd::Finish,
                "文件提议非法：" + proto::display(proto::FileOfferError::NameLength)),
        failure("name_not_utf8", "r\xE9sum\xE9s.txt", 5, "12345", HostEnd::Finish,
                "文件提议非法：" + proto::display(proto::FileOfferError::NameNotUtf8)),
        failure("too_large", "a.bin", proto::max_offer_file_size + 1, "", HostEnd::Finish,
                "文件提议非法：" + proto::display(proto::FileOfferError::TooLarge)),
        FailureCase{"cut_offer", Bytes{'Q', 'V', 'F', 'L', 5, 0, 'a'}, HostEnd::Finish, "没收到有效的文件提议"},
        failure("half_the_data", "a.bin", 10, "12345", HostEnd::Finish, "连接中断，文件不完整（5 / 10 字节）"),
        failure("more_than_offered", "a.bin", 4, "12345", HostEnd::Finish, "数据超过声明的文件大小"),
        failure("aborted_after_the_data", "a.bin", 5, "12345", HostEnd::Abort, ""),
        failure("aborted_midway", "a.bin", 10, "12345", HostEnd::Abort, "")),
    [](const auto& info) { return std::string(info.param.label); });

// A receive folder that cannot be made (a file stands in its place).
TEST_F(IncomingTest, AFolderThatCannotBeMadeIsSaidOnceHere) {
    { std::ofstream(setup.folder) << "in the way"; }
    const auto replies = receipts_in(exchange(single("a.bin", "12345")));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    // Only the beginning is fixed here. The checks below reuse the received text, so the receipt,
    // the error line and the toast must agree word for word.
    EXPECT_TRUE(replies[0].text.starts_with("创建保存目录失败：")) << replies[0].text;
    EXPECT_EQ(record.errors, std::vector<std::string>{"接收文件失败：" + replies[0].text});
    EXPECT_EQ(record.toasts, std::vector<std::string>{"接收文件失败|" + replies[0].text});
}

// Both files are sent under one name at the same time. Each must end up whole in a file of its
// own, the later one under a numbered name.
TEST_F(IncomingTest, TwoStreamsWithOneNameNeverShareAFile) {
    const std::string first(50'000, 'x');
    const std::string second(50'000, 'y');
    // A cap of 1000 on reads of a 50,000-byte file means many steps per file, so the two transfers
    // can overlap while both are incomplete.
    MemoryPipe a = memory_pipe({1000});
    MemoryPipe b = memory_pipe({1000});
    auto host = [](std::unique_ptr<MemoryStream> stream, Bytes data) -> asio::awaitable<Bytes> {
        auto writing = stream->write_all(data);
        (void)co_await std::move(writing);
        auto finishing = stream->finish();
        (void)co_await std::move(finishing);
        auto reading = qv::testing::read_to_end(*stream);
        co_return co_await std::move(reading);
    };
    // Declared after the pipes and so destroyed before them: the handlers hold references to the
    // pipes' viewer ends.
    asio::io_context io;
    auto ra = asio::co_spawn(io, host(std::move(a.first), single("同名.txt", first)), asio::use_future);
    auto rb = asio::co_spawn(io, host(std::move(b.first), single("同名.txt", second)), asio::use_future);
    auto va = asio::co_spawn(io, handle_incoming_stream(*a.second, setup), asio::use_future);
    auto vb = asio::co_spawn(io, handle_incoming_stream(*b.second, setup), asio::use_future);
    // Nothing runs until this call, and it returns once all four coroutines are done, so the get()
    // calls below do not block.
    io.run();
    EXPECT_TRUE(receipts_in(ra.get()).at(0).ok);
    EXPECT_TRUE(receipts_in(rb.get()).at(0).ok);
    (void)va.get();
    (void)vb.get();

    // The numbered name comes first because a space sorts before a dot.
    EXPECT_EQ(files_in(setup.folder), (std::vector<std::string>{"同名 (1).txt", "同名.txt"}));
    std::vector<std::string> stored{contents(setup.folder / path_from_utf8("同名.txt")),
                                    contents(setup.folder / path_from_utf8("同名 (1).txt"))};
    // Which stream wins the plain name is not fixed. Sorting the contents lets the test accept
    // either outcome while still catching mixed data.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{first, second}));
}

// ---- batches ----

Bytes batch(const std::vector<std::pair<std::string, std::string>>& files, std::uint32_t count) {
    // `count` is separate from the number of files so that a header can announce more than follows
    // or an illegal number. Each file's data comes directly after its own offer, unlike in
    // question().
    Bytes out;
    append(out, "QVCP");
    put_u32_le(out, count);
    for (const auto& [name, data] : files) {
        append(out, offer_bytes(name, data.size()));
        append(out, data);
    }
    return out;
}

// `line` need only occur within the printed output, while `toast_title` must equal the whole part
// of the toast before the '|'.
struct AnnounceCase {
    PictureWindow window;
    bool clipboard_works;
    const char* line;
    const char* toast_title;
};

class BatchAnnouncement : public IncomingTest, public ::testing::WithParamInterface<AnnounceCase> {};

TEST_P(BatchAnnouncement, StoresAFileBoundaryInsideOneReadAndTellsTheUser) {
    record.window = GetParam().window;
    record.clipboard_works = GetParam().clipboard_works;
    const std::string big(300'000, 'b');  // a read of the second file's data also carries the third offer
    // The empty c.txt is last, so its offer is the end of the stream and the batch must complete
    // without another data byte.
    const auto replies = receipts_in(exchange(batch({{"a.txt", "aaa"}, {"b.bin", big}, {"c.txt", ""}}, 3)));

    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].ok) << replies[0].text;
    EXPECT_EQ(files_in(setup.folder), (std::vector<std::string>{"a.txt", "b.bin", "c.txt"}));
    EXPECT_EQ(contents(setup.folder / "a.txt"), "aaa");
    EXPECT_EQ(contents(setup.folder / "b.bin"), big);
    EXPECT_TRUE(record.printed("剪贴板文件 3/3 已保存："));
    EXPECT_TRUE(record.printed(GetParam().line)) << GetParam().line;
    // One toast covers the whole batch, not one per file.
    ASSERT_EQ(record.toasts.size(), 1u);
    EXPECT_EQ(record.toasts[0].substr(0, record.toasts[0].find('|')), GetParam().toast_title);
    // The clipboard is filled only with the window visible and the write succeeding. It then holds
    // the stored paths in the order of the batch.
    if (GetParam().window == PictureWindow::Visible && GetParam().clipboard_works) {
        ASSERT_EQ(record.clipboard.size(), 1u);
        EXPECT_EQ(record.clipboard[0],
                  (std::vector<std::string>{path_text(setup.folder / "a.txt"), path_text(setup.folder / "b.bin"),
                                            path_text(setup.folder / "c.txt")}));
    } else {
        EXPECT_TRUE(record.clipboard.empty());
    }
}

// The hidden case has a working clipboard, which shows that the window's state alone prevents the
// write.
INSTANTIATE_TEST_SUITE_P(Windows, BatchAnnouncement,
                         ::testing::Values(AnnounceCase{PictureWindow::Visible, true, "并已放入剪贴板（可直接 Ctrl+V）",
                                                        "已收到 3 个文件，可直接 Ctrl+V"},
                                           AnnounceCase{PictureWindow::Visible, false,
                                                        "写入剪贴板失败（被其他程序占用）",
                                                        "已收到 3 个文件（剪贴板被占用）"},
                                           AnnounceCase{PictureWindow::Hidden, true, "（画面窗口已隐藏，未写入剪贴板）",
                                                        "已收到 3 个文件"}));

// `kept` lists the files that must remain on disk after the failure. An empty list means that
// nothing may be left.
struct BatchFailureCase {
    const char* label;
    Bytes sent;
    std::optional<std::string> receipt;  // none: no receipt at all
    std::vector<std::string> kept;
};

class BatchFailures : public IncomingTest, public ::testing::WithParamInterface<BatchFailureCase> {};

// A failed batch keeps the files finished before the failure but never touches the clipboard, even
// though the window is visible here.
TEST_P(BatchFailures, KeepOnlyCompleteEarlierFiles) {
    record.window = PictureWindow::Visible;
    const auto replies = receipts_in(exchange(GetParam().sent));
    if (GetParam().receipt) {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_FALSE(replies[0].ok);
        EXPECT_EQ(replies[0].text, *GetParam().receipt);
    } else {
        EXPECT_TRUE(replies.empty());
    }
    // Without a receipt the host learns nothing, but the user must still be told, with this text
    // about the lost batch header.
    const std::string failure = GetParam().receipt.value_or("连接中断（没收到批次头）");
    EXPECT_EQ(record.errors, std::vector<std::string>{"剪贴板文件接收失败：" + failure}) << "said once";
    EXPECT_FALSE(record.printed("剪贴板文件接收失败"));
    EXPECT_EQ(record.toasts, std::vector<std::string>{"接收文件失败|" + failure});
    EXPECT_EQ(settled_files_in(setup.folder, GetParam().kept), GetParam().kept);
    EXPECT_TRUE(record.clipboard.empty());
}

// `tail` follows the last file's data. With "x" after b.txt the surplus byte counts against b.txt,
// so that file is dropped although its two bytes arrived, and only a.txt is kept.
BatchFailureCase with_tail(const char* label, std::vector<std::pair<std::string, std::string>> files,
                           std::string_view tail, std::optional<std::string> receipt, std::vector<std::string> kept) {
    Bytes sent = batch(files, static_cast<std::uint32_t>(files.size() + (tail.empty() ? 0 : 0)));
    append(sent, tail);
    return {label, sent, std::move(receipt), std::move(kept)};
}

// The header announces three files but batch() writes two. The third offer is added raw because
// its empty name is not allowed. The first two files are complete by then and stay.
BatchFailureCase third_offer_invalid() {
    Bytes sent = batch({{"a.txt", "aa"}, {"b.txt", "bb"}}, 3);
    append(sent, raw_offer("", 1));
    return {"third_offer_invalid",
            sent,
            "文件提议非法：" + proto::display(proto::FileOfferError::NameLength),
            {"a.txt", "b.txt"}};
}

// Five bytes are offered and two arrive before the stream ends, so the text reads 2 / 5 and the
// partial file must go.
BatchFailureCase cut_in_the_data() {
    Bytes sent;
    append(sent, "QVCP");
    put_u32_le(sent, 1);
    append(sent, offer_bytes("a.txt", 5));
    append(sent, "aa");
    return {"cut_in_the_data", sent, "连接中断（2 / 5 字节）", {}};
}

// a.txt is sent complete and yet not kept, because a bad count must be refused before any file is
// stored. The cases 0 and 65 lie just outside the allowed 1 to 64.
BatchFailureCase counted(const char* label, std::uint32_t count) {
    return {label, batch({{"a.txt", "aa"}}, count), fmt::format("文件数量非法（{}，上限 64）", count), {}};
}

INSTANTIATE_TEST_SUITE_P(Failures, BatchFailures,
                         ::testing::Values(counted("count_0", 0), counted("count_65", 65), third_offer_invalid(),
                                           with_tail("bytes_after_the_last_file", {{"a.txt", "aa"}, {"b.txt", "bb"}},
                                                     "x", "数据超过声明的文件大小", {"a.txt"}),
                                           BatchFailureCase{
                                               "no_header", Bytes{'Q', 'V', 'C', 'P', 1, 0}, std::nullopt, {}},
                                           cut_in_the_data()),
                         [](const auto& info) { return std::string(info.param.label); });

// The fixture's `ask` would accept, so this refusal does not come from a banner: a pushed batch is
// turned down outright when the setting demands a question first.
TEST_F(IncomingTest, BatchWithoutQuestionIsRefusedWhileTheUserWantsToBeAsked) {
    setup.ask_before_clip_files = [] { return true; };
    const auto replies = receipts_in(exchange(batch({{"a.txt", "aa"}}, 1)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].text, "declined:user");
    EXPECT_EQ(settled_files_in(setup.folder, {}), std::vector<std::string>{});
    EXPECT_FALSE(drained) << "the host's data must be stopped, not left waiting";
}

// ---- questions ----

Bytes question(const std::vector<std::pair<std::string, std::uint64_t>>& offers) {
    // All offers come together behind the count and no data follows them. The host sends the bytes
    // only once it has been told yes.
    Bytes out;
    append(out, "QVCQ");
    put_u32_le(out, static_cast<std::uint32_t>(offers.size()));
    for (const auto& [name, size] : offers) append(out, offer_bytes(name, size));
    return out;
}

TEST_F(IncomingTest, AcceptedQuestionCarriesTheFilesAndTwoReceipts) {
    record.window = PictureWindow::Visible;
    std::uint32_t asked_count = 0;
    std::uint64_t asked_total = 0;
    setup.ask = [&](BannerRequest request) {
        asked_count = request.count;
        asked_total = request.total_bytes;
        request.sender.send(BannerDecision::Accept);
        return true;
    };
    // Reads of three bytes cut through the tag, the offers and the border between the two files.
    MemoryPipe pipe = memory_pipe({3});
    auto host = [](std::unique_ptr<MemoryStream> stream) -> asio::awaitable<std::vector<proto::Receipt>> {
        std::vector<proto::Receipt> got;
        const Bytes asked = question({{"x.txt", 3}, {"y.txt", 4}});
        auto asking = stream->write_all(asked);
        (void)co_await std::move(asking);
        Bytes buffer;
        auto reading = proto::read_reply(*stream, buffer);
        auto first = co_await std::move(reading);
        // Leaving here destroys the stream, so a missing first reply ends in a failed count below
        // and not in a test that hangs.
        if (!first) co_return got;
        got.push_back(*first);
        // The data carries no names or borders. The viewer must split it by the sizes in the
        // question: three bytes for x.txt, then four for y.txt.
        auto sending = stream->write_all(as_bytes("xxxyyyy"));
        (void)co_await std::move(sending);
        auto finishing = stream->finish();
        (void)co_await std::move(finishing);
        auto reading_again = proto::read_reply(*stream, buffer);
        auto second = co_await std::move(reading_again);
        if (second) got.push_back(*second);
        co_return got;
    };
    auto [replies, was_drained] =
        qv::testing::run_pair(host(std::move(pipe.first)), handle_incoming_stream(*pipe.second, setup));

    EXPECT_EQ(asked_count, 2u);
    EXPECT_EQ(asked_total, 7u);
    // The first receipt says yes to the question, the second confirms that the files were stored.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0].ok && replies[1].ok) << replies[1].text;
    EXPECT_EQ(contents(setup.folder / "x.txt"), "xxx");
    EXPECT_EQ(contents(setup.folder / "y.txt"), "yyyy");
    EXPECT_EQ(record.clipboard.size(), 1u);
    EXPECT_TRUE(was_drained);
}

// `ask` gets the request by reference and may move it into `held`, which keeps the question open
// after the callback has returned.
struct AnswerCase {
    const char* label;
    std::vector<std::pair<std::string, std::uint64_t>> offers;
    std::function<bool(BannerRequest&, std::vector<BannerRequest>& held)> ask;
    std::string receipt;
};

class QuestionAnswers : public IncomingTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(QuestionAnswers, DeclineWithTheirReason) {
    std::vector<BannerRequest> held;
    // A short limit, so that the case in which nobody answers ends after 100 ms.
    setup.answer_limit = std::chrono::milliseconds(100);
    setup.ask = [&](BannerRequest request) { return GetParam().ask(request, held); };
    const auto replies = receipts_in(exchange(question(GetParam().offers)));
    // Only the first answer is checked, since that is the one that replies to the question.
    ASSERT_GE(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].text, GetParam().receipt);
    EXPECT_EQ(settled_files_in(setup.folder, {}), std::vector<std::string>{});
    // A question that stopped waiting is never shown by the banner.
    for (const auto& request : held) EXPECT_FALSE(request.sender.awaited());
}

// Returning true tells the handler that the question was taken. False would mean that there is no
// window to ask, which counts as a yes.
bool answer_with(BannerRequest& request, BannerDecision decision) {
    request.sender.send(decision);
    return true;
}

constexpr std::uint64_t max_file = proto::max_offer_file_size;
// Eight files of the largest size plus a ninth with the remainder add up to exactly 2^32 bytes.
// The ninth must itself stay within `max_file`, so a change to that limit may need a different
// number of files.
const std::vector<std::pair<std::string, std::uint64_t>> exactly_4_gib = {
    {"1", max_file}, {"2", max_file}, {"3", max_file},
    {"4", max_file}, {"5", max_file}, {"6", max_file},
    {"7", max_file}, {"8", max_file}, {"9", 4'294'967'296 - 8 * max_file}};
// The total becomes 4,294,967,297, which would wrap to 1 in 32 bits. The sum must therefore be
// kept in a wider type for the limit to work.
std::vector<std::pair<std::string, std::uint64_t>> one_byte_more() {
    auto offers = exactly_4_gib;
    offers.back().second += 1;
    return offers;
}

// The last two cases never send a decision, yet they expect a text about the offer and not a
// timeout. That shows the limits are checked before the user is asked.
INSTANTIATE_TEST_SUITE_P(
    Answers, QuestionAnswers,
    ::testing::Values(AnswerCase{"ignored",
                                 {{"a.txt", 1}},
                                 [](BannerRequest& r, auto&) { return answer_with(r, BannerDecision::Ignore); },
                                 "declined:user"},
                      AnswerCase{"banner_timeout",
                                 {{"a.txt", 1}},
                                 [](BannerRequest& r, auto&) { return answer_with(r, BannerDecision::Timeout); },
                                 "declined:timeout"},
                      AnswerCase{"never_answered",
                                 {{"a.txt", 1}},
                                 [](BannerRequest& r, std::vector<BannerRequest>& held) {
                                     // Moving the request out keeps its sender alive, so only the
                                     // handler's own time limit can end the wait.
                                     held.push_back(std::move(r));
                                     return true;
                                 },
                                 "declined:timeout"},
                      AnswerCase{"banner_dropped_it",
                                 {{"a.txt", 1}},
                                 [](BannerRequest& r, auto&) {
                                     // The request dies at the end of this callback without a
                                     // decision. The host must then get the same answer as after a
                                     // timeout.
                                     BannerRequest dropped = std::move(r);
                                     return true;
                                 },
                                 "declined:timeout"},
                      AnswerCase{"exactly_4_gib_is_asked", exactly_4_gib,
                                 [](BannerRequest& r, auto&) { return answer_with(r, BannerDecision::Ignore); },
                                 "declined:user"},
                      AnswerCase{"one_byte_over_4_gib", one_byte_more(), [](BannerRequest&, auto&) { return true; },
                                 "提议非法：一批文件总大小超过 4 GiB"},
                      AnswerCase{"count_65", std::vector<std::pair<std::string, std::uint64_t>>(65, {"a", 1}),
                                 [](BannerRequest&, auto&) { return true; }, "提议非法：文件数量非法（65，上限 64）"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(IncomingTest, QuestionWithoutPictureWindowIsAcceptedAtOnce) {
    setup.ask = [](BannerRequest) { return false; };
    Bytes sent = question({{"a.txt", 2}});
    append(sent, "ab");
    // The host sends the data without waiting here; the viewer answers yes
    // and then stores them.
    const auto replies = receipts_in(exchange(sent));
    // The acceptance and the storage receipt both come back, although the host sent its data
    // before it had read the first of them.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[0].ok && replies[1].ok);
    EXPECT_EQ(contents(setup.folder / "a.txt"), "ab");
}

TEST_F(IncomingTest, UnknownTagGetsNoAnswer) {
    EXPECT_TRUE(exchange(Bytes{'Q', 'V', 'X', 'X', 1, 2, 3}).empty());
    // Only two of the four tag bytes arrive. This must be as silent as an unknown tag.
    EXPECT_TRUE(exchange(Bytes{'Q', 'V'}).empty());
    EXPECT_EQ(settled_files_in(setup.folder, {}), std::vector<std::string>{});
}

// A host that names its files with tricks: the names on disk keep no control
// character and nothing that reorders the line, and nothing printed or shown
// can steer a console.
TEST_F(IncomingTest, HostileNamesNeitherSteerTheConsoleNorReachTheDisk) {
    // With the window visible, the batches also take the path that fills the clipboard and names
    // it in the toast.
    record.window = PictureWindow::Visible;
    for (const auto& hostile : qv::testing::hostile_texts()) {
        SCOPED_TRACE(hostile.trick);
        const std::string name = hostile.text + ".txt";
        // A name that is not UTF-8 is refused with the offer.
        if (!is_valid_utf8(name)) continue;
        // Every usable name is sent twice, as a single file and as a batch of one, so that both
        // receivers are tested.
        ASSERT_TRUE(receipts_in(exchange(single(name, "1"))).at(0).ok);
        ASSERT_TRUE(receipts_in(exchange(batch({{name, "2"}}, 1))).at(0).ok);
    }
    const auto saved = files_in(setup.folder);
    // Exactly one of the hostile texts is expected not to be UTF-8, and the others leave two files
    // each: ten texts would give 18. Adding another text that is not UTF-8 means changing this
    // sum.
    EXPECT_EQ(saved.size(), 2 * (qv::testing::hostile_texts().size() - 1));
    for (const auto& name : saved) EXPECT_FALSE(qv::testing::steers_a_console(name)) << name;
    for (const auto& line : record.lines) EXPECT_FALSE(qv::testing::steers_a_console(line)) << line;
    // Toasts are shown in a box and not on a console, so they are held to a check of their own.
    for (const auto& toast : record.toasts) EXPECT_FALSE(qv::testing::box_text_steers(toast)) << toast;
}

TEST(BannerQueue, SkipsQuestionsNoLongerWaiting) {
    BannerQueue queue;
    auto gave_up = make_decision_slot();
    auto waiting = make_decision_slot();
    // The differing counts, 1 and 2, let the test tell which question comes out.
    queue.push(BannerRequest{DecisionSender(gave_up), 1, 1});
    queue.push(BannerRequest{DecisionSender(waiting), 2, 2});
    // Its 6 s ran out.
    EXPECT_EQ(qv::testing::run_task(wait_for_decision(gave_up, std::chrono::milliseconds(1))), BannerDecision::Timeout);
    auto next = queue.pop_awaited();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->count, 2u);
    // The expired question must be gone from the queue, not merely passed over, so nothing is left
    // after the second one is taken.
    EXPECT_FALSE(queue.pop_awaited());
}

}  // namespace
}  // namespace qv::viewer
