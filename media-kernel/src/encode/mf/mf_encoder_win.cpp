// The Media Foundation encoder backend on Windows: finding, activating and
// proving H.264 encoder transforms, and driving one through IMFTransform for
// the engine (mf_engine.hpp), which holds the logic.
#include "encode/mf/mf_encoder_win.hpp"

#include <windows.h>
// Windows headers first: the Media Foundation ones need its types.
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/com_ref.hpp"
#include "base/error_text.hpp"
#include "base/kernel_log.hpp"
#include "base/media_foundation_win.hpp"
#include "encode/mf/mf_candidates.hpp"
#include "encode/mf/mf_engine.hpp"
#include "encode/mf/mf_opening.hpp"
#include "encode/mf/mf_transform_win.hpp"
#include "qv/core/utf.hpp"

namespace qv::kernel {
namespace {

// Codec properties, by their published GUIDs.
const GUID mean_bitrate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
const GUID max_bitrate = {STATIC_CODECAPI_AVEncCommonMaxBitRate};
const GUID buffer_size = {STATIC_CODECAPI_AVEncCommonBufferSize};
const GUID b_picture_count = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
const GUID rate_control_mode = {STATIC_CODECAPI_AVEncCommonRateControlMode};
const GUID common_low_latency = {STATIC_CODECAPI_AVEncCommonLowLatency};
const GUID low_latency_mode = {STATIC_CODECAPI_AVLowLatencyMode};
const GUID real_time = {STATIC_CODECAPI_AVEncCommonRealTime};
const GUID gop_size = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID scene_detection = {STATIC_CODECAPI_AVEncMPVSceneDetection};
const GUID force_key_frame_property = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};

// Pairs a property's GUID with the VARIANT type it is set as. The pointer refers to one of the
// constants above, so it stays valid for the whole run.
struct PropertyKey {
    const GUID* guid;
    bool flag;  // set as VT_BOOL, else VT_UI4
};

PropertyKey property_key(CodecProperty property) {
    switch (property) {
    case CodecProperty::rate_control_mode: return {&rate_control_mode, false};
    case CodecProperty::b_picture_count: return {&b_picture_count, false};
    case CodecProperty::gop_size: return {&gop_size, false};
    case CodecProperty::common_low_latency: return {&common_low_latency, true};
    case CodecProperty::low_latency_mode: return {&low_latency_mode, true};
    case CodecProperty::real_time: return {&real_time, true};
    case CodecProperty::scene_detection: return {&scene_detection, false};
    case CodecProperty::mean_bitrate: return {&mean_bitrate, false};
    case CodecProperty::max_bitrate: return {&max_bitrate, false};
    case CodecProperty::buffer_size: return {&buffer_size, false};
    }
    // Reached only by a value outside the enumeration, since the switch returns for each case it
    // lists.
    return {&buffer_size, false};
}

constexpr UINT32 main_profile = 77;
// Reported by pull_output when no output type is on offer after a stream change, in place of the
// failing call's own code.
constexpr HRESULT no_output_type = static_cast<HRESULT>(0xC00D6D61);

// The value travels as VT_UI4 with ulVal set; the type tag and the union member must agree, or the
// codec would read the wrong field.
HRESULT set_u4(ICodecAPI* api, const GUID& property, UINT32 value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = value;
    return api->SetValue(&property, &v);
}

HRESULT set_bool(ICodecAPI* api, const GUID& property, bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    // A VARIANT's true is VARIANT_TRUE, which is -1 and not 1, so the C++ bool is translated and
    // not simply assigned.
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return api->SetValue(&property, &v);
}

// Sizes the encoder's rate buffer for `ms` milliseconds at `kbps`. A refusal is only logged, so
// callers carry on with whatever buffer the encoder already has.
void set_vbv(ICodecAPI* api, UINT32 kbps, UINT32 ms) {
    const UINT32 bytes = vbv_bytes(kbps, ms);
    const HRESULT hr = set_u4(api, buffer_size, bytes);
    char line[160];
    std::snprintf(line, sizeof line, "VBV 缓冲 %u 字节（%u kbps × %u ms），hr=0x%08lX", bytes, kbps, ms,
                  static_cast<unsigned long>(hr));
    enc_log(line);
}

// `format` must hold exactly two %lX conversions, matching the two casts to unsigned long; text
// beyond 127 bytes is cut off.
std::string hex_reason(const char* format, HRESULT a, HRESULT b) {
    char text[128];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long>(a), static_cast<unsigned long>(b));
    return text;
}

