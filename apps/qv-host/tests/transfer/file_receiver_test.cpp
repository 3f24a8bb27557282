// The host's receiving of files over in-memory streams cut into reads of
// every size: what lands in the receive folder, the receipt, and what the
// user is told. The viewer's side is written with the wire records.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_test_support.hpp"
#include "printed_lines.hpp"
#include "qv/core/memory_stream.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"
#include "streams/session_task.hpp"
#include "transfer/file_receiver.hpp"

namespace qv::host {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using qv::testing::TempFolder;
using testing::folder_files;
using testing::pattern;

// Feeds hand-written wire records to receive_file_stream and receive_clip_batch and compares the
// folder, the receipt, the printed lines, the toasts and the clipboard with what is expected. Most
// tests go through exchange, which runs the receiver and a viewer on the two ends of a memory
// pipe; three drive an io_context themselves to act in the middle of a reception. Offers are built
// here without checks, so empty names and sizes over the limit can be sent. Each table case gets
// its own Desk, so names left by one case cannot change the names of the next.
Bytes offer(std::string_view name, std::uint64_t size) {
    Bytes record;
    put_u16_le(record, static_cast<std::uint16_t>(name.size()));
    record.insert(record.end(), name.begin(), name.end());
    put_u64_le(record, size);
    return record;
}

// Puts several records into one write, so that a single read may hold the end of an offer together
// with the file's first bytes.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Records what the channels show the user and where the clipboard is set.
struct Desk {
    TempFolder root;
    // Not created here: in most tests the receiver has to make it. The toast for a saved file
    // names these last two parts of the path.
    fs::path folder = root.path / "Downloads" / "Quillvane";
    // Taken by both callbacks, as they change the lists below from wherever the receiver calls
    // them.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> toasts;
    std::vector<std::vector<std::string>> clipboard;
    // When false, the clipboard callback records nothing and reports failure, as if another
    // program held the clipboard.
    bool clipboard_works = true;
    testing::Printed printed;

    // The callbacks point back to this object, so it must outlive any reception that uses the
    // result.
    FileDesk desk() {
        FileDesk d;
        d.notify = [this](std::string_view title, std::string_view body) {
            std::lock_guard lock(mutex);
            toasts.emplace_back(title, body);
        };
        d.set_clipboard_files = [this](const std::vector<std::string>& paths) {
            std::lock_guard lock(mutex);
            if (clipboard_works) clipboard.push_back(paths);
            return clipboard_works;
        };
        d.receive_folder = [this] { return folder; };
        return d;
    }
    std::vector<std::string> lines() { return printed.now(); }
};

// folder_files returns a std::map, so the names come out sorted; an expected list must be in that
// order too.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& [name, contents] : folder_files(folder)) names.push_back(name);
    return names;
}

