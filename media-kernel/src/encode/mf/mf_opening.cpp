/*
 * Turns a request into a ready encoder transform by trying candidates in turn until one gets
 * through every step of open_candidate. Refused codec properties never end an attempt, and those
 * that are reported go to the log. A failed activation, media type, handover or liveness test
 * returns its reason, and select_transform moves on. The encode size can grow while media types
 * are tried, and into_encoder receives the size that was accepted. The property calls are split
 * around the media types, so the order of the steps matters.
 */
#include "encode/mf/mf_opening.hpp"

#include <cstdarg>
#include <cstdio>

namespace qv::kernel {
namespace {

constexpr std::uint32_t cbr = 0;  // eAVEncCommonRateControlMode_CBR
constexpr std::uint32_t scene_detection_new_gop = 3;

struct Setting {
    CodecProperty property;
    std::uint32_t value;
};

void log_line(const LogLine& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_line(const LogLine& log, const char* format, ...) {
    // Calling an empty std::function throws, so a caller without a log sink ends here.
    if (!log) return;
    char line[512];
    va_list args;
    va_start(args, format);
    // vsnprintf bounds and terminates the text: a line longer than 511 bytes is cut, not overrun.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log(line);
}

// The top bit of an HRESULT marks failure: 0x80004001 counts as refused, while S_FALSE (1) does
// not.
bool refused(std::uint32_t hr) { return (hr & 0x80000000u) != 0; }

// The properties that encoders take only before their media types.
const char* static_property_name(CodecProperty property) {
    switch (property) {
    case CodecProperty::rate_control_mode: return "码率控制模式";
    case CodecProperty::b_picture_count: return "B 帧数";
    // Null tells set_properties to ignore a refusal: the low-latency, real-time and
    // scene-detection properties are optional and fail silently.
    case CodecProperty::gop_size: return "GOP 长度";
    default: return nullptr;
    }
}

// Sets each property in order and logs the refused ones among the static
// properties, naming the moment ("设类型前" or "设类型后").
void set_properties(CandidateTransform& candidate, std::initializer_list<Setting> settings, const char* moment,
                    const LogLine& log) {
    std::string refusals;
    for (const Setting& s : settings) {
        const std::uint32_t hr = candidate.set_property(s.property, s.value);
        const char* name = static_property_name(s.property);
        if (name == nullptr || !refused(hr)) continue;
        char item[96];
        // The separator precedes every item but the first, so two refusals share one log line.
        std::snprintf(item, sizeof item, "%s%s 0x%08lX", refusals.empty() ? "" : "、", name,
                      static_cast<unsigned long>(hr));
        refusals += item;
    }
    if (!refusals.empty()) log_line(log, "编码属性被拒（%s）：%s", moment, refusals.c_str());
}

// One form of the media types: with the colour description, and when that is
// refused once more without it.
qv::Result<void> set_form(CandidateTransform& candidate, MediaTypes types, const LogLine& log) {
    const char* profile = types.main_profile ? "Main" : "不指定档次";
    // `types` is a copy, so the colour flag passed in has no effect and the caller's value stays
    // as it was.
    types.colour = true;
    auto described = candidate.set_types(types);
    if (described) {
        log_line(log, "媒体类型 %ux%u（%s）：带色彩描述", types.width, types.height, profile);
        return {};
    }
    types.colour = false;
    auto plain = candidate.set_types(types);
    // When both attempts fail, the caller gets the second reason. The first is logged only if the
    // plain form succeeds.
    if (!plain) return plain;
    log_line(log, "媒体类型 %ux%u（%s）：不带色彩描述（带色彩描述时被拒：%s）", types.width, types.height, profile,
             described.error().message().c_str());
    return {};
}

}  // namespace

std::uint32_t vbv_bytes(std::uint32_t kbps, std::uint32_t ms) {
    // kbit/s times milliseconds gives bits: 2500 × 300 = 750,000 bits, or 93,750 bytes. The
    // product is taken in 64 bits because at 300 ms it would pass 32 bits above about 14.3 million
    // kbps.
    return static_cast<std::uint32_t>(std::uint64_t{kbps} * ms / 8);
}

qv::Result<OpenedTransform> open_candidate(CandidateTransform& candidate, const TransformRequest& request,
                                           std::uint32_t source_width, std::uint32_t source_height,
                                           const LogLine& log) {
    if (auto activated = candidate.activate(); !activated) return std::unexpected(activated.error());
    const bool codec = candidate.has_codec_api();
    // Without a requested GOP a key frame is due every two seconds: 30 fps gives 60 frames.
    const std::uint32_t gop = request.gop != 0 ? request.gop : request.fps * 2;
    if (codec) {
        set_properties(candidate,
                       {{CodecProperty::rate_control_mode, cbr},
                        {CodecProperty::b_picture_count, 0},
                        {CodecProperty::gop_size, gop}},
                       "设类型前", log);
    }

    std::uint32_t w = request.width != 0 ? request.width : source_width;
    std::uint32_t h = request.height != 0 ? request.height : source_height;
    // Main profile is asked for first, then no profile at all. As set_form tries each with and
    // without colour, up to four combinations are tried at the requested size.
    auto typed = set_form(candidate, {w, h, request.fps, request.kbps, true, true}, log);
    if (!typed) typed = set_form(candidate, {w, h, request.fps, request.kbps, false, true}, log);
    if (!typed) {
        const std::string without_profile = typed.error().message();
        // Rounds each side up to a multiple of 16: 1920x1080 becomes 1920x1088. This last resort
        // runs only after both profile forms failed at the exact size.
        const std::uint32_t w16 = (w + 15) & ~15u, h16 = (h + 15) & ~15u;
        auto aligned = set_form(candidate, {w16, h16, request.fps, request.kbps, false, true}, log);
        if (!aligned) return qv::fail(without_profile + " / 16 对齐仍失败：" + aligned.error().message());
        // From here the aligned size is the encode size; into_encoder must be told what the types
        // really fixed, not what was requested.
        w = w16;
        h = h16;
    }

    if (codec) {
        // The three static properties are sent again now that the types are set, and a refusal is
        // logged under the second moment.
        set_properties(candidate,
                       {{CodecProperty::b_picture_count, 0},
                        {CodecProperty::rate_control_mode, cbr},
                        {CodecProperty::common_low_latency, 1},
                        {CodecProperty::low_latency_mode, 1},
                        {CodecProperty::real_time, 1},
                        {CodecProperty::gop_size, gop},
                        {CodecProperty::scene_detection, scene_detection_new_gop}},
                       "设类型后", log);
        candidate.set_property(CodecProperty::mean_bitrate, request.kbps * 1000);
        // The peak is one and a half times the mean: 2500 kbps gives a mean of 2,500,000 bit/s and
        // a peak of 3,750,000.
        candidate.set_property(CodecProperty::max_bitrate,
                               static_cast<std::uint32_t>(std::uint64_t{request.kbps} * 3000 / 2));
        // A rate of 0 would make a buffer of 0 bytes, so the property is then left untouched.
        if (request.kbps != 0) {
            const std::uint32_t bytes = vbv_bytes(request.kbps, vbv_ms);
            const std::uint32_t hr = candidate.set_property(CodecProperty::buffer_size, bytes);
            log_line(log, "VBV 缓冲 %u 字节（%u kbps × %u ms），hr=0x%08lX", bytes, request.kbps, vbv_ms,
                     static_cast<unsigned long>(hr));
        }
    }

    // On success the transform belongs to `encoder`, so a failure further down releases it with
    // `opened` and not with the candidate.
    auto encoder = candidate.into_encoder(w, h);
    if (!encoder) return std::unexpected(encoder.error());
    OpenedTransform opened{std::move(*encoder), false};
    // A synchronous transform skips the test and keeps need_input false.
    if (opened.transform->asynchronous()) {
        auto proved = prove_asynchronous_transform(*opened.transform);
        if (!proved) return std::unexpected(proved.error());  // released here: shut down
        opened.need_input = *proved;
    }
    return opened;
}

qv::Result<OpenedTransform> select_transform(const CandidateSource& candidates, bool prefer_hardware,
                                             const TransformRequest& request, std::uint32_t source_width,
                                             std::uint32_t source_height, const LogLine& log) {
    for (bool hardware : {true, false}) {
        if (hardware && !prefer_hardware) continue;
        // The software list is requested only once every hardware candidate has failed, and the
        // hardware list is destroyed before that.
        auto list = candidates(hardware);
        for (auto& candidate : list) {
            auto opened = open_candidate(*candidate, request, source_width, source_height, log);
            if (opened) return opened;
            log_line(log, hardware ? "硬件候选不可用：%s（%s）" : "软件候选不可用：%s（%s）", candidate->name().c_str(),
                     opened.error().display().c_str());
            // Shut down before the next is activated: GPUs that allow few
            // encoder sessions would count this one against the next.
            candidate.reset();
        }
    }
    // Also reached when both lists are empty. The reasons of single candidates are found only in
    // the log.
    return qv::fail("本机没有可用的 H.264 编码器 MFT");
}

}  // namespace qv::kernel
