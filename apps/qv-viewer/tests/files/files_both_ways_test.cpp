// Each program's file senders against the other program's real receivers on
// loopback QUIC: what one side writes must be what the other side reads, in
// every stream form ("QVFL" both ways, "QVCP" both ways, "QVCQ" answered in
// the banner's queue). The bytes of every received file are compared whole.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

// The viewer's headers first: both programs name their own "core/output.hpp",
// and the host's headers reach theirs by relative paths.
#include "file_test_support.hpp"
#include "files/banner_queue.hpp"
#include "files/clip_file_sender.hpp"
#include "files/file_sender.hpp"
#include "files/incoming_streams.hpp"
#include "qv/session/clipfile.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/temp_folder.hpp"

#include "../../../qv-host/tests/quic_pair.hpp"
#include "transfer/clip_file_sender.hpp"
#include "transfer/file_receiver.hpp"
#include "transfer/file_sender.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size, int seed) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 + i / 251);
    return data;
}

// A file's size and FNV-1a hash, which a failure prints instead of megabytes.
std::string digest(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    return fmt::format("{} bytes, {:016x}", bytes.size(), hash);
}

// Name -> digest of every file in `folder` (a ".part" left behind shows too).
std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        const auto bytes = read_file(entry.path());
        files[path_text(entry.path().filename())] = bytes ? digest(*bytes) : "<unreadable>";
    }
    return files;
}