// The folder's names once they are `expected`, or as they are after twenty
// seconds: a dropped file goes once the pool's write in progress on it is done,
// which on a loaded machine under Wine took more than five.
std::vector<std::string> settled_names(const fs::path& folder, const std::vector<std::string>& expected) {
    for (int i = 0; i < 2000 && names_in(folder) != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reads the folder once more and returns the names, not a yes or no, so that a failed
    // comparison shows what was left behind.
    return names_in(folder);
}
bool becomes_empty(const fs::path& folder) { return settled_names(folder, {}).empty(); }

struct Sent {
    // The receiver's own return value, kept apart from the receipt so that a test can check that
    // the two agree.
    bool saved = false;
    // Empty when the viewer got no valid reply before the stream ended.
    std::optional<proto::Receipt> receipt;
};

using Receiver = asio::awaitable<bool> (*)(ByteStream&, FileDesk, HostOutput);

// The viewer writes `pieces` one write each (then finishes unless told not
// to) and reads the host's receipt; reads on the host's end return at most
// `max_read` bytes (0: no bound).
Sent exchange(Receiver receiver, Desk& desk, std::vector<Bytes> pieces, std::size_t max_read, bool finish = true) {
    // The first end is the host's, the second the viewer's. No stream tag is written: the
    // receivers start after it, at the offer or the count.
    auto pipe = memory_pipe();
    pipe.first->set_max_read_chunk(max_read);
    MemoryStream& viewer = *pipe.second;
    // Captures by reference, which is fine because run_pair below finishes both sides before this
    // function's locals go away.
    auto viewer_side = [&]() -> asio::awaitable<std::optional<proto::Receipt>> {
        // Write results are ignored: a receiver may refuse the stream early, for example on a bad
        // count, while pieces are still to be written.
        for (const Bytes& piece : pieces) {
            auto writing = viewer.write_all(piece);
            (void)co_await std::move(writing);
        }
        if (finish) {
            auto finishing = viewer.finish();
            (void)co_await std::move(finishing);
        }
        Bytes buffer;
        auto reading = proto::read_reply(viewer, buffer);
        auto receipt = co_await std::move(reading);
        co_return receipt;
    };
    const FileDesk file_desk = desk.desk();
    const HostOutput output = desk.printed.output();
    auto [saved, receipt] = qv::testing::run_pair(receiver(*pipe.first, file_desk, output), viewer_side());
    return Sent{saved, receipt};
}

// ---- one file ("QVFL") ----------------------------------------------------

TEST(ReceiveFile, StoresExactlyTheOfferedBytesHoweverTheReadsAreCut) {
    struct Case {
        std::size_t size;
        std::size_t max_read;
        bool offer_with_data;  // the offer and the first bytes in one write
    };
    // The offer takes 2 + 10 + 8 = 20 bytes, so {5000, 1, true} arrives as 5,020 reads of one
    // byte. In the last case 20 + 262,144 bytes cannot fit into a single read of 262,143. Size 0
    // must complete without any data at all.
    const Case cases[] = {{0, 0, true},     {0, 1, false},         {1, 1, true},        {5000, 1, true},
                          {5000, 7, false}, {300'000, 4096, true}, {300'000, 0, false}, {262'144, 262'143, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes, reads of " << c.max_read);
        Desk desk;
        const Bytes data = pattern(c.size, 3);
        std::vector<Bytes> pieces;
        if (c.offer_with_data) {
            pieces = {joined({offer("report.txt", c.size), data})};
        } else {
            pieces = {offer("report.txt", c.size), data};
        }
        const Sent sent = exchange(receive_file_stream, desk, pieces, c.max_read);
        EXPECT_TRUE(sent.saved);
        ASSERT_TRUE(sent.receipt);
        EXPECT_EQ(*sent.receipt, (proto::Receipt{true, ""}));
        EXPECT_EQ(folder_files(desk.folder),
                  (std::map<std::string, std::string>{{"report.txt", std::string(data.begin(), data.end())}}));
        const std::string final_path = path_text(desk.folder / "report.txt");
        // Only the first and last lines are fixed; whatever is printed between them is left open.
        EXPECT_EQ(desk.lines().front(), fmt::format("开始接收文件「report.txt」（{} 字节）→ {}", c.size, final_path));
        EXPECT_EQ(desk.lines().back(), "文件已保存：" + final_path);
        EXPECT_THAT(desk.toasts, ElementsAre(std::pair<std::string, std::string>{
                                     "收到文件", "report.txt\n已保存到 Downloads\\Quillvane"}));
    }
}

TEST(ReceiveFile, FailuresLeaveNoFileAnswerWithTheReasonAndAreSaidOnce) {
    struct Case {
        std::string_view name;
        std::vector<Bytes> pieces;
        std::string receipt;
        std::string toast;  // the toast's body
    };
    // Surplus data is tried both within the chunk that completes the file and in a later write, so
    // the receiver must look past the offered size before it saves. The limit is 500 × 1,048,576 =
    // 524,288,000 bytes, and one more is refused on the offer alone. In the name that is not
    // UTF-8, the byte E9 calls for continuation bytes, but an ordinary letter follows. A toast
    // names the file only once its offer was accepted.
    const Case cases[] = {
        {"cut after half the data",
         {offer("a.bin", 100), pattern(50, 1)},
         "连接中断，文件不完整（50 / 100 字节）",
         "a.bin\n连接中断，文件不完整（50 / 100 字节）"},
        {"more data than offered in one write",
         {joined({offer("a.bin", 10), pattern(20, 1)})},
         "数据超过声明的文件大小",
         "a.bin\n数据超过声明的文件大小"},
        {"more data after the offered size",
         {offer("a.bin", 10), pattern(10, 1), pattern(1, 1)},
         "数据超过声明的文件大小",
         "a.bin\n数据超过声明的文件大小"},
        {"empty name",
         {offer("", 10)},
         "文件提议非法：文件名超长（>255 字节）或为空",
         "文件提议非法：文件名超长（>255 字节）或为空"},
        {"11-byte name that is not UTF-8",
         {offer("r\xE9sum\xE9s.txt", 10)},
         "文件提议非法：文件名不是有效的 UTF-8 文本",
         "文件提议非法：文件名不是有效的 UTF-8 文本"},
        {"one byte over 500 MB",
         {offer("big.iso", 524'288'001)},
         "文件提议非法：文件过大（>524288000 字节）",
         "文件提议非法：文件过大（>524288000 字节）"},
        {"stream ends inside the offer", {Bytes{5, 0, 'a'}}, "没收到有效的文件提议", "没收到有效的文件提议"},
        {"nothing at all", {}, "没收到有效的文件提议", "没收到有效的文件提议"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        const Sent sent = exchange(receive_file_stream, desk, c.pieces, 0);
        EXPECT_FALSE(sent.saved);
        ASSERT_TRUE(sent.receipt);
        EXPECT_EQ(*sent.receipt, (proto::Receipt{false, c.receipt}));
        // The receipt may come before the partial file is gone, so the folder is given time to
        // empty.
        EXPECT_TRUE(becomes_empty(desk.folder)) << "no final file, no \".part\"";
        EXPECT_THAT(desk.lines(), Contains("接收文件失败：" + c.receipt).Times(1));
        EXPECT_THAT(desk.toasts, ElementsAre(std::pair<std::string, std::string>{"接收文件失败", c.toast}));
    }
}

// A receive folder that cannot be made (a file stands in its place) fails
// before any byte is stored: the host's user hears of it, not only the viewer.
TEST(ReceiveFile, AFolderThatCannotBeMadeIsSaidOnceOnTheHost) {
    Desk desk;
    // Makes only the parent, so that the ofstream below can put a plain file where the folder
    // belongs.
    fs::create_directories(desk.folder.parent_path());
    { std::ofstream(desk.folder) << "in the way"; }
    const Sent sent = exchange(receive_file_stream, desk, {offer("a.bin", 1), {'1'}}, 0);
    EXPECT_FALSE(sent.saved);
    ASSERT_TRUE(sent.receipt);
    EXPECT_FALSE(sent.receipt->ok);
    // The rest of the text comes from the system's error and differs between platforms, so the
    // line and the toast are compared with the receipt itself.
    EXPECT_THAT(sent.receipt->text, ::testing::StartsWith("创建保存目录失败："));
    // This is the only line: the failure comes before the start of a reception is announced.
    EXPECT_THAT(desk.lines(), ElementsAre("接收文件失败：" + sent.receipt->text));
    EXPECT_THAT(desk.toasts,
                ElementsAre(std::pair<std::string, std::string>{"接收文件失败", "a.bin\n" + sent.receipt->text}));
}

TEST(ReceiveFile, AViewerThatGoesAwayMidFileLeavesNoPart) {
    Desk desk;
    auto pipe = memory_pipe();
    const FileDesk file_desk = desk.desk();
    const HostOutput output = desk.printed.output();
    asio::io_context io;
    // Spawning only queues the reception; it makes no progress until io runs further down.
    auto receiving = asio::co_spawn(io, receive_file_stream(*pipe.first, file_desk, output), asio::use_future);
    const Bytes start = joined({offer("a.bin", 100), pattern(40, 1)});
    // 15 bytes of offer and 40 of data wait in the pipe before the receiver first reads.
    qv::testing::run_task(pipe.second->write_all(start));
    // Long enough to take those bytes and open the partial file. The reception then waits for the
    // missing 60 bytes, so io still has work and the later run() can carry on without a restart.
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(folder_files(desk.folder).count("a.bin.part"), 1u) << "the data is being written";
    pipe.second.reset();  // no finish: an abrupt end
    // Returns once the reception has noticed the lost end and finished, which makes the future
    // ready for get().
    io.run();
    EXPECT_FALSE(receiving.get());
    EXPECT_TRUE(becomes_empty(desk.folder));
}

TEST(ReceiveFile, AnAbortedReceptionLeavesNoPart) {
    Desk desk;
    auto pipe = memory_pipe();
    const FileDesk file_desk = desk.desk();
    const HostOutput output = desk.printed.output();
    asio::io_context io;
    // Wraps the reception to drop its result, as the session task is given a coroutine that
    // returns nothing. The captured pipe, desk and output must stay alive until the task has
    // ended.
    auto reception = [&]() -> asio::awaitable<void> {
        auto receiving = receive_file_stream(*pipe.first, file_desk, output);
        (void)co_await std::move(receiving);
    };
    const SessionTask task = SessionTask::spawn(io.get_executor(), reception());
    qv::testing::run_task(pipe.second->write_all(joined({offer("a.bin", 100), pattern(40, 1)})));
    io.run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(folder_files(desk.folder).count("a.bin.part"), 1u);
    // The abort is itself a coroutine on the same io, so nothing is cancelled until the run()
    // below.
    asio::co_spawn(io, task.abort_and_wait(), asio::detached);
    io.run();
    EXPECT_TRUE(task.finished());
    // The task can be finished while a write on the partial file is still in progress, so its
    // removal is waited for.
    EXPECT_TRUE(becomes_empty(desk.folder));
}

TEST(ReceiveFile, NamesAreMadeSafeUniqueAndPrintedWithoutControlCharacters) {
    Desk desk;
    fs::create_directories(desk.folder);
    const std::string long_name = std::string(251, 'n') + ".txt";  // 255 bytes
    // The exchanges run one after another, each to its end, so it is certain which of the two
    // report.txt files gets the number.
    ASSERT_TRUE(exchange(receive_file_stream, desk, {offer("report.txt", 1), {'1'}}, 0).saved);
    ASSERT_TRUE(exchange(receive_file_stream, desk, {offer("report.txt", 1), {'2'}}, 0).saved);
    ASSERT_TRUE(exchange(receive_file_stream, desk, {offer("..\\..\\evil\x1b[2J\n.txt", 1), {'3'}}, 0).saved);
    ASSERT_TRUE(exchange(receive_file_stream, desk, {offer(long_name, 1), {'4'}}, 0).saved);
    // The leading path parts are dropped, and the escape character and the newline each become an
    // underscore. The 255-byte name is the longest an offer may carry; it is stored as 116 + 4 =
    // 120 bytes with its extension kept.
    EXPECT_EQ(folder_files(desk.folder), (std::map<std::string, std::string>{
                                             {"report.txt", "1"},
                                             {"report (1).txt", "2"},
                                             {"evil_[2J_.txt", "3"},
                                             {std::string(116, 'n') + ".txt", "4"},
                                         }));
    const auto lines = desk.lines();
    // The printed line shows the name as offered, not as stored, with control characters spelled
    // out: the escape character appears as the four visible characters \x1b.
    EXPECT_THAT(lines, Contains(HasSubstr("开始接收文件「..\\..\\evil\\x1b[2J\\x0a.txt」（1 字节）")));
    for (const std::string& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST(ReceiveFile, TwoReceptionsOfOneNameAtOnceKeepTheirOwnBytes) {
    Desk desk;
    const FileDesk file_desk = desk.desk();
    const HostOutput output = desk.printed.output();
    auto first = memory_pipe();
    auto second = memory_pipe();
    const Bytes a = pattern(70'000, 1);
    const Bytes b = pattern(70'000, 2);
    asio::io_context io;
    // Spawned before the second reception and also sent its offer first; the names expected at the
    // end depend on this order.
    auto first_saved = asio::co_spawn(io, receive_file_stream(*first.first, file_desk, output), asio::use_future);
    auto second_saved = asio::co_spawn(io, receive_file_stream(*second.first, file_desk, output), asio::use_future);
    auto viewer = [&]() -> asio::awaitable<void> {
        // Both offers and half of each file before either completes.
        const auto half = static_cast<std::ptrdiff_t>(a.size() / 2);
        const Bytes first_start = joined({offer("same.bin", a.size()), Bytes(a.begin(), a.begin() + half)});
        const Bytes second_start = joined({offer("same.bin", b.size()), Bytes(b.begin(), b.begin() + half)});
        const Bytes first_rest(a.begin() + half, a.end());
        const Bytes second_rest(b.begin() + half, b.end());
        auto writing = first.second->write_all(first_start);
        (void)co_await std::move(writing);
        writing = second.second->write_all(second_start);
        (void)co_await std::move(writing);
        // Gives both receptions time to take their first halves and open their partial files
        // before the folder is looked at.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        EXPECT_EQ(folder_files(desk.folder).size(), 2u) << "two \".part\" files at once";
        // The second file is completed before the first on purpose of the check below: a name must
        // not depend on which reception ends first.
        writing = second.second->write_all(second_rest);
        (void)co_await std::move(writing);
        auto finishing = second.second->finish();
        (void)co_await std::move(finishing);
        writing = first.second->write_all(first_rest);
        (void)co_await std::move(writing);
        finishing = first.second->finish();
        (void)co_await std::move(finishing);
    };
    asio::co_spawn(io, viewer(), asio::detached);
    io.run();
    EXPECT_TRUE(first_saved.get());
    EXPECT_TRUE(second_saved.get());
    // The first reception holds same.bin although it finished last, so the final name is settled
    // when the offer arrives and not when the file is complete. The contents show that neither
    // wrote into the other's partial file.
    EXPECT_EQ(folder_files(desk.folder),
              (std::map<std::string, std::string>{{"same.bin", std::string(a.begin(), a.end())},
                                                  {"same (1).bin", std::string(b.begin(), b.end())}}));
}

// ---- a batch of copied files ("QVCP") ---------------------------------------

Bytes count_field(std::uint32_t count) {
    // The batch header: a 32-bit little-endian number of files, with the offers and their data
    // following directly.
    Bytes field;
    put_u32_le(field, count);
    return field;
}

TEST(ReceiveClipBatch, StoresEveryFileAndPutsThemOnTheClipboard) {
    const Bytes one = pattern(5, 1);
    const Bytes two = pattern(70'000, 2);
    // One write: chunks cross from one file's bytes into the next offer.
    const Bytes batch =
        joined({count_field(3), offer("a.txt", 0), offer("b.txt", one.size()), one, offer("a.txt", two.size()), two});
    // The batch is 4 + 15 + 15 + 5 + 15 + 70,000 = 70,054 bytes. A first read of 13 can hold the
    // count and just 9 of the first offer's 15 bytes, and 65,537 still needs at least two reads.
    for (const std::size_t max_read : {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{65'537}}) {
        SCOPED_TRACE(max_read);
        Desk desk;
        const Sent sent = exchange(receive_clip_batch, desk, {batch}, max_read);
        EXPECT_TRUE(sent.saved);
        ASSERT_TRUE(sent.receipt);
        EXPECT_EQ(*sent.receipt, (proto::Receipt{true, ""}));
        // a.txt is offered twice in the batch: the empty one keeps the name and the later one is
        // numbered, so neither overwrites the other.
        EXPECT_EQ(folder_files(desk.folder),
                  (std::map<std::string, std::string>{{"a.txt", ""},
                                                      {"b.txt", std::string(one.begin(), one.end())},
                                                      {"a (1).txt", std::string(two.begin(), two.end())}}));
        const std::vector<std::string> saved = {path_text(desk.folder / "a.txt"), path_text(desk.folder / "b.txt"),
                                                path_text(desk.folder / "a (1).txt")};
        // The clipboard is set exactly once, with the paths in batch order and under the names
        // actually used on disk.
        EXPECT_THAT(desk.clipboard, ElementsAre(saved));
        EXPECT_THAT(desk.lines(),
                    ElementsAre("剪贴板文件 1/3 已保存：" + saved[0], "剪贴板文件 2/3 已保存：" + saved[1],
                                "剪贴板文件 3/3 已保存：" + saved[2], "已放入本机剪贴板：3 个文件（可直接粘贴）"));
        EXPECT_EQ(desk.toasts.back(),
                  (std::pair<std::string, std::string>{"剪贴板已就绪", "3 个文件已落盘，现在可以 Ctrl+V"}));
    }
}

TEST(ReceiveClipBatch, SixtyFourFilesAreOneBatchAndABusyClipboardIsSaid) {
    Desk desk;
    desk.clipboard_works = false;
    Bytes batch = count_field(64);
    // Each file holds one byte, its own index. 64 is the largest count accepted; the failure cases
    // below show 65 being refused.
    for (int i = 0; i < 64; ++i) batch = joined({batch, offer(fmt::format("f{}.bin", i), 1), {std::uint8_t(i)}});
    const Sent sent = exchange(receive_clip_batch, desk, {batch}, 0);
    // A clipboard that cannot be set does not undo the batch: the files are stored, so the
    // reception still counts as saved.
    EXPECT_TRUE(sent.saved);
    EXPECT_EQ(folder_files(desk.folder).size(), 64u);
    EXPECT_EQ(desk.lines().back(), "文件已保存，但写入剪贴板失败");
    EXPECT_EQ(desk.toasts.back(), (std::pair<std::string, std::string>{
                                      "文件已保存，但剪贴板被占用", "未写入剪贴板；可从「下载\\Quillvane」手动取用"}));
}

TEST(ReceiveClipBatch, FailuresKeepEarlierFilesAndNeverTheBrokenOne) {
    struct Case {
        std::string_view name;
        std::vector<Bytes> pieces;
        std::string receipt;  // empty: no receipt at all
        std::vector<std::string> kept;
    };
    const Bytes good = joined({offer("one.txt", 1), {'1'}, offer("two.txt", 1), {'2'}});
    // A file followed by another offer is final by then, so earlier files survive a later failure.
    // Surplus bytes can only be told apart after the last file, since anywhere else they would be
    // read as the next offer; they therefore cost two.txt, although all of its own bytes arrived.
    // With two of the four count bytes there is no batch to answer, hence no receipt.
    const Case cases[] = {
        {"no header", {{1, 0}}, "", {}},
        {"count 0", {count_field(0)}, "文件数量非法（0，上限 64）", {}},
        {"count 65", {count_field(65)}, "文件数量非法（65，上限 64）", {}},
        {"third offer invalid",
         {joined({count_field(3), good, offer("", 1)})},
         "文件提议非法：文件名超长（>255 字节）或为空",
         {"one.txt", "two.txt"}},
        {"third offer never completes",
         {joined({count_field(3), good, Bytes{4, 0, 'x'}})},
         "连接中断（没收到完整的文件提议）",
         {"one.txt", "two.txt"}},
        {"cut inside the last file",
         {joined({count_field(3), good, offer("three.txt", 10), Bytes(4, 'x')})},
         "连接中断（4 / 10 字节）",
         {"one.txt", "two.txt"}},
        {"bytes after the last file, one write",
         {joined({count_field(2), good, Bytes{'!'}})},
         "数据超过声明的文件大小",
         {"one.txt"}},
        {"bytes after the last file, later write",
         {joined({count_field(2), good}), Bytes{'!'}},
         "数据超过声明的文件大小",
         {"one.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        const Sent sent = exchange(receive_clip_batch, desk, c.pieces, 0);
        EXPECT_FALSE(sent.saved);
        if (c.receipt.empty()) {
            EXPECT_FALSE(sent.receipt);
        } else {
            ASSERT_TRUE(sent.receipt);
            EXPECT_EQ(*sent.receipt, (proto::Receipt{false, c.receipt}));
        }
        EXPECT_EQ(settled_names(desk.folder, c.kept), c.kept) << "no \".part\", nothing of the failed file";
        // Even when some files were kept, a failed batch must leave the user's clipboard as it
        // was.
        EXPECT_TRUE(desk.clipboard.empty());
        // Without a batch header the viewer gets no reply, yet the host's user is still told the
        // reason.
        const std::string failure = c.receipt.empty() ? "连接中断（没收到批次头）" : c.receipt;
        EXPECT_EQ(desk.lines().back(), "剪贴板文件接收失败：" + failure);
        EXPECT_THAT(desk.lines(), Contains(HasSubstr("剪贴板文件接收失败")).Times(1)) << "said once";
        EXPECT_EQ(desk.toasts.back(), (std::pair<std::string, std::string>{"接收文件失败", failure}));
    }
}

TEST(ReceiveClipBatch, TheRunningTotalStopsAtFourGibibytes) {
    constexpr std::uint64_t four_gib = 4'294'967'296;
    struct Case {
        std::uint64_t total;
        std::uint64_t size;
        std::optional<std::uint64_t> after;
    };
    // 4,294,967,296 - 524,288,000 = 3,770,679,296, so a file of 524,288,000 bytes lands exactly on
    // the limit and one byte more is refused. An empty file still fits a full total. In the last
    // case a plain 64-bit sum would wrap around to 3 and pass as a tiny batch.
    const Case cases[] = {
        {0, 524'288'000, 524'288'000},
        {four_gib - 524'288'000, 524'288'000, four_gib},  // exactly 4 GiB fits
        {four_gib - 524'288'000, 524'288'001, std::nullopt},
        {four_gib, 0, four_gib},
        {UINT64_MAX - 1, 5, std::nullopt},  // saturates, never wraps to a small total
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        const auto after = add_to_batch_total(c.total, c.size);
        if (c.after) {
            EXPECT_EQ(after, *c.after);
        } else {
            ASSERT_FALSE(after);
            EXPECT_EQ(after.error(), "一批文件总大小超过 4 GiB");
        }
    }
}

// A viewer that names its files with tricks: the names on disk keep no
// control character and nothing that reorders the line, and nothing printed
// or shown can steer a console.
TEST(ReceiveFile, HostileNamesNeitherSteerTheConsoleNorReachTheDisk) {
    for (const auto& hostile : qv::testing::hostile_texts()) {
        SCOPED_TRACE(hostile.trick);
        Desk desk;
        const std::string name = hostile.text + ".txt";
        // A name that is not UTF-8 is refused with the offer.
        const bool offerable = is_valid_utf8(name);
        EXPECT_EQ(exchange(receive_file_stream, desk, {offer(name, 1), {'1'}}, 0).saved, offerable);
        // Uses the same desk as the exchange before it, so an accepted name is stored a second
        // time beside the first and the folder ends up with two files.
        EXPECT_EQ(exchange(receive_clip_batch, desk, {joined({count_field(1), offer(name, 1), {'2'}})}, 0).saved,
                  offerable);
        const auto files = folder_files(desk.folder);
        EXPECT_EQ(files.size(), offerable ? 2u : 0u);
        for (const auto& [saved, contents] : files) EXPECT_FALSE(qv::testing::steers_a_console(saved)) << saved;
        const auto lines = desk.lines();
        // Without this the loop below would pass on an empty list; a refused name must also leave
        // a line.
        EXPECT_FALSE(lines.empty());
        for (const auto& line : lines) EXPECT_FALSE(qv::testing::steers_a_console(line)) << line;
        for (const auto& [title, body] : desk.toasts) EXPECT_FALSE(qv::testing::box_text_steers(body)) << body;
    }
}

}  // namespace
}  // namespace qv::host
