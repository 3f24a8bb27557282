/*
 * Carries encoded video from a DecodePath into the kernel's decoder and takes the pictures back
 * through on_decoded_frame, which presents them and updates the counters in the FrameSink. A
 * session opens the decoder, may attach a window, then feeds payloads to decode(), which replaces
 * a decoder that reports a creation failure. Attaching also publishes the kernel to process-wide
 * hooks, through which repaints and size changes reach it. Teardown runs the other way: hooks,
 * decoder, then the render target.
 */
#include "video/decode_path.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "window/window_ops.hpp"

namespace qv::viewer {

// The hooks take no kernel argument, so they find it here; null makes them do nothing.
std::atomic<MediaKernel*> hook_kernel{nullptr};

namespace {

std::atomic<std::uint64_t> repaint_count{0};

bool trace_repaint() {
    // Read once, at the first repaint; later changes to the environment have no effect.
    static const bool set = cli::env_switch("QV_TRACE_REPAINT");
    return set;
}

}  // namespace

std::vector<std::uint64_t> FrameSink::latency_copy() {
    // The decoder callback appends under the same mutex, so the copy is never taken during a
    // reallocation.
    std::lock_guard lock(mutex);
    return decode_latency_samples;
}

// Sizes are packed as width in the high 32 bits and height in the low 32. Cross-multiplying avoids
// rounding: 1920 x 1080 to 1280 x 720 compares 1920 * 720 with 1280 * 1080, both 1382400, so
// nothing changed. A previous size with a zero side counts as changed.
bool aspect_changed(std::uint64_t previous, std::uint64_t next) {
    const std::uint64_t old_width = previous >> 32;
    const std::uint64_t old_height = previous & 0xFFFFFFFFu;
    const std::uint64_t new_width = next >> 32;
    const std::uint64_t new_height = next & 0xFFFFFFFFu;
    if (old_width == 0 || old_height == 0) return true;
    return old_width * new_height != new_width * old_height;
}

void on_decoded_frame(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                      std::int64_t, std::int64_t latency_us, void* user) {
    auto& sink = *static_cast<FrameSink*>(user);
    sink.frames.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t rows_bytes = std::uint64_t{height} * stride;
    if (bgra != nullptr && sink.has_window && sink.kernel != nullptr &&
        rows_bytes >= std::uint64_t{height} * width * 4) {
        render_present(sink.kernel, bgra, static_cast<std::int32_t>(width * 4), 0, static_cast<std::int32_t>(width),
                       static_cast<std::int32_t>(height));
    }
    sink.bytes.fetch_add(rows_bytes, std::memory_order_relaxed);
    sink.last_width.store(width, std::memory_order_relaxed);
    sink.last_height.store(height, std::memory_order_relaxed);
    if (sink.size) {
        sink.size->width.store(width, std::memory_order_relaxed);
        sink.size->height.store(height, std::memory_order_relaxed);
    }
    if (width != 0 && height != 0) {
        const std::uint64_t packed = std::uint64_t{width} << 32 | height;
        const std::uint64_t previous = video_size_packed.exchange(packed);
        // Exchanged on its own line: inside the || below, a changed aspect would skip it and the
        // next frame would report again. The packed size outlives this sink, so a new session with
        // the same aspect still needs its first report.
        const bool first_of_session = !sink.aspect_reported.exchange(true);
        if (aspect_changed(previous, packed) || first_of_session) {
            post_window_message(viewer_hwnd.load(), wm_video_aspect);
        }
    }
    if (bgra != nullptr) {
        std::lock_guard lock(sink.mutex);
        // Keeps the earliest samples and drops the rest once full, which bounds the memory of a
        // long session. Negative latencies count as 0.
        if (sink.decode_latency_samples.size() < decode_latency_capacity) {
            sink.decode_latency_samples.push_back(latency_us < 0 ? 0 : static_cast<std::uint64_t>(latency_us));
        }
    }
}

Result<void, kernel::KernelError> open_decoder_call(MediaKernel* kernel, FrameSink& sink) {
    const DecodeConfig config{};
    const int status = decoder_open(kernel, &config, &on_decoded_frame, &sink);
    if (status != QV_KERNEL_OK) return std::unexpected(kernel::KernelError(kernel::KernelError::Call{status, {}}));
    return {};
}

Result<void, kernel::KernelError> attach_window_call(MediaKernel* kernel, void* window) {
    const RenderTarget target{window, 1280, 720, 0, 2};
    const int status = render_attach(kernel, &target);
    if (status != QV_KERNEL_OK) return std::unexpected(kernel::KernelError(kernel::KernelError::Call{status, {}}));
    return {};
}

// Redraws through the published kernel. Tracing happens after the repaint, and a failed stats call
// prints 0 decoded frames.
void repaint_hook() {
    MediaKernel* kernel = hook_kernel.load();
    if (kernel == nullptr) return;
    render_repaint(kernel);
    if (trace_repaint()) {
        const std::uint64_t count = repaint_count.fetch_add(1) + 1;
        std::uint64_t stats[4] = {};
        const std::uint64_t decoded = decoder_get_stats(kernel, stats) == QV_KERNEL_OK ? stats[1] : 0;
        std::fputs(fmt::format("[repaint {}] 已解码 {} 帧\n", count, decoded).c_str(), stderr);
    }
}

void size_move_hook(bool on) {
    MediaKernel* kernel = hook_kernel.load();
    if (kernel != nullptr) render_set_fast_scaling(kernel, on ? 1 : 0);
}

void install_hooks(MediaKernel* kernel) {
    // The kernel goes first, so a hook called as soon as its cell is filled finds one; clear_hooks
    // goes in the reverse order.
    hook_kernel.store(kernel);
    repaint_hook_cell.store(&repaint_hook);
    size_move_hook_cell.store(&size_move_hook);
}

void clear_hooks() {
    repaint_hook_cell.store(nullptr);
    size_move_hook_cell.store(nullptr);
    hook_kernel.store(nullptr);
}

std::string no_decoder_text(const std::optional<kernel::MediaFoundationProblem>& problem) {
    constexpr std::string_view openh264_remedy = "把 openh264.dll 放在 qv-viewer.exe 旁边";
    if (!problem) return fmt::format("Media Foundation 和 OpenH264 都打不开解码器，无法解码画面（{}）", openh264_remedy);
    if (problem->not_installed) return std::string(no_media_foundation_text);
    return fmt::format("这台 Windows 的 Media Foundation 用不了（{}），也没有可用的 OpenH264，无法解码画面（{}）",
                       problem->reason, openh264_remedy);
}

// Nothing when the kernel cannot say; otherwise the decoder kind and the kernel's explanation,
// read from a fixed 512-byte buffer.
std::optional<DecoderChoice> decoder_choice_call(MediaKernel* kernel) {
    std::array<char, 512> why{};
    std::int32_t kind = QV_DECODER_NONE;
    if (decoder_get_choice(kernel, &kind, why.data(), why.size()) != QV_KERNEL_OK) return std::nullopt;
    return DecoderChoice{kind, kernel::kernel_text(why.data(), why.size())};
}

std::string_view decoder_name(std::int32_t kind) {
    switch (kind) {
    case QV_DECODER_MEDIA_FOUNDATION: return "Media Foundation";
    case QV_DECODER_OPENH264: return "OpenH264";
    default: return "无";
    }
}

// The sink is on the heap because the decoder is given its raw address, and it must live until the
// decoder is closed.
DecodePath::DecodePath(kernel::KernelHandle kernel, std::shared_ptr<VideoSize> size, bool has_window)
    : kernel_(std::move(kernel)), sink_(std::make_unique<FrameSink>()) {
    sink_->size = std::move(size);
    sink_->kernel = kernel_.get();
    sink_->has_window = has_window;
}

DecodePath::~DecodePath() { teardown(); }

Result<void> DecodePath::open() {
    auto opened = open_decoder_call(kernel_.get(), *sink_);
    // Asked after a failure too, because its explanation decides which error text the caller gets.
    const auto choice = decoder_choice_call(kernel_.get());
    if (!opened) {
        if (!choice) return fail("打开解码器失败", opened.error().to_error());
        // The decoder QV_DECODER named: its own failure, nothing else was tried.
        if (choice->why.starts_with("QV_DECODER=")) return fail("打开解码器失败", choice->why);
        return fail("打开解码器失败",
                    Error(no_decoder_text(kernel::media_foundation_problem_call(kernel_)), choice->why));
    }
    open_ = true;
    was_opened_ = true;
    choice_ = choice;
    return {};
}

Result<void> DecodePath::attach(void* window) {
    auto attached = attach_window_call(kernel_.get(), window);
    if (!attached) return fail("绑定呈现窗口失败", attached.error().to_error());
    attached_ = true;
    // Only after a successful attach, so the hooks never repaint a kernel this path failed to
    // bind.
    install_hooks(kernel_.get());
    return {};
}

DecodeEvent DecodePath::decode(std::span<const std::uint8_t> payload, bool key, std::uint64_t timestamp_us) {
    if (!open_) {
        // A decoder that could not be reopened gets another chance at the
        // next key frame, the first picture a new decoder can show.
        if (!was_opened_ || !key || !open_decoder_call(kernel_.get(), *sink_)) return DecodeEvent::NoDecoder;
        open_ = true;
        reopens_ += 1;
    }
    const int status = decoder_decode(kernel_.get(), payload.data(), payload.size(), key ? 1 : 0, timestamp_us);
    // Only this status leads to a reopen; every other one, other errors included, returns Decoded.
    if (status != QV_KERNEL_CREATE_FAILED) return DecodeEvent::Decoded;
    decoder_close(kernel_.get());
    open_ = false;
    // The payload that failed is not sent to the new decoder. On failure `open_` stays false, and
    // later key frames retry above.
    if (!open_decoder_call(kernel_.get(), *sink_)) return DecodeEvent::ReopenFailed;
    open_ = true;
    reopens_ += 1;
    return DecodeEvent::Reopened;
}

std::optional<DecoderStats> DecodePath::stats() const {
    if (!open_) return std::nullopt;
    std::uint64_t out[4] = {};
    if (decoder_get_stats(kernel_.get(), out) != QV_KERNEL_OK) return std::nullopt;
    return DecoderStats{out[0], out[1], out[2], out[3]};
}

void DecodePath::close_decoder() {
    // Another path may have installed its own kernel since; its hooks must stay.
    if (attached_ && hook_kernel.load() == kernel_.get()) clear_hooks();
    if (open_) decoder_close(kernel_.get());
    open_ = false;
}

// The decoder closes before the render target is detached, since its callback presents into that
// target. The flags make a second call do nothing, so the destructor may follow an explicit
// teardown.
void DecodePath::teardown() {
    close_decoder();
    if (attached_) render_detach(kernel_.get());
    attached_ = false;
}

}  // namespace qv::viewer