// What the NV12 of bgra_to_nv12 is (desktop sRGB in the BT.601 limited-range
// matrix), on both types so that the encoder's colour description says so.
void describe_colour(IMFMediaType* type) {
    type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT601);
    type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    type->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
    type->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_sRGB);
}

// Output type first, then input type, as encoders want them.
qv::Result<void> set_types(const MediaFoundation& mf, IMFTransform* transform, const MediaTypes& types) {
    // Both types must describe the same size and frame rate, so the shared values are read once
    // here and written to each below.
    const UINT32 w = types.width, h = types.height, fps = types.fps, kbps = types.kbps;
    ComRef<IMFMediaType> out, in;
    if (FAILED(mf.create_media_type(out.put())) || FAILED(mf.create_media_type(in.put())))
        return qv::fail("创建媒体类型失败");
    out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    // Media Foundation wants bits per second: 4000 kbps becomes 4000000.
    out->SetUINT32(MF_MT_AVG_BITRATE, kbps * 1000);
    out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(out.get(), MF_MT_FRAME_SIZE, w, h);
    MFSetAttributeRatio(out.get(), MF_MT_FRAME_RATE, fps, 1);
    MFSetAttributeRatio(out.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    // Without the request the profile attribute stays unset, which leaves the choice to the
    // encoder.
    if (types.main_profile) out->SetUINT32(MF_MT_MPEG2_PROFILE, main_profile);
    in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    in->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(in.get(), MF_MT_FRAME_SIZE, w, h);
    MFSetAttributeRatio(in.get(), MF_MT_FRAME_RATE, fps, 1);
    MFSetAttributeRatio(in.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (types.colour) {
        describe_colour(out.get());
        describe_colour(in.get());
    }
    const HRESULT out_hr = transform->SetOutputType(0, out.get(), 0);
    // The input type is tried only after the output type was accepted. When it was not, E_FAIL
    // merely fills the second place in the message and did not come from the transform.
    const HRESULT in_hr = SUCCEEDED(out_hr) ? transform->SetInputType(0, in.get(), 0) : E_FAIL;
    if (FAILED(out_hr) || FAILED(in_hr))
        return qv::fail(hex_reason("设类型失败 out=0x%08lX in=0x%08lX", out_hr, in_hr));
    return {};
}

// An activated transform with its activation object. Released, it is shut
// down once (the transform's IMFShutdown, which asynchronous transforms
// expose, then the activation's ShutdownObject) before its references go.
struct ActivatedTransform {
    // Kept beside the transform because ShutdownObject must be called on the activation object
    // that created it.
    ComRef<IMFActivate> activation;
    ComRef<IMFTransform> transform;
    // Set only for asynchronous transforms, which announce through it when they want input or have
    // output.
    ComRef<IMFMediaEventGenerator> events;
    // Empty when the transform offers no ICodecAPI; code that sets properties through it needs
    // has_codec_api() to be true first.
    ComRef<ICodecAPI> codec;
    bool asynchronous = false;

    ActivatedTransform() = default;
    // Relies on a moved-from ComRef being empty: the source's destructor also calls shut_down,
    // which would otherwise stop the transform that has just changed hands.
    ActivatedTransform(ActivatedTransform&&) = default;
    ActivatedTransform& operator=(ActivatedTransform&& other) noexcept {
        if (this != &other) {
            // Shuts down the transform held so far before its references are overwritten; a
            // defaulted assignment would release it without any shutdown call.
            shut_down();
            activation = std::move(other.activation);
            transform = std::move(other.transform);
            events = std::move(other.events);
            codec = std::move(other.codec);
            asynchronous = other.asynchronous;
        }
        return *this;
    }
    ~ActivatedTransform() { shut_down(); }

    // Can be called repeatedly: the first call resets `transform`, so later ones skip the shutdown
    // calls. An activation that failed, leaving no transform, skips them as well.
    void shut_down() {
        if (transform) {
            ComRef<IMFShutdown> shutdown;
            // Not every transform has IMFShutdown, so a failed query is no error and the
            // activation's shutdown still follows.
            if (SUCCEEDED(transform.query(IID_IMFShutdown, shutdown))) shutdown->Shutdown();
            if (activation) activation->ShutdownObject();
        }
        codec.reset();
        events.reset();
        transform.reset();
        activation.reset();
    }
};

// Drives one activated transform for the engine, translating samples, events and HRESULTs into the
// engine's own types. Synchronous and asynchronous transforms share this class: the first kind has
// no event source, and the engine tells them apart through asynchronous(). It owns the activated
// parts, so destroying it also shuts the transform down.
class WinTransform final : public EncodeTransform {
public:
    // The initialisers for `transform_` and `asynchronous_` read `parts_`, not the moved-from
    // parameter, so `parts_` must stay declared before both of them.
    WinTransform(std::shared_ptr<const MediaFoundation> mf, ActivatedTransform parts, bool hardware, std::string name,
                 UINT32 w, UINT32 h)
        : mf_(std::move(mf)),
          parts_(std::move(parts)),
          transform_(parts_.transform.get()),
          asynchronous_(parts_.asynchronous),
          hardware_(hardware),
          name_(std::move(name)),
          width_(w),
          height_(h) {}

    // Output buffer size and who provides output samples; false when unreadable.
    bool read_stream_info() {
        MFT_OUTPUT_STREAM_INFO info{};
        if (FAILED(transform_->GetOutputStreamInfo(0, &info))) return false;
        // A transform may state no size. One byte per pixel is then assumed for the compressed
        // picture, so 1920x1080 gives a buffer of 2073600 bytes.
        output_size_ = info.cbSize != 0 ? info.cbSize : width_ * height_;
        provides_samples_ = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
        return true;
    }

    bool asynchronous() const override { return asynchronous_; }
    bool has_codec_api() const override { return static_cast<bool>(parts_.codec); }
    bool hardware() const override { return hardware_; }
    bool provides_samples() const override { return provides_samples_; }
    std::string name() const override { return name_; }
    std::uint32_t encode_width() const override { return width_; }
    std::uint32_t encode_height() const override { return height_; }

    void start_streaming() override {
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    }

    std::vector<TransformEvent> pending_events() override {
        std::vector<TransformEvent> out;
        // A synchronous transform has no generator and so yields an empty list.
        if (!parts_.events) return out;
        for (;;) {
            ComRef<IMFMediaEvent> event;
            // Never blocks: the call fails once the queue is empty, which ends the loop. Events
            // come out in queue order, and each ComRef releases its event at the end of the pass.
            if (FAILED(parts_.events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put())) || !event) break;
            MediaEventType type = 0;
            event->GetType(&type);
            HRESULT status = S_OK;
            event->GetStatus(&status);
            // The raw type and status are kept for every event, including types that none of the
            // tests below recognise; those leave `kind` at its default.
            TransformEvent e;
            e.type = type;
            e.status = static_cast<std::uint32_t>(status);
            if (type == METransformNeedInput)
                e.kind = TransformEventKind::need_input;
            else if (type == METransformHaveOutput)
                e.kind = TransformEventKind::have_output;
            else if (type == METransformDrainComplete)
                e.kind = TransformEventKind::drain_complete;
            else if (type == MEError)
                e.kind = TransformEventKind::error;
            out.push_back(e);
        }
        return out;
    }

    InputStatus process_input(std::span<const std::uint8_t> nv12, std::optional<std::int64_t> time,
                              std::int64_t duration, std::uint32_t& hr_out) override {
        ComRef<IMFMediaBuffer> buffer;
        ComRef<IMFSample> sample;
        // Failures before ProcessInput drop the frame but still return accepted, and leave
        // `hr_out` untouched. Only the transform's own answer can give not_accepting or failed.
        if (FAILED(mf_->create_memory_buffer(static_cast<DWORD>(nv12.size()), buffer.put())))
            return InputStatus::accepted;
        BYTE* data = nullptr;
        if (FAILED(buffer->Lock(&data, nullptr, nullptr))) return InputStatus::accepted;
        // The picture is copied into the sample's buffer, so the caller's bytes need to live only
        // for this call, even if the transform keeps the sample longer.
        std::memcpy(data, nv12.data(), nv12.size());
        buffer->Unlock();
        // A new memory buffer has a current length of zero, so without this the transform would
        // see an empty picture.
        buffer->SetCurrentLength(static_cast<DWORD>(nv12.size()));
        if (FAILED(mf_->create_sample(sample.put())) || FAILED(sample->AddBuffer(buffer.get())))
            return InputStatus::accepted;  // the frame is lost, as any failure to make it
        // Without a time the sample carries neither time nor duration, instead of a made-up zero.
        if (time) {
            sample->SetSampleTime(*time);
            sample->SetSampleDuration(duration);
        }
        const HRESULT hr = transform_->ProcessInput(0, sample.get(), 0);
        hr_out = static_cast<std::uint32_t>(hr);
        // The transform did not take the frame, so the caller still has it and may offer it again
        // once output has been pulled. The sample built here is discarded, and a new attempt
        // builds another.
        if (hr == MF_E_NOTACCEPTING) return InputStatus::not_accepting;
        return SUCCEEDED(hr) ? InputStatus::accepted : InputStatus::failed;
    }

    PullStatus pull_output(const OutputVisitor& visit, std::uint32_t& hr_out) override {
        // Limits the loop to two passes: the first stream change renegotiates and retries, while a
        // second one falls through to the FAILED test and is returned as a failure.
        bool stream_changed = false;
        for (;;) {
            ComRef<IMFSample> own;
            // The transform either brings its own samples or fills ours. In the second case a
            // fresh sample is made on each pass, so after a stream change the buffer has the newly
            // read size.
            if (!provides_samples_) {
                ComRef<IMFMediaBuffer> buffer;
                if (FAILED(mf_->create_sample(own.put())) ||
                    FAILED(mf_->create_memory_buffer(output_size_, buffer.put())) ||
                    FAILED(own->AddBuffer(buffer.get()))) {
                    hr_out = static_cast<std::uint32_t>(E_OUTOFMEMORY);
                    return PullStatus::failed;
                }
            }
            MFT_OUTPUT_DATA_BUFFER output{};
            output.dwStreamID = 0;
            output.pSample = own.get();
            DWORD status = 0;
            const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
            ComRef<IMFSample> given;
            // Takes over the reference that the transform handed out, without an AddRef, so it is
            // released on every way out, including the failures below.
            if (provides_samples_ && output.pSample != nullptr) *given.put() = output.pSample;
            // Any event collection returned by ProcessOutput belongs to the caller, so it is
            // released even when the call failed.
            if (output.pEvents != nullptr) output.pEvents->Release();
            // Both codes mean that nothing is ready now. An asynchronous transform answers
            // E_UNEXPECTED when asked for output it has not announced with an event.
            if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT || hr == E_UNEXPECTED) return PullStatus::none;
            if (hr == MF_E_TRANSFORM_STREAM_CHANGE && !stream_changed) {
                stream_changed = true;
                ComRef<IMFMediaType> type;
                if (FAILED(transform_->GetOutputAvailableType(0, 0, type.put()))) {
                    hr_out = static_cast<std::uint32_t>(no_output_type);
                    return PullStatus::failed;
                }
                // A refused type is logged but does not end the pull; the next ProcessOutput then
                // decides the outcome.
                const HRESULT set = transform_->SetOutputType(0, type.get(), 0);
                char line[96];
                std::snprintf(line, sizeof line, "STREAM_CHANGE，重设输出类型 0x%08lX",
                              static_cast<unsigned long>(set));
                enc_log(line);
                // The new type may change the buffer size or who provides the samples, and the
                // next pass depends on both.
                read_stream_info();
                continue;
            }
            if (FAILED(hr)) {
                hr_out = static_cast<std::uint32_t>(hr);
                return PullStatus::failed;
            }
            IMFSample* sample = provides_samples_ ? given.get() : own.get();
            // The visitor runs inside this call, before the sample is released. The result is
            // taken even if there was no sample, or if its data was empty or could not be locked.
            if (sample != nullptr) deliver(sample, visit);
            return PullStatus::taken;
        }
    }

    std::uint32_t force_key_frame() override {
        // Tries the property as an unsigned number first, and as a boolean only if that fails. The
        // code returned is that of the last attempt, so a success of either form reads as success.
        // The codec interface must exist.
        HRESULT hr = set_u4(parts_.codec.get(), force_key_frame_property, 1);
        if (FAILED(hr)) hr = set_bool(parts_.codec.get(), force_key_frame_property, true);
        return static_cast<std::uint32_t>(hr);
    }

    void set_bitrate(std::uint32_t kbps) override {
        ICodecAPI* codec = parts_.codec.get();
        const HRESULT mean = set_u4(codec, mean_bitrate, kbps * 1000);
        // The ceiling is one and a half times the mean: 4000 kbps gives 4000000 and 6000000 bits
        // per second. The product is 64-bit because 32 bits would already wrap above 1431655 kbps.
        const HRESULT max = set_u4(codec, max_bitrate, static_cast<UINT32>(std::uint64_t{kbps} * 3000 / 2));
        // The buffer is a duration at the current rate, so it has to be set anew whenever the rate
        // changes.
        set_vbv(codec, kbps, vbv_ms);
        char line[128];
        std::snprintf(line, sizeof line, "应用码率 %u kbps：mean=0x%08lX max=0x%08lX", kbps,
                      static_cast<unsigned long>(mean), static_cast<unsigned long>(max));
        enc_log(line);
    }

    void end_streaming() override { transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); }

    void end_of_stream_and_drain() override {
        // The end of the stream is announced before the drain command, which asks the transform to
        // give out what it still holds. The remaining output must then be collected with
        // pull_output.
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    }

