#include "live/viewer_session.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "live/session_channels.hpp"
#include "qv/core/log.hpp"
#include "qv/core/utf.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/net/close_codes.hpp"
#include "video/decode_path.hpp"
#include "video/keyframe_request.hpp"
#include "video/receive_loop.hpp"

namespace qv::viewer {
namespace {

// How long the end of a session waits for its goodbye to leave the socket.
constexpr std::chrono::milliseconds goodbye_limit{1000};

// What one session opened, released in one order whether the session ended
// normally or failed: hook cells, decoder, presenter, window thread, kernel,
// --out file, connection.
class SessionParts {
public:
    explicit SessionParts(AuthenticatedHost& session) : session_(session) {}
    SessionParts(const SessionParts&) = delete;
    SessionParts& operator=(const SessionParts&) = delete;
    ~SessionParts() { release(); }

    std::unique_ptr<WritingFile> out_file;
    std::unique_ptr<SessionWindow> window;
    std::unique_ptr<DecodePath> decoder;  // holds the session's only kernel handle
    std::optional<ReceiveLoop> loop;

    void* window_handle() const { return window ? window->handle() : nullptr; }

    // After the receive loop: the file is complete, the decoder has delivered
    // its last picture, so the report can be printed.
    void close_out_file() {
        if (out_file) (void)out_file->close();
        out_file.reset();
    }
    void close_decoder() {
        if (decoder) decoder->close_decoder();
    }
    // Ends the connection and every channel task with it.
    void close_connection() {
        if (!connection_closed_) session_.host.endpoint.endpoint.close(net::close_code_bye, net::close_reason_bye);
        connection_closed_ = true;
    }
    // The same at the normal end, waiting until the goodbye has left the
    // socket: a file in transit keeps the socket full, and a program that
    // ended before its goodbye went out would leave the host waiting for
    // its idle time-out.
    asio::awaitable<void> say_goodbye() {
        if (connection_closed_) co_return;
        connection_closed_ = true;
        auto closing = session_.host.endpoint.endpoint.close_and_flush(
            net::close_code_bye, std::string(net::close_reason_bye), goodbye_limit);
        co_await std::move(closing);
    }

