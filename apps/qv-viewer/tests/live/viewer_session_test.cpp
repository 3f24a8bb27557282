// The viewer's session after authentication against the host's own session
// code over loopback QUIC, both on the recording kernel: what it receives,
// writes and reports, how it ends, and what it releases in which order when
// it fails part-way.
#include "live/viewer_session.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../../qv-host/tests/fake_kernel.hpp"
#include "../../../qv-host/tests/quic_pair.hpp"
#include "fake_decoder.hpp"
// The host's headers by path: both programs have a "session/session.hpp".
#include "qv/testing/temp_folder.hpp"
#include "reach/session.hpp"
#include "streams/control_messages.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using host::testing::fake_kernel;
using testing::fake_decoder;

constexpr std::uint32_t screen_width = 256;
constexpr std::uint32_t screen_height = 144;
constexpr std::size_t packet_bytes = 3000;

// A window thread stand-in: its end is recorded among the kernel calls,
// with whether the window procedure could still reach the kernel then.
class RecordingWindow final : public SessionWindow {
public:
    void* handle() const override { return const_cast<RecordingWindow*>(this); }
    void close_and_join() override {
        if (closed_) return;
        closed_ = true;
        fake_kernel().record(hook_kernel.load() == nullptr ? "window closed" : "window closed while hooked");
    }

private:
    bool closed_ = false;
};

class ViewerSessionLive : public host::testing::QuicPair {
protected:
    void SetUp() override {
        fake_kernel().reset();
        fake_kernel().packet_bytes = packet_bytes;
        fake_decoder().reset();
        fake_decoder().picture_width = screen_width;
        fake_decoder().picture_height = screen_height;
        host::plan_state().quality_plan.store(2);
        QuicPair::SetUp();
        MediaKernel* made = nullptr;
        ASSERT_EQ(kernel_create(&made, nullptr, 0), QV_KERNEL_OK);
        context_.kernel = kernel::KernelHandle(made);
        context_.screen = kernel::ScreenInfo{1, screen_width, screen_height};
        context_.kbps = 3000;
        context_.capture_fps = 30;
        context_.monitor = 1;
        host_services_.append_connection_log = [](std::string_view) {};
        host_services_.refresh_main_window = [] {};
        host_services_.notify = [](std::string_view, std::string_view) {};
        host_services_.local_time_text = [] { return std::string("2026-12-15 02:00:00"); };
        host_services_.flags = &flags_;
        host_output_ = host::HostOutput{[](std::string_view) {}, [](std::string_view) {}};
        services_.out =
            ViewerOutput{[this](std::string_view l) { remember(l); },
                         [this](std::string_view l) { remember(std::string("stderr: ") + std::string(l)); }};
        services_.trace_video = [] { return false; };
        // Only the viewer's kernel calls and the window's end from here on.
        fake_kernel().reset();
        fake_kernel().packet_bytes = packet_bytes;
    }

    // A connection of its own for the next run, the recorders emptied.
    void fresh_pair() {
        if (server.endpoint.valid()) server.endpoint.close(0, "bye");
        host = {};
        viewer = {};
        QuicPair::SetUp();
        lines_.clear();
        fake_kernel().reset();
        fake_kernel().packet_bytes = packet_bytes;
        fake_decoder().reset();
        fake_decoder().picture_width = screen_width;
        fake_decoder().picture_height = screen_height;
    }

