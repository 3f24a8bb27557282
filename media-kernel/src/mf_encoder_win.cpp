// The Media Foundation encoder backend on Windows: finding, activating and
// proving H.264 encoder transforms, and driving one through IMFTransform for
// the engine (mf_engine.hpp), which holds the logic.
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

#include "com_ref.hpp"
#include "encoder_backends.hpp"
#include "kernel_log.hpp"
#include "kernel_object.hpp"
#include "mf_candidates.hpp"
#include "mf_engine.hpp"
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

constexpr UINT32 main_profile = 77;
constexpr UINT32 vbv_ms = 300;
constexpr HRESULT no_output_type = static_cast<HRESULT>(0xC00D6D61);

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
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return api->SetValue(&property, &v);
}

void set_vbv(ICodecAPI* api, UINT32 kbps, UINT32 ms) {
    const UINT32 bytes = static_cast<UINT32>(std::uint64_t{kbps} * ms / 8);
    const HRESULT hr = set_u4(api, buffer_size, bytes);
    char line[160];
    std::snprintf(line, sizeof line, "VBV 缓冲 %u 字节（%u kbps × %u ms），hr=0x%08lX", bytes, kbps, ms,
                  static_cast<unsigned long>(hr));
    enc_log(line);
}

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
qv::Result<void> set_types(IMFTransform* transform, UINT32 w, UINT32 h, UINT32 fps, UINT32 kbps, bool main) {
    ComRef<IMFMediaType> out, in;
    if (FAILED(MFCreateMediaType(out.put())) || FAILED(MFCreateMediaType(in.put())))
        return qv::fail("创建媒体类型失败");
    out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    out->SetUINT32(MF_MT_AVG_BITRATE, kbps * 1000);
    out->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(out.get(), MF_MT_FRAME_SIZE, w, h);
    MFSetAttributeRatio(out.get(), MF_MT_FRAME_RATE, fps, 1);
    MFSetAttributeRatio(out.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (main) out->SetUINT32(MF_MT_MPEG2_PROFILE, main_profile);
    in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    in->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    MFSetAttributeSize(in.get(), MF_MT_FRAME_SIZE, w, h);
    MFSetAttributeRatio(in.get(), MF_MT_FRAME_RATE, fps, 1);
    MFSetAttributeRatio(in.get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    describe_colour(out.get());
    describe_colour(in.get());
    const HRESULT out_hr = transform->SetOutputType(0, out.get(), 0);
    const HRESULT in_hr = SUCCEEDED(out_hr) ? transform->SetInputType(0, in.get(), 0) : E_FAIL;
    if (FAILED(out_hr) || FAILED(in_hr))
        return qv::fail(hex_reason("设类型失败 out=0x%08lX in=0x%08lX", out_hr, in_hr));
    return {};
}

class WinTransform final : public EncodeTransform {
public:
    WinTransform(ComRef<IMFTransform> transform, ComRef<IMFMediaEventGenerator> events, ComRef<ICodecAPI> codec,
                 bool asynchronous, bool hardware, std::string name, UINT32 w, UINT32 h)
        : transform_(std::move(transform)),
          events_(std::move(events)),
          codec_(std::move(codec)),
          asynchronous_(asynchronous),
          hardware_(hardware),
          name_(std::move(name)),
          width_(w),
          height_(h) {}

    // Output buffer size and who provides output samples; false when unreadable.
    bool read_stream_info() {
        MFT_OUTPUT_STREAM_INFO info{};
        if (FAILED(transform_->GetOutputStreamInfo(0, &info))) return false;
        output_size_ = info.cbSize != 0 ? info.cbSize : width_ * height_;
        provides_samples_ = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
        return true;
    }

    bool asynchronous() const override { return asynchronous_; }
    bool has_codec_api() const override { return static_cast<bool>(codec_); }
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
        if (!events_) return out;
        for (;;) {
            ComRef<IMFMediaEvent> event;
            if (FAILED(events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put())) || !event) break;
            MediaEventType type = 0;
            event->GetType(&type);
            HRESULT status = S_OK;
            event->GetStatus(&status);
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
        if (FAILED(MFCreateMemoryBuffer(static_cast<DWORD>(nv12.size()), buffer.put()))) return InputStatus::accepted;
        BYTE* data = nullptr;
        if (FAILED(buffer->Lock(&data, nullptr, nullptr))) return InputStatus::accepted;
        std::memcpy(data, nv12.data(), nv12.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(nv12.size()));
        if (FAILED(MFCreateSample(sample.put())) || FAILED(sample->AddBuffer(buffer.get())))
            return InputStatus::accepted;  // the frame is lost, as any failure to make it
        if (time) {
            sample->SetSampleTime(*time);
            sample->SetSampleDuration(duration);
        }
        const HRESULT hr = transform_->ProcessInput(0, sample.get(), 0);
        hr_out = static_cast<std::uint32_t>(hr);
        if (hr == MF_E_NOTACCEPTING) return InputStatus::not_accepting;
        return SUCCEEDED(hr) ? InputStatus::accepted : InputStatus::failed;
    }

    PullStatus pull_output(const OutputVisitor& visit, std::uint32_t& hr_out) override {
        bool stream_changed = false;
        for (;;) {
            ComRef<IMFSample> own;
            if (!provides_samples_) {
                ComRef<IMFMediaBuffer> buffer;
                if (FAILED(MFCreateSample(own.put())) || FAILED(MFCreateMemoryBuffer(output_size_, buffer.put())) ||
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
            if (provides_samples_ && output.pSample != nullptr) *given.put() = output.pSample;
            if (output.pEvents != nullptr) output.pEvents->Release();
            if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT || hr == E_UNEXPECTED) return PullStatus::none;
            if (hr == MF_E_TRANSFORM_STREAM_CHANGE && !stream_changed) {
                stream_changed = true;
                ComRef<IMFMediaType> type;
                if (FAILED(transform_->GetOutputAvailableType(0, 0, type.put()))) {
                    hr_out = static_cast<std::uint32_t>(no_output_type);
                    return PullStatus::failed;
                }
                const HRESULT set = transform_->SetOutputType(0, type.get(), 0);
                char line[96];
                std::snprintf(line, sizeof line, "STREAM_CHANGE，重设输出类型 0x%08lX",
                              static_cast<unsigned long>(set));
                enc_log(line);
                read_stream_info();
                continue;
            }
            if (FAILED(hr)) {
                hr_out = static_cast<std::uint32_t>(hr);
                return PullStatus::failed;
            }
            IMFSample* sample = provides_samples_ ? given.get() : own.get();
            if (sample != nullptr) deliver(sample, visit);
            return PullStatus::taken;
        }
    }

    std::uint32_t force_key_frame() override {
        HRESULT hr = set_u4(codec_.get(), force_key_frame_property, 1);
        if (FAILED(hr)) hr = set_bool(codec_.get(), force_key_frame_property, true);
        return static_cast<std::uint32_t>(hr);
    }

    void set_bitrate(std::uint32_t kbps) override {
        const HRESULT mean = set_u4(codec_.get(), mean_bitrate, kbps * 1000);
        const HRESULT max = set_u4(codec_.get(), max_bitrate, static_cast<UINT32>(std::uint64_t{kbps} * 3000 / 2));
        set_vbv(codec_.get(), kbps, vbv_ms);
        char line[128];
        std::snprintf(line, sizeof line, "应用码率 %u kbps：mean=0x%08lX max=0x%08lX", kbps,
                      static_cast<unsigned long>(mean), static_cast<unsigned long>(max));
        enc_log(line);
    }

    void end_streaming() override { transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0); }

    void end_of_stream_and_drain() override {
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    }

private:
    static void deliver(IMFSample* sample, const OutputVisitor& visit) {
        ComRef<IMFMediaBuffer> buffer;
        if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) return;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (FAILED(buffer->Lock(&data, nullptr, &length))) return;
        if (data != nullptr && length > 0) {
            TransformOutput output;
            output.data = {data, length};
            output.clean_point = MFGetAttributeUINT32(sample, MFSampleExtension_CleanPoint, 0) != 0;
            LONGLONG time = 0;
            if (SUCCEEDED(sample->GetSampleTime(&time))) output.time_100ns = time;
            visit(output);
        }
        buffer->Unlock();
    }

    ComRef<IMFTransform> transform_;
    ComRef<IMFMediaEventGenerator> events_;
    ComRef<ICodecAPI> codec_;
    bool asynchronous_;
    bool hardware_;
    std::string name_;
    UINT32 width_;
    UINT32 height_;
    DWORD output_size_ = 0;
    bool provides_samples_ = false;
};