private:
    static void deliver(IMFSample* sample, const OutputVisitor& visit) {
        ComRef<IMFMediaBuffer> buffer;
        // A sample may hold several buffers; this joins them so that the visitor gets one
        // continuous block.
        if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) return;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (FAILED(buffer->Lock(&data, nullptr, &length))) return;
        if (data != nullptr && length > 0) {
            TransformOutput output;
            // A view into the locked buffer, valid only until visit returns; a visitor that needs
            // the bytes later must copy them.
            output.data = {data, length};
            // A missing attribute reads as 0, so a picture counts as a key picture only when the
            // encoder marked it.
            output.clean_point = MFGetAttributeUINT32(sample, MFSampleExtension_CleanPoint, 0) != 0;
            LONGLONG time = 0;
            // If the sample has no time the field is left as constructed, so the zero in `time` is
            // not passed on as a real time stamp.
            if (SUCCEEDED(sample->GetSampleTime(&time))) output.time_100ns = time;
            visit(output);
        }
        buffer->Unlock();
    }

    std::shared_ptr<const MediaFoundation> mf_;  // first in, last out: the transform goes before the DLL
    ActivatedTransform parts_;                   // shut down when this transform is released
    IMFTransform* transform_;                    // parts_.transform
    bool asynchronous_;
    bool hardware_;
    std::string name_;
    UINT32 width_;
    UINT32 height_;
    DWORD output_size_ = 0;
    bool provides_samples_ = false;
};