    void remember(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool printed(std::string_view start) {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(start); });
    }
    std::string printed_lines() {
        std::string text;
        for (const auto& line : lines()) text += line + "\n";
        return text;
    }

    struct Outcome {
        Result<SessionEnd> viewer;
        Result<void> host;
        std::optional<net::CloseReason> host_saw;                 // how the host's connection ended
        std::chrono::steady_clock::duration host_after_viewer{};  // from the viewer's end to the host's
    };

    // The host serves the viewer with its own session code while the
    // viewer's session runs; `host_leaves_after` makes the host end its
    // session (as an exit from its tray does) and close the connection.
    Outcome run_both(ViewerOptions options, std::optional<std::chrono::milliseconds> host_leaves_after = {}) {
        host::testing::CaptureThread capture(screen_width, screen_height);
        ReachedHost reached{std::move(client), viewer, "直连 test", {}};
        AuthenticatedHost session{reached, options, false, std::make_shared<SendFileBacklog>(options.send_files)};
        if (host_leaves_after) {
            auto timer = std::make_shared<asio::steady_timer>(io, *host_leaves_after);
            timer->async_wait([timer, this](asio::error_code) { flags_.request_exit(); });
        }
        std::chrono::steady_clock::time_point viewer_ended;
        std::chrono::steady_clock::time_point host_ended;
        auto both = [&]() -> asio::awaitable<std::pair<Result<SessionEnd>, Result<void>>> {
            using namespace asio::experimental::awaitable_operators;
            auto serving = [&]() -> asio::awaitable<Result<void>> {
                auto running = host::run_session(context_, std::nullopt, host_output_, host,
                                                 {"127.0.0.1:5000", std::chrono::steady_clock::now()}, host_services_);
                auto served = co_await std::move(running);
                host_ended = std::chrono::steady_clock::now();
                host.close(0, "bye");
                co_return served;
            };
            auto viewing = [&]() -> asio::awaitable<Result<SessionEnd>> {
                auto running = run_viewer_session(session, services_);
                auto viewed = co_await std::move(running);
                viewer_ended = std::chrono::steady_clock::now();
                co_return viewed;
            };
            auto [viewed, served] = co_await (viewing() && serving());
            co_return std::pair{std::move(viewed), std::move(served)};
        };
        auto [viewed, served] = run(both(), 60s);
        return {std::move(viewed), std::move(served), host.close_reason(), host_ended - viewer_ended};
    }

    static bool closed_by_viewer(const std::optional<net::CloseReason>& reason) {
        return reason && reason->kind == net::CloseReason::Kind::PeerApplication && reason->code == 0 &&
               reason->reason == "bye";
    }

    // Position of a call in the kernel record, the record's size when absent.
    static std::ptrdiff_t at(const std::vector<std::string>& calls, std::string_view name) {
        return std::find(calls.begin(), calls.end(), name) - calls.begin();
    }

    host::SessionContext context_;
    host::HostFlags flags_;
    host::SessionServices host_services_;
    host::HostOutput host_output_;
    ViewerSessionServices services_;
    qv::testing::TempFolder folder_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::uintmax_t size_of(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

TEST_F(ViewerSessionLive, AHeadlessSessionReceivesUntilItsTimeLimitAndReportsWhatItGot) {
    for (const bool decode : {true, false}) {
        SCOPED_TRACE(decode ? "--decode --out" : "--out only");
        if (!decode) fresh_pair();
        ViewerOptions options;
        options.window = false;
        options.decode = decode;
        options.seconds = 2;
        const auto out_path = folder_.path / (decode ? "decoded.h264" : "stream.h264");
        options.out_path = out_path.string();
        // A Windows without Media Foundation: the kernel decodes with OpenH264.
        fake_decoder().opened_kind = QV_DECODER_OPENH264;
        fake_decoder().choice_why = "Media Foundation 用不了：本机没有可用的 Media Foundation（mfplat.dll）";

        const Outcome outcome = run_both(options);
        ASSERT_TRUE(outcome.viewer) << outcome.viewer.error().display() << "\n" << printed_lines();
        EXPECT_EQ(outcome.viewer->kind, SessionEndKind::TimeLimit);
        EXPECT_GT(outcome.viewer->frames, 5u);
        EXPECT_TRUE(outcome.host) << outcome.host.error().display();
        EXPECT_TRUE(closed_by_viewer(outcome.host_saw)) << (outcome.host_saw ? outcome.host_saw->display() : "open");

        // Every frame passed on is in the file, whole.
        EXPECT_EQ(size_of(out_path), outcome.viewer->frames * packet_bytes);
        EXPECT_TRUE(printed(fmt::format("收到 {} 帧 / {} 字节 / 关键帧 ", outcome.viewer->frames,
                                        outcome.viewer->frames * packet_bytes)))
            << printed_lines();
        EXPECT_TRUE(printed("达到 2s，停止接收"));
        EXPECT_TRUE(printed("重组统计：分片 "));
        EXPECT_EQ(lines().back(), fmt::format("码流已写入 {}", out_path.string())) << printed_lines();

        const auto kernel_calls = fake_kernel().calls_now();
        const auto decoder_calls = fake_decoder().calls_now();
        if (decode) {
            EXPECT_TRUE(printed("媒体内核就绪：能力 0x"));
            EXPECT_TRUE(printed("解码器：OpenH264（Media Foundation 用不了：本机没有可用的 Media Foundation（mfplat.dll））"))
                << printed_lines();
            EXPECT_TRUE(printed(fmt::format("解码统计：{} 帧 / ", outcome.viewer->frames)));
            EXPECT_EQ(decoder_calls.front(), "open");
            EXPECT_EQ(decoder_calls.back(), "close");
            EXPECT_EQ(std::count(kernel_calls.begin(), kernel_calls.end(), "kernel_destroy"), 1);
        } else {
            EXPECT_FALSE(printed("媒体内核就绪"));
            EXPECT_FALSE(printed("解码统计"));
            EXPECT_TRUE(decoder_calls.empty());
            EXPECT_EQ(at(kernel_calls, "kernel_create"), std::ssize(kernel_calls)) << "no kernel without decoding";
        }
    }
}

TEST_F(ViewerSessionLive, AWindowedSessionEndsWithTheConnectionAndTearsDownInOrder) {
    services_.start_window = [] { return Result<std::unique_ptr<SessionWindow>>(std::make_unique<RecordingWindow>()); };
    ViewerOptions options;
    options.window = true;
    options.decode = true;

    const Outcome outcome = run_both(options, 1500ms);
    ASSERT_TRUE(outcome.viewer) << outcome.viewer.error().display() << "\n" << printed_lines();
    EXPECT_EQ(outcome.viewer->kind, SessionEndKind::ConnectionEnded);
    EXPECT_GT(outcome.viewer->frames, 5u);
    EXPECT_TRUE(printed("连接结束：")) << printed_lines();
    EXPECT_TRUE(printed(fmt::format("解码统计：{} 帧 / ", outcome.viewer->frames))) << printed_lines();
    EXPECT_TRUE(printed(fmt::format("解码统计：{} 帧 / {:.1f} MB / 输出 {}x{}", outcome.viewer->frames,
                                    outcome.viewer->frames * screen_width * 4.0 * screen_height / 1e6, screen_width,
                                    screen_height)))
        << printed_lines();
    EXPECT_TRUE(printed("解码器：Media Foundation（系统解码器，首选）")) << printed_lines();
    EXPECT_TRUE(printed("解码延迟 p50 1500us p95 1500us（Media Foundation）")) << printed_lines();

    // The window procedure loses the kernel before the decoder closes; the
    // presenter is detached and the window thread ended before the kernel goes.
    const auto decoder_calls = fake_decoder().calls_now();
    ASSERT_GE(decoder_calls.size(), 3u);
    EXPECT_EQ(decoder_calls.front(), "attach");
    EXPECT_NE(std::find(decoder_calls.begin(), decoder_calls.end(), "present"), decoder_calls.end());
    EXPECT_EQ(std::vector(decoder_calls.end() - 2, decoder_calls.end()), (std::vector<std::string>{"close", "detach"}));
    const auto kernel_calls = fake_kernel().calls_now();
    EXPECT_LT(at(kernel_calls, "window closed"), at(kernel_calls, "kernel_destroy"))
        << fmt::format("{}", kernel_calls.size());
    EXPECT_LT(at(kernel_calls, "kernel_destroy"), std::ssize(kernel_calls));
    EXPECT_EQ(hook_kernel.load(), nullptr);
}

// A viewer whose time runs out while it sends a large file: its goodbye
// reaches the host, which ends its session at once rather than after its
// idle time-out, and the unfinished file is not kept.
TEST_F(ViewerSessionLive, AViewerEndingMidTransferHasTheHostEndItsSessionAtOnce) {
    const auto received = folder_.path / "received";
    host_services_.channels.files.receive_folder = [received] { return received; };
    const auto big = folder_.path / "big.bin";
    { std::ofstream(big, std::ios::binary).put('x'); }
    std::filesystem::resize_file(big, 400'000'000);
    ViewerOptions options;
    options.window = false;
    options.decode = false;
    options.seconds = 1;
    options.send_files = {big.string()};

    const Outcome outcome = run_both(options);
    ASSERT_TRUE(outcome.viewer) << outcome.viewer.error().display() << "\n" << printed_lines();
    EXPECT_EQ(outcome.viewer->kind, SessionEndKind::TimeLimit);
    EXPECT_TRUE(printed("开始发送「big.bin」")) << printed_lines();
    EXPECT_TRUE(outcome.host) << outcome.host.error().display();
    EXPECT_TRUE(closed_by_viewer(outcome.host_saw)) << (outcome.host_saw ? outcome.host_saw->display() : "open");
    EXPECT_LT(outcome.host_after_viewer, 2s)
        << "the host ended its session " << std::chrono::duration<double>(outcome.host_after_viewer).count()
        << " s after the viewer";
    EXPECT_FALSE(std::filesystem::exists(received / "big.bin")) << "an unfinished file is never kept";
}

// The goodbye leaves before the decoder and the window are taken down,
// which takes seconds under Wine: the host has it while the decoder closes.
TEST_F(ViewerSessionLive, TheHostHasTheGoodbyeBeforeTheDecoderCloses) {
    std::optional<net::CloseReason> host_had;
    bool closed = false;
    fake_decoder().on_close = [&] {
        closed = true;
        host_had = host.close_reason();
    };
    ViewerOptions options;
    options.window = false;
    options.decode = true;
    options.seconds = 1;
    const Outcome outcome = run_both(options);
    ASSERT_TRUE(outcome.viewer) << outcome.viewer.error().display() << "\n" << printed_lines();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed_by_viewer(host_had)) << (host_had ? host_had->display() : "the connection was still open");
}