struct Candidate {
    ComRef<IMFActivate> activate;
    std::string name;
};

std::vector<Candidate> mft_candidates(std::uint32_t caps_flags, bool hardware) {
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    const UINT32 flags = hardware ? (MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER)
                                  : (MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_SORTANDFILTER);
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    std::vector<Candidate> list;
    if (FAILED(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &found, &count)) || found == nullptr)
        return list;
    std::vector<ComRef<IMFActivate>> owned(count);
    std::vector<CandidateFacts> facts(count);
    for (UINT32 i = 0; i < count; ++i) {
        *owned[i].put() = found[i];
        WCHAR* name = nullptr;
        UINT32 length = 0;
        if (SUCCEEDED(found[i]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length))) {
            facts[i].name = name != nullptr ? qv::wide_to_utf8(std::wstring_view(name, length)) : std::string();
            CoTaskMemFree(name);
        }
        GUID clsid{};
        if (SUCCEEDED(found[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)))
            std::memcpy(facts[i].clsid.data(), &clsid, sizeof clsid);
    }
    CoTaskMemFree(found);
    for (const OrderedCandidate& c : order_candidates(facts, caps_flags))
        list.push_back({std::move(owned[c.index]), c.name});
    return list;  // the skipped duplicates are released with `owned`
}