// One enumerated transform, activated on demand.
class WinCandidate final : public CandidateTransform {
public:
    WinCandidate(std::shared_ptr<const MediaFoundation> mf, ComRef<IMFActivate> activation, std::string name,
                 bool hardware)
        : mf_(std::move(mf)), activation_(std::move(activation)), name_(std::move(name)), hardware_(hardware) {}

    std::string name() const override { return name_; }
    bool hardware() const override { return hardware_; }

    qv::Result<void> activate() override {
        // Built up locally and moved into `parts_` only on success, so an early return shuts down
        // a half-prepared transform through the destructor and leaves `parts_` as it was.
        ActivatedTransform parts;
        if (FAILED(activation_->ActivateObject(IID_IMFTransform, parts.transform.put_void())))
            return qv::fail("激活失败");
        // `parts` will release the activation by itself while `activation_` keeps its own
        // reference, so the raw pointer stored next needs one more count.
        activation_->AddRef();
        *parts.activation.put() = activation_.get();
        ComRef<IMFAttributes> attributes;
        if (SUCCEEDED(parts.transform->GetAttributes(attributes.put())) && attributes) {
            parts.asynchronous = MFGetAttributeUINT32(attributes.get(), MF_TRANSFORM_ASYNC, 0) != 0;
            if (parts.asynchronous) {
                // An asynchronous transform refuses most calls until it is unlocked, so this comes
                // before types are set or streaming starts.
                attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
                if (FAILED(parts.transform.query(IID_IMFMediaEventGenerator, parts.events)))
                    return qv::fail("异步 MFT 拿不到事件生成器");  // `parts` shuts it down
            }
        }
        // The result is ignored on purpose: a transform without this interface is still usable,
        // and has_codec_api() reports its absence.
        parts.transform.query(IID_ICodecAPI, parts.codec);
        // The move assignment first shuts down a transform left from an earlier activation.
        parts_ = std::move(parts);
        return {};
    }

