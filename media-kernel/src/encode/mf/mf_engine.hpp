#pragma once
// The Media Foundation encoder's logic, apart from Media Foundation itself:
// the one-frame-deep queue, the encode thread with its controls, the stall
// breaker and the watchdog, rebuilds for a new size or frame rate, the
// liveness test of asynchronous transforms, draining and the Annex-B output.
// The transform is reached through EncodeTransform, which the Windows code
// implements over IMFTransform and the tests implement with a script.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "encode/encode_threads.hpp"
#include "encode/encoder_slot.hpp"
#include "encode/mf/nal_framing.hpp"
#include "qv/core/error.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

enum class TransformEventKind { need_input, have_output, drain_complete, error, other };

struct TransformEvent {
    TransformEventKind kind = TransformEventKind::other;
    std::uint32_t type = 0;    // the event type as the system numbers it
    std::uint32_t status = 0;  // HRESULT of an error event
};

enum class InputStatus { accepted, not_accepting, failed };
enum class PullStatus { taken, none, failed };

// One output as the transform gave it: valid during the visit only.
struct TransformOutput {
    std::span<const std::uint8_t> data;
    bool clean_point = false;
    std::optional<std::int64_t> time_100ns;
};
using OutputVisitor = std::function<void(const TransformOutput& output)>;

// One activated H.264 encoder transform with its media types set.
class EncodeTransform {
public:
    virtual ~EncodeTransform() = default;
    virtual bool asynchronous() const = 0;
    virtual bool has_codec_api() const = 0;
    virtual bool hardware() const = 0;
    virtual bool provides_samples() const = 0;
    virtual std::string name() const = 0;
    virtual std::uint32_t encode_width() const = 0;
    virtual std::uint32_t encode_height() const = 0;

    // Begin-streaming and start-of-stream.
    virtual void start_streaming() = 0;
    // Asynchronous transforms: the events pending now, without waiting.
    virtual std::vector<TransformEvent> pending_events() = 0;
    virtual InputStatus process_input(std::span<const std::uint8_t> nv12, std::optional<std::int64_t> time_100ns,
                                      std::int64_t duration_100ns, std::uint32_t& hr) = 0;
    // Visits the output when one was taken; a stream change is handled inside.
    virtual PullStatus pull_output(const OutputVisitor& visit, std::uint32_t& hr) = 0;
    // The result of the last attempt.
    virtual std::uint32_t force_key_frame() = 0;
    virtual void set_bitrate(std::uint32_t kbps) = 0;
    virtual void end_streaming() = 0;
    virtual void end_of_stream_and_drain() = 0;
};

using LogLine = std::function<void(std::string_view line)>;

// What an opener is asked for: the requested encode size (0 x 0 = the source's).
struct TransformRequest {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    std::uint32_t kbps = 2500;
    std::uint32_t gop = 0;
};

struct OpenedTransform {
    std::unique_ptr<EncodeTransform> transform;
    bool need_input = false;  // seen while settling after the liveness test
};

// Selects, activates and proves a transform; the error's message is the reason.
using TransformOpener = std::function<qv::Result<OpenedTransform>(const TransformRequest& request)>;

// The asynchronous transform's liveness test: two grey test frames must give
// an output within 150 ms. The outputs are dropped (never sent); then the
// transform settles. Returns whether input is wanted, or the reason.
qv::Result<bool> prove_asynchronous_transform(EncodeTransform& transform);

// The test picture i: NV12 of the given size, a faint grey checkerboard.
std::vector<std::uint8_t> make_test_frame(std::uint32_t width, std::uint32_t height, int i);

struct EngineSettings {
    std::uint32_t source_width = 0;  // even
    std::uint32_t source_height = 0;
    std::uint32_t fps = 30;
    std::uint32_t kbps = 2500;
    std::uint32_t gop = 0;
    PacketCallback callback = nullptr;
    void* user = nullptr;
    // Runs on the encode thread for its lifetime (COM on Windows).
    std::function<std::shared_ptr<void>()> thread_scope;
    // How long a close waits for the thread, and how long beyond that for a
    // rebuild under way.
    std::chrono::milliseconds close_bound{1200};
    std::chrono::milliseconds rebuild_bound{5000};
    // Counts this engine's thread while a close has left it running.
    std::shared_ptr<AbandonedThreads> abandoned_threads;
};

constexpr std::uint32_t mf_default_kbps = 2500;

// The backend's open: checks and rounds the configuration (odd sizes down to
// even, below 16 refused with "分辨率过小"), opens a transform through
// `opener` ("本机没有可用的 H.264 编码器 MFT", -3, when none) and starts the engine.
// `platform` brings the thread scope, the close's bounds and the count of
// abandoned threads; the configuration fills in the rest.
OpenedEncoder open_media_foundation_engine(const EncoderConfig* config, PacketCallback callback, void* user,
                                           const TransformOpener& opener, const LogLine& log, EngineSettings platform,
                                           char* err, std::size_t errlen);

class MfEncodeEngine final : public EncoderBackend {
public:
    // Starts the encode thread on an opened transform; `reopen` makes the
    // transforms of later rebuilds.
    MfEncodeEngine(EngineSettings settings, OpenedTransform first, TransformOpener reopen, LogLine log);
    ~MfEncodeEngine() override;

    int submit(const SubmittedFrame& frame, char* err, std::size_t errlen) override;
    int request_keyframe() override;
    int set_bitrate(std::uint32_t kbps) override;
    // Both store the request and return at once: the encode thread rebuilds
    // the transform and logs the result ("编码尺寸已切换…" or "改编码尺寸…失败…").
    int set_fps(std::int32_t fps) override;
    int resize(std::uint32_t width, std::uint32_t height) override;
    // Waits for the thread to drain and end (a rebuild under way first gets
    // its own time). A thread that does not end within the bound is left
    // running and counted in `abandoned_threads` until it ends: no packet
    // reaches the callback once close has returned, but the thread still
    // calls the opener and the log sink, which must not refer to anything
    // the caller frees.
    void close() override;

    struct Snapshot {
        std::uint32_t encode_width, encode_height, fps, gop, kbps;
        std::uint64_t inputs, outputs, rebuilds;
        bool failed;
        std::uint32_t failure;
    };
    Snapshot snapshot() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace qv::kernel