// A session that fails after it began setting up releases what it opened
// (hook cells, decoder, presenter, window thread, then the kernel), returns
// the error with its context, and closes the connection so the host, which
// serves one controller at a time, sees the end at once.
TEST_F(ViewerSessionLive, AFailureReleasesEverythingInOrderAndTheHostSeesTheEnd) {
    struct Case {
        std::string name;
        bool window;
        std::string out;  // --out path, empty for none
        std::function<void()> arrange;
        std::string error;  // start of the error's display
        std::vector<std::string> decoder_calls;
        bool kernel_made;
    };
    const std::string missing_folder = (folder_.path / "no-such-folder" / "out.h264").string();
    const std::vector<Case> cases = {
        {"the --out file cannot be created",
         true,
         missing_folder,
         [] {},
         fmt::format("创建 {} 失败", missing_folder),
         {},
         false},
        {"the window does not come",
         true,
         "",
         [this] {
             services_.start_window = [] {
                 return Result<std::unique_ptr<SessionWindow>>(fail("创建显示窗口失败", "CreateWindowExW 失败"));
             };
         },
         "创建显示窗口失败: CreateWindowExW 失败",
         {},
         false},
        {"no media kernel",
         true,
         "",
         [] {
             fake_kernel().create_status = QV_KERNEL_CREATE_FAILED;
             fake_kernel().create_reason = "没有可用的显示设备";
         },
         "创建媒体内核失败: 媒体内核调用失败：-4 没有可用的显示设备",
         {},
         false},
        // Media Foundation is there, yet neither decoder opens: what each
        // said, and the remedy OpenH264 leaves.
        {"the decoder does not open",
         true,
         "",
         [] {
             fake_decoder().open_statuses = {QV_KERNEL_UNSUPPORTED};
             fake_decoder().choice_why =
                 "Media Foundation：系统没有 H.264 解码器（CLSID_CMSH264DecoderMFT）；OpenH264：找不到 OpenH264 DLL（openh264.dll）";
         },
         "打开解码器失败: Media Foundation 和 OpenH264 都打不开解码器，无法解码画面（把 openh264.dll 放在 qv-viewer.exe "
         "旁边）: Media Foundation：系统没有 H.264 解码器（CLSID_CMSH264DecoderMFT）；OpenH264：找不到 OpenH264 DLL",
         {"attach", "open", "detach"},
         true},
        // The decoder QV_DECODER names is the only one tried: its failure alone.
        {"the decoder QV_DECODER names does not open",
         false,
         "",
         [] {
             fake_decoder().open_statuses = {QV_KERNEL_UNSUPPORTED};
             fake_decoder().choice_why = "QV_DECODER=openh264，但 OpenH264 用不了：找不到 OpenH264 DLL（openh264.dll）";
         },
         "打开解码器失败: QV_DECODER=openh264，但 OpenH264 用不了：找不到 OpenH264 DLL（openh264.dll）",
         {"open"},
         true},
        {"the decoder does not open on a Windows without Media Foundation",
         true,
         "",
         [] {
             fake_decoder().open_statuses = {QV_KERNEL_UNSUPPORTED};
             fake_kernel().without_media_foundation(QV_KERNEL_UNSUPPORTED,
                                                    "本机没有可用的 Media Foundation（mfplat.dll）");
         },
         "打开解码器失败: 这台 Windows 没有 Media Foundation，也没有可用的 OpenH264，无法解码画面（N 版需安装“媒体功能包”，"
         "服务器版需添加“Media Foundation”功能；或把 openh264.dll 放在 qv-viewer.exe 旁边）",
         {"attach", "open", "detach"},
         true},
        // Media Foundation is there but did not start (Safe Mode refuses it):
        // what failed, with its code, and no advice to install it.
        {"the decoder does not open where Media Foundation failed",
         true,
         "",
         [] {
             fake_decoder().open_statuses = {QV_KERNEL_UNSUPPORTED};
             fake_kernel().without_media_foundation(QV_KERNEL_CREATE_FAILED, "MFStartup 失败 (0xC00D36EF)");
         },
         "打开解码器失败: 这台 Windows 的 Media Foundation 用不了（MFStartup 失败 (0xC00D36EF)），也没有可用的 OpenH264，"
         "无法解码画面（把 openh264.dll 放在 qv-viewer.exe 旁边）",
         {"attach", "open", "detach"},
         true},
        {"the --out file cannot be written", false, "/dev/full", [] {}, "写入码流文件失败", {"open", "close"}, true},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) fresh_pair();
        first = false;
        services_.start_window = [] {
            return Result<std::unique_ptr<SessionWindow>>(std::make_unique<RecordingWindow>());
        };
        c.arrange();
        ViewerOptions options;
        options.window = c.window;
        options.decode = true;
        if (!c.out.empty()) options.out_path = c.out;

        const Outcome outcome = run_both(options);
        ASSERT_FALSE(outcome.viewer) << printed_lines();
        EXPECT_TRUE(outcome.viewer.error().display().starts_with(c.error)) << outcome.viewer.error().display();
        EXPECT_TRUE(closed_by_viewer(outcome.host_saw)) << (outcome.host_saw ? outcome.host_saw->display() : "open");
        EXPECT_EQ(fake_decoder().calls_now(), c.decoder_calls);
        EXPECT_EQ(hook_kernel.load(), nullptr);

        const auto kernel_calls = fake_kernel().calls_now();
        const auto closed = at(kernel_calls, "window closed");
        const auto destroyed = at(kernel_calls, "kernel_destroy");
        EXPECT_EQ(at(kernel_calls, "window closed while hooked"), std::ssize(kernel_calls));
        const bool window_started =
            c.window && !c.error.starts_with("创建显示窗口失败") && !c.error.starts_with("创建 ");
        EXPECT_EQ(closed < std::ssize(kernel_calls), window_started);
        EXPECT_EQ(destroyed < std::ssize(kernel_calls), c.kernel_made);
        if (window_started && c.kernel_made) {
            EXPECT_LT(closed, destroyed) << "the window thread ends before the kernel";
        }
    }
}