    // The rest of the teardown (and all of it on the failure path). The
    // window thread is joined before the kernel goes: its procedure and the
    // presenter it draws with belong to that kernel.
    void release() {
        stop_banner_task();
        if (decoder) decoder->teardown();
        if (window) window->close_and_join();
        window.reset();
        loop.reset();
        decoder.reset();
        close_out_file();
        close_connection();
    }

private:
    AuthenticatedHost& session_;
    bool connection_closed_ = false;
};

// Opened by its wide name on Windows, so that any name the user gave is the
// name written; an existing file is written over (said at start).
Result<void> create_out_file(SessionParts& parts, const std::string& path) {
    auto file = create_or_truncate_file(path_from_utf8(path));
    if (!file) return fail(fmt::format("创建 {} 失败", path), os_error_text(file.error()));
    parts.out_file = std::move(*file);
    return {};
}

Result<void> start_window(SessionParts& parts, const WindowStarter& starter) {
    if (!starter) return fail("创建显示窗口失败", Error("窗口线程提前退出"));
    auto started = starter();
    if (!started) return std::unexpected(started.error());
    parts.window = std::move(*started);
    return {};
}

Result<void> start_decoding(SessionParts& parts, const std::shared_ptr<VideoSize>& size, const ViewerOutput& out) {
    auto created = kernel::create_kernel_call();
    if (!created) return fail("创建媒体内核失败", created.error().to_error());
    kernel::KernelHandle kernel(*created);
    const KernelCaps caps = kernel::get_caps_call(kernel);
    out.print(fmt::format("媒体内核就绪：能力 0x{:x}，最大 {}x{}@{}", caps.flags, caps.max_width, caps.max_height,
                          caps.max_fps));
    void* window = parts.window_handle();
    parts.decoder = std::make_unique<DecodePath>(std::move(kernel), size, window != nullptr);
    if (window != nullptr) {
        auto attached = parts.decoder->attach(window);
        if (!attached) return attached;
    }
    if (auto opened = parts.decoder->open(); !opened) return opened;
    // Said once per session, on the console and in the log: which decoder
    // runs and why (a Windows without Media Foundation decodes with OpenH264).
    if (const auto& choice = parts.decoder->choice()) {
        const std::string line = fmt::format("解码器：{}（{}）", decoder_name(choice->kind), choice->why);
        out.print(line);
        log::info("qv_viewer::video", "{}", line);
    }
    return {};
}

// A host that let the viewer in but could not start serving it closes with
// a code of its own and a reason naming the step: a failure of the session,
// not a normal end.
std::optional<Error> host_could_not_start(const std::optional<net::CloseReason>& reason) {
    if (!reason || reason->kind != net::CloseReason::Kind::PeerApplication ||
        reason->code != net::close_code_session_failed) {
        return std::nullopt;
    }
    std::string step;
    if (reason->reason == net::close_reason_encoder_failed) {
        step = "被控端打不开视频编码器";
    } else if (reason->reason == net::close_reason_capture_failed) {
        step = "被控端无法开始截屏";
    } else {
        step = printable_text(reason->reason);
    }
    return Error("被控端未能开始会话", Error(step));
}

double rtt_millis(const net::Connection& connection) {
    return std::chrono::duration<double, std::milli>(connection.stats().smoothed_rtt).count();
}

}  // namespace

asio::awaitable<Result<SessionEnd>> run_viewer_session(AuthenticatedHost& session, ViewerSessionServices services) {
    const ViewerOptions& options = session.options;
    const ViewerOutput& out = services.out;
    net::Connection connection = session.host.connection;
    auto executor = co_await asio::this_coro::executor;
    SessionParts parts(session);

    if (options.out_path) {
        auto created = create_out_file(parts, *options.out_path);
        if (!created) co_return std::unexpected(created.error());
    }
    auto size = std::make_shared<VideoSize>();
    if (options.window) {
        auto started = start_window(parts, services.start_window);
        if (!started) co_return std::unexpected(started.error());
    }
    const ChannelStart channels{executor, connection, options, size, options.window, out, session.send_backlog};
    start_banner_task(channels);
    if (options.decode) {
        auto decoding = start_decoding(parts, size, out);
        if (!decoding) co_return std::unexpected(decoding.error());
    }
    start_channel_tasks(channels);

    ReceiveLoopSetup setup;
    setup.seconds =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(options.seconds, std::numeric_limits<std::uint32_t>::max()));
    setup.trace = services.trace_video ? services.trace_video() : false;
    setup.decoder = parts.decoder.get();
    setup.out_file = parts.out_file.get();
    setup.window = parts.window_handle();
    setup.size = size;
    setup.print = out.print;
    setup.send_control = connection_control_sender(executor, connection);
    setup.max_datagram_size = [connection] { return connection.max_datagram_size(); };
    setup.rtt_ms = [connection] { return rtt_millis(connection); };
    ReceiveLoop& loop = parts.loop.emplace(std::move(setup), LoopClock::now());

    auto receiving = loop.run(connection);
    auto received = co_await std::move(receiving);
    if (!received) co_return std::unexpected(received.error());
    const auto ended = LoopClock::now();

    // The host hears the end first: closing the decoder and the window
    // takes its time (seconds under Wine), and the host's user waits for
    // the session to end meanwhile.
    auto saying_goodbye = parts.say_goodbye();
    co_await std::move(saying_goodbye);
    parts.close_out_file();
    parts.close_decoder();
    loop.print_statistics(ended, options.out_path);
    parts.release();
    if (auto failure = host_could_not_start(connection.close_reason())) co_return std::unexpected(*failure);
    co_return *received;
}

}  // namespace qv::viewer
