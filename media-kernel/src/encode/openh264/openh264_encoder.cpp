/*
 * Encodes BGRA frames synchronously with OpenH264: submit converts the picture to I420, encodes it
 * and calls the callback on the caller's thread before it returns. open creates and configures the
 * instance, and each failure it detects yields a status and a message but no encoder.
 * submit_mutex_ covers a whole submit with its buffers, and instance_mutex_ covers the library
 * instance. Where both are needed, submit_mutex_ is taken first, an order that must be kept to
 * avoid deadlock. A key frame request is only a flag, which a later submit consumes.
 */
#include "encode/openh264/openh264_encoder.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "base/colour.hpp"
#include "base/error_text.hpp"

namespace qv::kernel {
namespace {

constexpr int video_format_i420 = videoFormatI420;

// A rate in bit/s as the encoder's signed 32-bit fields hold it: kbit/s
// times 1000 (or `halves` times 500, for a peak) would wrap beyond about two
// million; clamped instead.
int bits_per_second(std::uint32_t kbps, std::uint64_t halves = 2) {
    // With the default halves, 2500 kbps gives 2,500,000; with 3 it gives the peak of 3,750,000. A
    // rate of 3,000,000 kbps is clamped to 2,147,483,647.
    return static_cast<int>(std::min<std::uint64_t>(std::uint64_t{kbps} * 500 * halves, 0x7fffffff));
}

void fill_parameters(SEncParamExt& p, std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps,
                     std::uint64_t key_interval) {
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = bits_per_second(kbps);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    // With a single temporal and spatial layer, layer 0 is the whole stream, so its size, frame
    // rate and bit rate repeat the values above.
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.sSpatialLayers[0].iVideoWidth = static_cast<int>(width);
    p.sSpatialLayers[0].iVideoHeight = static_cast<int>(height);
    p.sSpatialLayers[0].fFrameRate = static_cast<float>(fps);
    p.sSpatialLayers[0].iSpatialBitrate = bits_per_second(kbps);
    p.sSpatialLayers[0].iMaxSpatialBitrate = bits_per_second(kbps, 3);
    p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
    p.iComplexityMode = LOW_COMPLEXITY;
    // Counted in frames, not in seconds.
    p.uiIntraPeriod = static_cast<unsigned>(key_interval);
    p.iNumRefFrame = 1;
    // Zero selects CAVLC; the Baseline profile set above does not allow CABAC.
    p.iEntropyCodingModeFlag = 0;
    // Lets the encoder drop a picture to hold the bit rate. submit then sees videoFrameTypeSkip
    // and returns success without a packet.
    p.bEnableFrameSkip = true;
    p.iMultipleThreadIdc = 2;
    p.bEnableDenoise = false;
    p.bEnableSceneChangeDetect = false;
    // Say what the pictures are: desktop sRGB (BT.709 primaries, sRGB
    // transfer) in the BT.601 limited-range matrix of bgra_to_i420. Without
    // it a decoder guesses the matrix from the picture size, and one that
    // guesses BT.709 for HD shifts every saturated colour.
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_IEC61966_2_1;
    layer.uiColorMatrix = CM_SMPTE170M;
}

}  // namespace

OpenedEncoder OpenH264Encoder::open(OpenH264Library library, const EncoderConfig* config, PacketCallback callback,
                                    void* user, char* err, std::size_t errlen) {
    OpenedEncoder result;
    if (config == nullptr || callback == nullptr) {
        copy_error_text(err, errlen, "参数为空");
        result.status = QV_KERNEL_BAD_ARGUMENT;
        return result;
    }
    // I420 stores one chroma sample for each 2x2 block of pixels, so both sides must be even and
    // nonzero.
    if (config->width % 2 != 0 || config->height % 2 != 0 || config->width == 0 || config->height == 0) {
        copy_error_text(err, errlen, "OpenH264 要求偶数宽高");
        result.status = QV_KERNEL_BAD_ARGUMENT;
        return result;
    }
    std::unique_ptr<OpenH264Encoder> encoder(new (std::nothrow) OpenH264Encoder);
    if (!encoder) {
        copy_error_text(err, errlen, "内存不足");
        result.status = QV_KERNEL_NO_MEMORY;
        return result;
    }
    encoder->callback_ = callback;
    encoder->user_ = user;
    encoder->width_ = config->width;
    encoder->height_ = config->height;
    encoder->fps_ = config->fps == 0 ? 30 : config->fps;
    encoder->kbps_ = config->kbps == 0 ? openh264_default_kbps : config->kbps;
    // Without a requested GOP the interval is two seconds of frames: 30 fps gives 60.
    encoder->key_interval_ = config->gop == 0 ? std::uint64_t{encoder->fps_} * 2 : config->gop;
    // A full-size luma plane plus two quarter-size chroma planes make 3/2 bytes per pixel:
    // 1280x720 needs 1,382,400 bytes. submit reuses this buffer for every frame.
    encoder->i420_.assign(static_cast<std::size_t>(config->width) * config->height * 3 / 2, 0);

    if (library.create == nullptr || library.destroy == nullptr || library.create(&encoder->instance_) != 0 ||
        encoder->instance_ == nullptr) {
        // The destructor runs close when `encoder` goes out of scope. A null instance makes it
        // return before it uses library_, which has not been filled yet.
        encoder->instance_ = nullptr;
        copy_error_text(err, errlen, "OpenH264 初始化失败（导出函数缺失）");
        result.status = QV_KERNEL_WRONG_STATE;
        return result;
    }
    // The encoder must own the library from here on, because close needs its destroy function and
    // the module has to outlive the instance.
    encoder->library_ = std::move(library);

    SEncParamExt parameters{};
    encoder->instance_->GetDefaultParams(&parameters);
    fill_parameters(parameters, encoder->width_, encoder->height_, encoder->fps_, encoder->kbps_,
                    encoder->key_interval_);
    if (encoder->instance_->InitializeExt(&parameters) != 0) {
        encoder->library_.destroy(encoder->instance_);
        // Cleared so that close, run by the destructor, does not destroy the instance a second
        // time.
        encoder->instance_ = nullptr;
        copy_error_text(err, errlen, "OpenH264 InitializeExt 失败");
        result.status = QV_KERNEL_WRONG_STATE;
        return result;
    }
    int format = video_format_i420;
    encoder->instance_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

    // Stays zero when the library offers no version function, and the log line then shows 0.0.0.
    OpenH264Version version{};
    if (encoder->library_.version != nullptr) encoder->library_.version(&version);
    std::printf("[enc] 编码器就绪：OpenH264 %u.%u.%u（软件/同步）%ux%u -> 编码 %ux%u @%ufps %ukbps\n", version.uMajor,
                version.uMinor, version.uRevision, encoder->width_, encoder->height_, encoder->width_, encoder->height_,
                encoder->fps_, encoder->kbps_);
    std::fflush(stdout);

    result.status = QV_KERNEL_OK;
    result.encoder = std::move(encoder);
    return result;
}

OpenH264Encoder::~OpenH264Encoder() { close(); }

int OpenH264Encoder::submit(const SubmittedFrame& frame, char* err, std::size_t errlen) {
    // Held until the callback has returned, so packets leave in the order of their submits and
    // close waits for a frame in progress.
    std::lock_guard submitting(submit_mutex_);
    if (frame.bgra == nullptr) {
        copy_error_text(err, errlen, "帧为空");
        return QV_KERNEL_BAD_ARGUMENT;
    }
    // The conversion needs only the buffers under submit_mutex_, so set_bitrate is not held up by
    // it.
    bgra_to_i420({frame.bgra, width_, height_, static_cast<std::uint32_t>(frame.stride)}, i420_.data());

    SFrameBSInfo info{};
    int frame_type = videoFrameTypeInvalid;
    {
        std::lock_guard library(instance_mutex_);
        // True once close has run; checked under the lock so that the instance cannot vanish
        // before EncodeFrame.
        if (instance_ == nullptr) {
            copy_error_text(err, errlen, "OpenH264 未打开");
            return QV_KERNEL_WRONG_STATE;
        }
        // With force_key set, a pending request stays for the next frame.
        if (frame.force_key != 0 || key_requested_.exchange(false)) instance_->ForceIntraFrame(true, -1);

        SSourcePicture picture{};
        picture.iColorFormat = video_format_i420;
        picture.iStride[0] = static_cast<int>(width_);
        picture.iStride[1] = picture.iStride[2] = static_cast<int>(width_ / 2);
        // The planes lie one after another: for 1280x720, U starts at byte 921,600 and V at
        // 1,152,000, which is 5/4 of the luma size.
        const std::size_t luma = static_cast<std::size_t>(width_) * height_;
        picture.pData[0] = i420_.data();
        picture.pData[1] = i420_.data() + luma;
        picture.pData[2] = i420_.data() + luma * 5 / 4;
        picture.iPicWidth = static_cast<int>(width_);
        picture.iPicHeight = static_cast<int>(height_);
        // The encoder is given milliseconds, while the callback receives the full microsecond
        // value kept in last_timestamp_us_.
        picture.uiTimeStamp = static_cast<long long>(frame.timestamp_us / 1000);
        last_timestamp_us_ = static_cast<std::int64_t>(frame.timestamp_us);
        if (instance_->EncodeFrame(&picture, &info) != 0) {
            copy_error_text(err, errlen, "OpenH264 EncodeFrame 失败");
            return QV_KERNEL_NO_MEMORY;
        }
        frame_type = info.eFrameType;
        output_.clear();
        if (frame_type != videoFrameTypeSkip) {
            for (int layer = 0; layer < info.iLayerNum; ++layer) {
                const SLayerBSInfo& l = info.sLayerInfo[layer];
                // The units of a layer lie back to back in the encoder's own buffer, so the cursor
                // advances by each length. They are copied into output_ while the instance is
                // still locked, since that memory belongs to the encoder.
                const unsigned char* cursor = l.pBsBuf;
                for (int n = 0; n < l.iNalCount; ++n) {
                    if (l.pNalLengthInByte[n] <= 0) continue;
                    output_.insert(output_.end(), cursor, cursor + l.pNalLengthInByte[n]);
                    cursor += l.pNalLengthInByte[n];
                }
            }
        }
        // Counts skipped pictures too, but not failed ones, which returned above.
        ++frame_count_;
    }
    // instance_mutex_ is free by now, so the callback can change the bit rate or request a key
    // frame without waiting on this submit.
    if (frame_type == videoFrameTypeSkip || output_.empty()) return QV_KERNEL_OK;
    const int is_key = frame_type == videoFrameTypeIDR || frame_type == videoFrameTypeI ? 1 : 0;
    callback_(output_.data(), output_.size(), is_key, last_timestamp_us_, user_);
    return QV_KERNEL_OK;
}

int OpenH264Encoder::request_keyframe() {
    // Takes no lock. Several requests before the next submit merge into one key frame.
    key_requested_ = true;
    return QV_KERNEL_OK;
}

int OpenH264Encoder::set_bitrate(std::uint32_t kbps) {
    if (kbps == 0) return QV_KERNEL_BAD_ARGUMENT;
    std::lock_guard library(instance_mutex_);
    if (instance_ == nullptr) return QV_KERNEL_WRONG_STATE;
    SBitrateInfo bitrate{};
    bitrate.iLayer = SPATIAL_LAYER_ALL;
    bitrate.iBitrate = bits_per_second(kbps);
    if (instance_->SetOption(ENCODER_OPTION_BITRATE, &bitrate) != 0) return QV_KERNEL_BAD_ARGUMENT;
    // Stored only after the library has accepted the rate, so a refused change leaves the old
    // value.
    kbps_ = kbps;
    return QV_KERNEL_OK;
}

int OpenH264Encoder::set_fps(std::int32_t) { return QV_KERNEL_UNSUPPORTED; }

// The I420 buffer and plane offsets are fixed at open, so a new size is refused and the stream
// continues as it was.
int OpenH264Encoder::resize(std::uint32_t, std::uint32_t) { return QV_KERNEL_UNSUPPORTED; }

void OpenH264Encoder::close() {
    // Waits for a running submit, including its callback, before the instance goes away.
    std::lock_guard submitting(submit_mutex_);
    std::lock_guard library(instance_mutex_);
    // Makes a second close harmless, such as the destructor's after an explicit one.
    if (instance_ == nullptr) return;
    instance_->Uninitialize();
    library_.destroy(instance_);
    instance_ = nullptr;
    // The module goes last, because the code of Uninitialize and destroy lives in it.
    library_.module.reset();
    std::printf("[enc] OpenH264 已关闭：%lld 帧\n", static_cast<long long>(frame_count_));
    std::fflush(stdout);
}

}  // namespace qv::kernel
