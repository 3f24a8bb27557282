#pragma once
// Opening one of the system's H.264 encoder transforms for the engine, apart
// from Media Foundation: activation; the codec properties that encoders read
// only before their media types; the media types, each form tried with its
// colour description and then once without; the remaining properties; the
// liveness test of an asynchronous transform. Then the choice among the
// hardware and software candidates.
//
// A candidate that was activated is shut down when the object holding its
// transform is released (the candidate, or the EncodeTransform it handed
// over): exactly once, whichever path the opening took.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encode/mf/mf_engine.hpp"
#include "qv/core/error.hpp"

namespace qv::kernel {

enum class CodecProperty {
    rate_control_mode,
    b_picture_count,
    gop_size,
    common_low_latency,
    low_latency_mode,
    real_time,
    scene_detection,
    mean_bitrate,
    max_bitrate,
    buffer_size,
};

// One attempt at the output and input types.
struct MediaTypes {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 30;
    std::uint32_t kbps = 0;
    bool main_profile = false;
    // Matrix, nominal range, primaries and transfer of what the kernel's
    // BGRA to NV12 conversion writes.
    bool colour = true;
};

class CandidateTransform {
public:
    // Shuts down a transform that was activated and not handed over.
    virtual ~CandidateTransform() = default;
    virtual std::string name() const = 0;
    virtual bool hardware() const = 0;
    // The reason when it fails ("激活失败", "异步 MFT 拿不到事件生成器").
    virtual qv::Result<void> activate() = 0;
    virtual bool has_codec_api() const = 0;
    // Its result (an HRESULT); flags are set as booleans from 0 and 1.
    virtual std::uint32_t set_property(CodecProperty property, std::uint32_t value) = 0;
    // Output type first, then input type; the reason when either is refused.
    virtual qv::Result<void> set_types(const MediaTypes& types) = 0;
    // Hands the activated transform over, with the encode size the types
    // fixed; the reason when its output stream cannot be described.
    virtual qv::Result<std::unique_ptr<EncodeTransform>> into_encoder(std::uint32_t width, std::uint32_t height) = 0;
};

// The candidates of one kind (hardware or software), in the order to try.
using CandidateSource = std::function<std::vector<std::unique_ptr<CandidateTransform>>(bool hardware)>;

// The rate-control buffer every encoder transform gets, in milliseconds of the bit rate.
inline constexpr std::uint32_t vbv_ms = 300;

// The VBV buffer for `kbps` over `ms`, in bytes.
std::uint32_t vbv_bytes(std::uint32_t kbps, std::uint32_t ms);

// `request.width` and `height` of 0 mean the source size.
qv::Result<OpenedTransform> open_candidate(CandidateTransform& candidate, const TransformRequest& request,
                                           std::uint32_t source_width, std::uint32_t source_height, const LogLine& log);

// Hardware candidates first when preferred, then software ones; each failure
// is logged and the failed candidate released before the next is activated;
// the first candidate that opens is the result.
qv::Result<OpenedTransform> select_transform(const CandidateSource& candidates, bool prefer_hardware,
                                             const TransformRequest& request, std::uint32_t source_width,
                                             std::uint32_t source_height, const LogLine& log);

}  // namespace qv::kernel