// The files both directions carry: several reads' worth, an empty one, a
// Chinese name and the longest name a file may have (255 bytes).
struct Sample {
    std::string name;
    std::string data;
};
std::vector<Sample> samples() {
    return {{"数据.bin", pattern(3'000'000, 1)}, {"空.txt", ""}, {std::string(251, 'n') + ".bin", pattern(70'000, 5)}};
}

struct HostLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    host::HostOutput output() {
        auto keep = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        return host::HostOutput{keep, keep};
    }
    bool printed(std::string_view text) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

class FilesBothWays : public host::testing::QuicPair {
protected:
    qv::testing::TempFolder temp;
    fs::path source = temp.path / "源";
    fs::path host_folder = temp.path / "host-received";
    HostLines host_lines;
    std::mutex host_clipboard_mutex;
    std::vector<std::vector<std::string>> host_clipboard;
    testing::Recorder viewer_record;
    IncomingSetup incoming;

    void SetUp() override {
        QuicPair::SetUp();
        fs::create_directories(source);
        incoming.out = viewer_record.output();
        incoming.desktop = viewer_record.desktop();
        incoming.folder = temp.path / "viewer-received";
        incoming.ask_before_clip_files = [] { return false; };
        incoming.ask = [](BannerRequest) { return false; };
    }

    std::vector<std::string> write_samples() {
        std::vector<std::string> paths;
        for (const auto& sample : samples()) {
            const fs::path path = source / path_from_utf8(sample.name);
            // Written in place: a temporary name beside the longest name would be too long.
            std::ofstream(path, std::ios::binary) << sample.data;
            paths.push_back(path_text(path));
        }
        return paths;
    }
    static std::map<std::string, std::string> expected_samples() {
        std::map<std::string, std::string> files;
        // Stored names are cut to the receive folder's length (120 characters).
        for (const auto& sample : samples()) files[session::sanitize_file_name(sample.name)] = digest(sample.data);
        return files;
    }

    host::FileDesk host_desk() {
        host::FileDesk desk;
        desk.notify = [](std::string_view, std::string_view) {};
        desk.set_clipboard_files = [this](const std::vector<std::string>& paths) {
            std::lock_guard lock(host_clipboard_mutex);
            host_clipboard.push_back(paths);
            return true;
        };
        desk.receive_folder = [this] { return host_folder; };
        return desk;
    }

    // The host's side of the viewer's streams: the tag, then the host's own
    // receiver for it.
    void host_serves_streams() {
        asio::co_spawn(
            io,
            [](net::Connection connection, FilesBothWays* self) -> asio::awaitable<void> {
                for (;;) {
                    auto accepting = connection.accept_bidi();
                    auto accepted = co_await std::move(accepting);
                    if (!accepted) co_return;
                    auto serving = [](net::QuicStream stream, FilesBothWays* self) -> asio::awaitable<void> {
                        auto reading = qv::testing::read_exactly(stream, 4);
                        const Bytes tag = co_await std::move(reading);
                        if (tag.size() < 4) co_return;
                        const std::string name(tag.begin(), tag.end());
                        if (name == "QVFL") {
                            auto receiving =
                                host::receive_file_stream(stream, self->host_desk(), self->host_lines.output());
                            (void)co_await std::move(receiving);
                        } else if (name == "QVCP") {
                            auto receiving =
                                host::receive_clip_batch(stream, self->host_desk(), self->host_lines.output());
                            (void)co_await std::move(receiving);
                        } else {
                            ADD_FAILURE() << "unexpected tag " << name;
                        }
                    };
                    asio::co_spawn(co_await asio::this_coro::executor, serving(std::move(*accepted), self),
                                   asio::detached);
                }
            }(host, this),
            asio::detached);
    }

    // The viewer's side of the host's streams: its real incoming-streams task.
    void viewer_serves_streams() {
        asio::co_spawn(io, incoming_streams_task(viewer, std::make_shared<const IncomingSetup>(incoming)),
                       asio::detached);
    }

    // Files appear under their final names only when complete; a receiver
    // may still be renaming when the sender has its receipt.
    std::map<std::string, std::string> settled(const fs::path& folder, std::size_t count) {
        auto files = folder_files(folder);
        for (int i = 0; i < 200 && files.size() != count; ++i) {
            std::this_thread::sleep_for(10ms);
            files = folder_files(folder);
        }
        return files;
    }
};

TEST_F(FilesBothWays, ViewerFileSenderToHostReceiver) {
    host_serves_streams();
    FileSenderSetup setup;
    setup.out = viewer_record.output();
    setup.notify = viewer_record.desktop().notify;
    for (const auto& path : write_samples()) {
        EXPECT_EQ(run(send_one_file(viewer, path, setup)), SendOutcome::Delivered) << path;
    }
    EXPECT_EQ(settled(host_folder, 3), expected_samples());
    EXPECT_TRUE(host_lines.printed("数据.bin"));
    EXPECT_TRUE(viewer_record.printed("文件已送达「数据.bin」：3000000 字节"));
}

TEST_F(FilesBothWays, HostFileSenderToViewerIncomingStreams) {
    viewer_serves_streams();
    for (const auto& path : write_samples()) {
        const auto sent = run(host::send_one_file(
            host, path, [](std::string_view, std::string_view) {}, host_lines.output()));
        EXPECT_TRUE(sent) << path << ": " << (sent ? "" : sent.error().display());
    }
    EXPECT_EQ(settled(incoming.folder, 3), expected_samples());
}

// The host's copied files: pushed as "QVCP" while the viewer takes them
// unasked, or asked about on "QVCQ" first and carried only after the banner's
// yes. The viewer puts what it stored on its clipboard (its window visible).
struct ClipCase {
    const char* label;
    host::ClipFileMode mode;
    std::optional<BannerDecision> answer;  // the banner's; none: no question expected
    bool stored;
    std::string host_line;
};

class HostClipFilesToViewer : public FilesBothWays, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(HostClipFilesToViewer, ArriveOnlyAsTheViewerAnswers) {
    const ClipCase& c = GetParam();
    viewer_record.window = PictureWindow::Visible;
    BannerQueue banner;
    std::atomic<int> asked{0};
    incoming.ask_before_clip_files = [&c] { return c.mode == host::ClipFileMode::Ask; };
    incoming.ask = [&](BannerRequest request) {
        ++asked;
        banner.push(std::move(request));
        return true;
    };
    viewer_serves_streams();
    // The picture window's side: shows what still waits and answers it.
    std::jthread window([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (auto request = banner.pop_awaited()) {
                EXPECT_EQ(request->count, 3u);
                EXPECT_EQ(request->total_bytes, 3'070'000u);
                request->sender.send(*c.answer);
            }
            std::this_thread::sleep_for(5ms);
        }
    });

    std::vector<session::ClipFile> batch;
    for (const auto& path : write_samples()) {
        batch.push_back({path, session::last_path_component(path), fs::file_size(path_from_utf8(path))});
    }
    host::ClipFileSenderTimes times;
    times.answer_wait = 10s;
    times.receipt_wait = 10s;
    run(host::send_clip_batch(
        host, batch, c.mode, [](std::string_view, std::string_view) {}, host_lines.output(), times));

    EXPECT_EQ(asked.load(), c.answer ? 1 : 0);
    EXPECT_TRUE(host_lines.printed(c.host_line)) << c.host_line;
    if (c.stored) {
        EXPECT_EQ(settled(incoming.folder, 3), expected_samples());
        for (int i = 0; i < 200 && viewer_record.clipboard.empty(); ++i) std::this_thread::sleep_for(10ms);
        std::lock_guard lock(viewer_record.mutex);
        ASSERT_EQ(viewer_record.clipboard.size(), 1u);
        std::vector<std::string> names;
        for (const auto& path : viewer_record.clipboard[0]) {
            EXPECT_EQ(path_from_utf8(path).parent_path(), incoming.folder) << path;
            names.push_back(session::last_path_component(path));
        }
        EXPECT_EQ(names, (std::vector<std::string>{"数据.bin", "空.txt",
                                                   std::string(session::max_file_name_chars - 4, 'n') + ".bin"}));
    } else {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(folder_files(incoming.folder), (std::map<std::string, std::string>{}));
        std::lock_guard lock(viewer_record.mutex);
        EXPECT_TRUE(viewer_record.clipboard.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HostClipFilesToViewer,
    ::testing::Values(ClipCase{"pushed", host::ClipFileMode::Auto, std::nullopt, true, "剪贴板文件已发送：3 个"},
                      ClipCase{"accepted", host::ClipFileMode::Ask, BannerDecision::Accept, true,
                               "剪贴板文件已发送：3 个"},
                      ClipCase{"ignored", host::ClipFileMode::Ask, BannerDecision::Ignore, false,
                               "剪贴板文件未传输（控制端未确认）：对方选了不接收"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FilesBothWays, ViewerClipFileSenderToHostReceiver) {
    host_serves_streams();
    ClipFileSenderSetup setup;
    setup.out = viewer_record.output();
    setup.notify = viewer_record.desktop().notify;
    const auto paths = write_samples();
    run(send_clip_files_task(viewer, paths, setup));

    EXPECT_EQ(settled(host_folder, 3), expected_samples());
    EXPECT_TRUE(viewer_record.printed("对端剪贴板已就绪：3 个文件"));
    std::lock_guard lock(host_clipboard_mutex);
    ASSERT_EQ(host_clipboard.size(), 1u);
    ASSERT_EQ(host_clipboard[0].size(), 3u);
    for (const auto& path : host_clipboard[0]) EXPECT_EQ(path_from_utf8(path).parent_path(), host_folder) << path;
}

}  // namespace
}  // namespace qv::viewer