struct Selection {
    std::uint32_t caps_flags = 0;
    bool prefer_hardware = true;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
};

qv::Result<OpenedTransform> open_candidate(Candidate& candidate, bool hardware, const Selection& selection,
                                           const TransformRequest& request) {
    ComRef<IMFTransform> transform;
    if (FAILED(candidate.activate->ActivateObject(IID_IMFTransform, transform.put_void()))) return qv::fail("激活失败");
    bool asynchronous = false;
    ComRef<IMFMediaEventGenerator> events;
    ComRef<IMFAttributes> attributes;
    if (SUCCEEDED(transform->GetAttributes(attributes.put())) && attributes) {
        asynchronous = MFGetAttributeUINT32(attributes.get(), MF_TRANSFORM_ASYNC, 0) != 0;
        if (asynchronous) {
            attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
            if (FAILED(transform.query(IID_IMFMediaEventGenerator, events))) {
                candidate.activate->ShutdownObject();
                return qv::fail("异步 MFT 拿不到事件生成器");
            }
        }
    }
    UINT32 w = request.width != 0 ? request.width : selection.source_width;
    UINT32 h = request.height != 0 ? request.height : selection.source_height;
    auto typed = set_types(transform.get(), w, h, request.fps, request.kbps, true);
    if (!typed) typed = set_types(transform.get(), w, h, request.fps, request.kbps, false);
    if (!typed) {
        const std::string without_profile = typed.error().message();
        const UINT32 w16 = (w + 15) & ~15u, h16 = (h + 15) & ~15u;
        auto aligned = set_types(transform.get(), w16, h16, request.fps, request.kbps, false);
        if (!aligned) {
            candidate.activate->ShutdownObject();
            return qv::fail(without_profile + " / 16 对齐仍失败：" + aligned.error().message());
        }
        w = w16;
        h = h16;
    }
    ComRef<ICodecAPI> codec;
    transform.query(IID_ICodecAPI, codec);
    if (codec) {
        set_u4(codec.get(), b_picture_count, 0);
        set_u4(codec.get(), rate_control_mode, eAVEncCommonRateControlMode_CBR);
        set_bool(codec.get(), common_low_latency, true);
        set_bool(codec.get(), low_latency_mode, true);
        set_bool(codec.get(), real_time, true);
        set_u4(codec.get(), gop_size, request.gop != 0 ? request.gop : request.fps * 2);
        set_u4(codec.get(), scene_detection, 3);
        set_u4(codec.get(), mean_bitrate, request.kbps * 1000);
        set_u4(codec.get(), max_bitrate, static_cast<UINT32>(std::uint64_t{request.kbps} * 3000 / 2));
        if (request.kbps != 0) set_vbv(codec.get(), request.kbps, vbv_ms);
    }
    auto wrapped = std::make_unique<WinTransform>(std::move(transform), std::move(events), std::move(codec),
                                                  asynchronous, hardware, candidate.name, w, h);
    // An unknown output buffer size cannot be served: the candidate is refused.
    if (!wrapped->read_stream_info()) return qv::fail("读不到输出流信息");
    OpenedTransform opened{std::move(wrapped), false};
    if (asynchronous) {
        auto proved = prove_asynchronous_transform(*opened.transform);
        if (!proved) return std::unexpected(proved.error());
        opened.need_input = *proved;
    }
    return opened;
}

qv::Result<OpenedTransform> select_encoder_mft(const Selection& selection, const TransformRequest& request) {
    for (bool hardware : {true, false}) {
        if (hardware && !selection.prefer_hardware) continue;
        for (Candidate& candidate : mft_candidates(selection.caps_flags, hardware)) {
            auto opened = open_candidate(candidate, hardware, selection, request);
            if (opened) return opened;
            char line[512];
            std::snprintf(line, sizeof line, hardware ? "硬件候选不可用：%s（%s）" : "软件候选不可用：%s（%s）",
                          candidate.name.c_str(), opened.error().display().c_str());
            enc_log(line);
        }
    }
    return qv::fail("本机没有可用的 H.264 编码器 MFT");
}

// The encode thread lives in the process's multithreaded apartment.
std::shared_ptr<void> com_scope() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return nullptr;
    return std::shared_ptr<void>(nullptr, [](void*) { CoUninitialize(); });
}

}  // namespace

OpenedEncoder open_mf_encoder(MediaKernel& kernel, const EncoderConfig* config, PacketCallback callback, void* user,
                              char* err, std::size_t errlen) {
    Selection selection;
    selection.caps_flags = kernel.caps.flags;
    if (config != nullptr) {
        selection.prefer_hardware = config->prefer_hardware != 0;
        selection.source_width = config->width & ~1u;
        selection.source_height = config->height & ~1u;
    }
    const TransformOpener opener = [selection](const TransformRequest& request) {
        return select_encoder_mft(selection, request);
    };
    return open_media_foundation_engine(config, callback, user, opener, enc_log, com_scope, err, errlen);
}

}  // namespace qv::kernel