    bool has_codec_api() const override { return static_cast<bool>(parts_.codec); }

    // Needs an activated candidate with a codec interface, since the pointer is used unchecked.
    // For boolean properties any non-zero value means true.
    std::uint32_t set_property(CodecProperty property, std::uint32_t value) override {
        const PropertyKey key = property_key(property);
        const HRESULT hr = key.flag ? set_bool(parts_.codec.get(), *key.guid, value != 0)
                                    : set_u4(parts_.codec.get(), *key.guid, value);
        return static_cast<std::uint32_t>(hr);
    }

    qv::Result<void> set_types(const MediaTypes& types) override {
        // Qualified because the member of the same name would otherwise hide the free function.
        return qv::kernel::set_types(*mf_, parts_.transform.get(), types);
    }

    qv::Result<std::unique_ptr<EncodeTransform>> into_encoder(std::uint32_t width, std::uint32_t height) override {
        // Hands the activated parts over for good. The candidate keeps its activation object but
        // has no transform from here on, whether or not the next step succeeds.
        auto wrapped = std::make_unique<WinTransform>(mf_, std::move(parts_), hardware_, name_, width, height);
        // An unknown output buffer size cannot be served: the candidate is
        // refused, and its transform shut down with `wrapped`.
        if (!wrapped->read_stream_info()) return qv::fail("读不到输出流信息");
        return std::unique_ptr<EncodeTransform>(std::move(wrapped));
    }

private:
    std::shared_ptr<const MediaFoundation> mf_;
    ComRef<IMFActivate> activation_;
    std::string name_;
    bool hardware_;
    ActivatedTransform parts_;  // once activated, until handed over
};

}  // namespace

