#pragma once
// The viewer's decoder and presenter: the kernel calls the session makes, the
// callback that receives decoded pictures, the picture size the window and
// the input task read, and the hooks through which the window procedure
// reaches the presenter.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/error.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/media_kernel.h"
#include "window/window_ops.hpp"

namespace qv::viewer {

// Size of the last decoded picture, 0 x 0 before the first. Each field is
// one store, so a reader may briefly see halves of two pictures.
struct VideoSize {
    std::atomic<std::uint32_t> width{0};
    std::atomic<std::uint32_t> height{0};
};

// The kernel the repaint hooks (window/window_ops.hpp) act on while they are set.
extern std::atomic<MediaKernel*> hook_kernel;

inline constexpr std::size_t decode_latency_capacity = 4096;

// Why no decoder opens when this Windows has no Media Foundation and no
// usable OpenH264, and what helps: either of the two.
inline constexpr std::string_view no_media_foundation_text =
    "这台 Windows 没有 Media Foundation，也没有可用的 OpenH264，无法解码画面（N 版需安装“媒体功能包”，"
    "服务器版需添加“Media Foundation”功能；或把 openh264.dll 放在 qv-viewer.exe 旁边）";
// Why neither decoder opens: the text above when this Windows has no Media
// Foundation, else what failed of it (or that it opened no decoder), with
// the OpenH264 remedy.
std::string no_decoder_text(const std::optional<kernel::MediaFoundationProblem>& problem);

// The decoder the kernel's last decoder_open chose, and why; with
// QV_DECODER_NONE, why neither could be used.
struct DecoderChoice {
    std::int32_t kind = QV_DECODER_NONE;
    std::string why;
    bool operator==(const DecoderChoice&) const = default;
};
std::optional<DecoderChoice> decoder_choice_call(MediaKernel* kernel);
// "Media Foundation", "OpenH264", or "无".
std::string_view decoder_name(std::int32_t kind);

// The decoder callback's user record; lives from decoder open to close.
struct FrameSink {
    std::shared_ptr<VideoSize> size;
    MediaKernel* kernel = nullptr;
    bool has_window = false;

    std::mutex mutex;
    std::vector<std::uint64_t> decode_latency_samples;  // under `mutex`, at most decode_latency_capacity
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint32_t> last_width{0};
    std::atomic<std::uint32_t> last_height{0};
    // Whether this session's window has heard of a picture aspect yet: the
    // packed size outlives sessions, and a reconnection's new window must be
    // fitted to its first picture even when the aspect did not change.
    std::atomic<bool> aspect_reported{false};

    std::vector<std::uint64_t> latency_copy();
};

// The decoder thread's callback (user = FrameSink).
void on_decoded_frame(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                      std::int64_t pts_us, std::int64_t latency_us, void* user);

// Whether a picture of `next` (packed) has another aspect ratio than `previous`,
// a first picture included. Compared as 64-bit products: 32-bit sizes overflow.
bool aspect_changed(std::uint64_t previous, std::uint64_t next);

Result<void, kernel::KernelError> open_decoder_call(MediaKernel* kernel, FrameSink& sink);
Result<void, kernel::KernelError> attach_window_call(MediaKernel* kernel, void* window);

void repaint_hook();
void size_move_hook(bool on);
void install_hooks(MediaKernel* kernel);
void clear_hooks();

enum class DecodeEvent : std::uint8_t {
    Decoded,       // handed to the decoder (its status otherwise ignored)
    Reopened,      // the decoder was dead; it was opened again and wants a key frame
    ReopenFailed,  // the decoder was dead and could not be opened again
    NoDecoder,     // no decoder open
};

// One session's decoder and presenter on its kernel.
class DecodePath {
public:
    DecodePath(kernel::KernelHandle kernel, std::shared_ptr<VideoSize> size, bool has_window);
    ~DecodePath();
    DecodePath(const DecodePath&) = delete;
    DecodePath& operator=(const DecodePath&) = delete;

    Result<void> open();
    // Attaches the presenter to the window and fills the hook cells.
    Result<void> attach(void* window);

    // A decoder the kernel reports dead (after a failed format change, say)
    // would freeze the picture for good: it is closed and opened again, and
    // the caller asks for a key frame.
    DecodeEvent decode(std::span<const std::uint8_t> payload, bool key, std::uint64_t timestamp_us);
    std::optional<DecoderStats> stats() const;

    // Empties the hook cells, then closes the decoder: the window procedure
    // must not reach a presenter whose decoder is going. Idempotent.
    void close_decoder();
    // close_decoder, then detaches the presenter; the kernel goes with the
    // last handle. Idempotent.
    void teardown();

    bool was_opened() const { return was_opened_; }
    // The decoder the first open chose, and why.
    const std::optional<DecoderChoice>& choice() const { return choice_; }
    bool is_open() const { return open_; }
    std::uint64_t reopens() const { return reopens_; }
    FrameSink& sink() { return *sink_; }
    const kernel::KernelHandle& kernel() const { return kernel_; }

private:
    kernel::KernelHandle kernel_;
    std::unique_ptr<FrameSink> sink_;
    bool open_ = false;
    bool was_opened_ = false;
    bool attached_ = false;
    std::uint64_t reopens_ = 0;
    std::optional<DecoderChoice> choice_;
};

}  // namespace qv::viewer