// A host that lets the viewer in but cannot start its session (encoder or
// capture) closes with a failure code naming its step: the viewer prints its
// report, tears down as after any end, and fails with the host's step, so
// that the reconnect loop and the entry take the failure path.
TEST_F(ViewerSessionLive, AHostThatCannotStartItsSessionIsAFailureNamingTheStep) {
    struct Case {
        bool encoder_fails;
        std::string error;
        std::string end_line;
    };
    const Case cases[] = {
        {true, "被控端未能开始会话: 被控端打不开视频编码器",
         "连接结束：closed by peer: code 3, reason \"encoder failed to open\""},
        {false, "被控端未能开始会话: 被控端无法开始截屏",
         "连接结束：closed by peer: code 3, reason \"capture failed to start\""},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        if (!first) fresh_pair();
        first = false;
        (c.encoder_fails ? fake_kernel().encoder_open_status : fake_kernel().capture_start_status) =
            QV_KERNEL_UNSUPPORTED;
        ViewerOptions options;
        options.window = false;
        options.decode = true;
        options.seconds = 30;

        const Outcome outcome = run_both(options);
        EXPECT_FALSE(outcome.host);
        ASSERT_FALSE(outcome.viewer) << "ended as " << static_cast<int>(outcome.viewer->kind) << "\n"
                                     << printed_lines();
        EXPECT_EQ(outcome.viewer.error().display(), c.error);
        EXPECT_TRUE(printed(c.end_line)) << printed_lines();
        EXPECT_TRUE(printed("收到 0 帧 / 0 字节")) << printed_lines();
        EXPECT_TRUE(printed("解码统计：0 帧")) << printed_lines();
        const auto decoder_calls = fake_decoder().calls_now();
        ASSERT_FALSE(decoder_calls.empty());
        EXPECT_EQ(decoder_calls.back(), "close");
        const auto kernel_calls = fake_kernel().calls_now();
        EXPECT_EQ(std::count(kernel_calls.begin(), kernel_calls.end(), "kernel_destroy"), 1);
    }
}

}  // namespace
}  // namespace qv::viewer