// Sits outside the unnamed namespaces to have external linkage; mft_candidates below builds its
// entries through it as well.
std::unique_ptr<CandidateTransform> windows_candidate(std::shared_ptr<const MediaFoundation> mf,
                                                      ComRef<IMFActivate> activation, std::string name, bool hardware) {
    return std::make_unique<WinCandidate>(std::move(mf), std::move(activation), std::move(name), hardware);
}

namespace {

// The system's transforms of one kind, in the order to try them.
std::vector<std::unique_ptr<CandidateTransform>> mft_candidates(const std::shared_ptr<const MediaFoundation>& mf,
                                                                std::uint32_t caps_flags, bool hardware) {
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    // The hardware pass asks for asynchronous transforms and the software pass for synchronous
    // ones, so the two enumerations are separate lists.
    const UINT32 flags = hardware ? (MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER)
                                  : (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER);
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    std::vector<std::unique_ptr<CandidateTransform>> list;
    // A failed enumeration and one that found nothing both give an empty list; no error is passed
    // on.
    if (FAILED(mf->enum_transforms(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &found, &count)) ||
        found == nullptr)
        return list;
    // Each slot takes over the reference that the enumeration returned, so every activation is
    // released exactly once, whichever entries are chosen below.
    std::vector<ComRef<IMFActivate>> owned(count);
    std::vector<CandidateFacts> facts(count);
    for (UINT32 i = 0; i < count; ++i) {
        *owned[i].put() = found[i];
        WCHAR* name = nullptr;
        UINT32 length = 0;
        if (SUCCEEDED(found[i]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length))) {
            // A null string with a successful call counts as an empty name, while a failed call
            // leaves the name unset; order_candidates treats the two differently.
            facts[i].name = name != nullptr ? qv::wide_to_utf8(std::wstring_view(name, length)) : std::string();
            CoTaskMemFree(name);
        }
        GUID clsid{};
        if (SUCCEEDED(found[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)))
            std::memcpy(facts[i].clsid.data(), &clsid, sizeof clsid);
    }
    // Frees only the array. The objects it pointed to now belong to `owned`.
    CoTaskMemFree(found);
    // The list is reordered, so `index` leads back to the matching activation. Duplicates were
    // dropped, which means no slot is moved from twice.
    for (const OrderedCandidate& c : order_candidates(facts, caps_flags))
        list.push_back(windows_candidate(mf, std::move(owned[c.index]), c.name, hardware));
    return list;  // the skipped duplicates are released with `owned`
}

// The encode thread lives in the process's multithreaded apartment.
std::shared_ptr<void> com_scope() {
    // S_FALSE, for a thread already initialised the same way, also counts as success and needs its
    // own CoUninitialize. A failure must not be balanced, so it returns an empty pointer without a
    // deleter.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return nullptr;
    // The pointer is null but still runs its deleter when the last copy goes. That must happen on
    // the thread that called com_scope, because COM initialisation is counted per thread.
    return std::shared_ptr<void>(nullptr, [](void*) { CoUninitialize(); });
}

}  // namespace

OpenedEncoder open_mf_encoder(std::shared_ptr<const MediaFoundation> media_foundation, std::string_view unavailable,
                              std::uint32_t caps_flags, std::shared_ptr<AbandonedThreads> abandoned_threads,
                              const EncoderConfig* config, PacketCallback callback, void* user, char* err,
                              std::size_t errlen) {
    // Null arguments are refused as such below, whether or not Media Foundation is here.
    if (!media_foundation && config != nullptr && callback != nullptr) {
        enc_log(unavailable);
        copy_error_text(err, errlen, unavailable);
        return {QV_KERNEL_UNSUPPORTED, nullptr};
    }
    // These defaults serve only a null `config`, which is passed on unchanged to the engine's
    // opening.
    bool prefer_hardware = true;
    std::uint32_t source_width = 0, source_height = 0;
    if (config != nullptr) {
        prefer_hardware = config->prefer_hardware != 0;
        // Clears the lowest bit because NV12 shares each chroma sample among 2x2 pixels: 1367
        // becomes 1366, and 1 becomes 0.
        source_width = config->width & ~1u;
        source_height = config->height & ~1u;
    }
    const LogLine log = [](std::string_view line) { enc_log(line); };
    // Captures copies, so the opener refers to no local variable of this function, and its share
    // of `media_foundation` keeps the library object alive as long as the opener exists.
    const TransformOpener opener = [=](const TransformRequest& request) {
        const CandidateSource candidates = [media_foundation, caps_flags](bool hardware) {
            // Enumerates anew on each request, so a later opening starts from fresh activation
            // objects.
            return mft_candidates(media_foundation, caps_flags, hardware);
        };
        return select_transform(candidates, prefer_hardware, request, source_width, source_height, log);
    };
    EngineSettings platform;
    // Passed as a function and not called here, so that COM is initialised on whichever thread
    // runs it.
    platform.thread_scope = com_scope;
    platform.abandoned_threads = std::move(abandoned_threads);
    return open_media_foundation_engine(config, callback, user, opener, log, std::move(platform), err, errlen);
}

}  // namespace qv::kernel
