/*
 * Decodes H.264 in software through a loaded OpenH264 library, on a thread of its own, and hands
 * BGRA pictures to the viewer's callback. One class owns the thread and the feed; the other owns
 * the library's instance and turns each unit into at most one picture. Opening builds the feed's
 * owner first, because the instance's owner refers to that feed, then sets up the instance and
 * starts the thread last. Shutting down goes the other way: the thread is joined before the
 * instance is freed.
 */
#include "decode/openh264_decoder.hpp"

#include <climits>
#include <new>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/colour.hpp"
#include "base/kernel_log.hpp"

namespace qv::kernel {
namespace {

using CreateFn = long (*)(ISVCDecoder** decoder);
using VersionFn = void (*)(OpenH264Version* version);

// Ties the feed's thread to the OpenH264 instance. `pictures_` is null before `start` and after
// `shut_down`, and `dead` reads through it, so units may be decoded only between the two. The slot
// keeps to this by receiving the decoder after `start` and letting go of it before `shut_down`.
class OpenH264Decoder final : public FedDecoder {
public:
    OpenH264Decoder() = default;

    bool start(std::unique_ptr<OpenH264Pictures> pictures) {
        // Stored before the thread exists, because `run` uses it without a lock or a null check.
        pictures_ = std::move(pictures);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    DecoderFeed& feed() { return feed_; }

    void shut_down() override {
        stop_thread();
        // Read after the join, when the value is final, and before the reset that destroys its
        // owner.
        const std::int64_t last_conversion = pictures_->last_conversion_us();
        pictures_.reset();
        feed_.log_closing(last_conversion, 0);
    }

private:
    bool dead() const override { return pictures_->dead(); }

    void run() {
        DecoderFeed::Unit unit;
        while (feed_.take(unit)) {
            // Units for a dead decoder are still taken and discarded, so that the loop ends only
            // when `take` reports the stop.
            if (pictures_->dead() || unit.bytes.empty()) continue;
            pictures_->decode(unit);
        }
    }

    // Declared after the feed and the thread, so destroyed before them: a
    // decoder that never started its thread still frees its instance.
    std::unique_ptr<OpenH264Pictures> pictures_;
};

}  // namespace

std::unique_ptr<OpenH264Pictures> OpenH264Pictures::open(const OpenH264Module& library, DecoderFeed& feed,
                                                         DecodedCallback callback, void* user, std::string& reason) {
    const auto create = library.find<CreateFn>("WelsCreateDecoder");
    const auto destroy = library.find<DestroyFn>("WelsDestroyDecoder");
    // Both functions are needed before anything is created; otherwise an instance could exist with
    // no way to free it.
    if (create == nullptr || destroy == nullptr) {
        reason = "OpenH264 初始化失败（导出函数缺失）";
        return nullptr;
    }
    std::unique_ptr<OpenH264Pictures> pictures(new (std::nothrow)
                                                   OpenH264Pictures(library.hold(), destroy, feed, callback, user));
    if (!pictures) {
        reason = "内存不足";
        return nullptr;
    }
    // The instance is written straight into its owner, so each failed return from here on frees it
    // through the destructor.
    if (create(&pictures->instance_) != 0 || pictures->instance_ == nullptr) {
        reason = "OpenH264 WelsCreateDecoder 失败";
        return nullptr;
    }
    // The library's own lines would reach the console for every damaged unit.
    int quiet = WELS_LOG_QUIET;
    pictures->instance_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam parameters{};
    parameters.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // A lost slice is filled from the last picture rather than left out, as
    // the system's decoder does; the viewer asks for a key frame.
    parameters.eEcActiveIdc = ERROR_CON_SLICE_COPY_CROSS_IDR_FREEZE_RES_CHANGE;
    if (pictures->instance_->Initialize(&parameters) != 0) {
        reason = "OpenH264 解码器初始化失败";
        return nullptr;
    }
    // Tells the destructor to call Uninitialize, which it does only after Initialize has
    // succeeded.
    pictures->initialised_ = true;
    return pictures;
}

OpenH264Pictures::~OpenH264Pictures() {
    if (instance_ == nullptr) return;
    if (initialised_) instance_->Uninitialize();
    destroy_(instance_);
}

void OpenH264Pictures::count_failure(unsigned state) {
    dec_log("OpenH264 解码失败 0x%04X", state);
    // With a limit of 3, the fourth failure in a row is the one that kills the decoder, and only
    // that one logs the verdict.
    if (++failures_ > dead_after_failures && !dead_) {
        dead_ = true;
        dec_log("OpenH264 连续解码失败，解码器判死 0x%04X", state);
    }
}

void OpenH264Pictures::decode(const DecoderFeed::Unit& unit) {
    if (unit.bytes.empty()) return;
    // The library takes the length as an int, so a larger unit is counted as a failure instead of
    // being cut short by the cast.
    if (unit.bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        count_failure(dsInvalidArgument);
        return;
    }
    submit_times_.add(unit.timestamp_us, unit.submitted_us);
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    // The library hands this back with the picture as `uiOutYuvTimeStamp`, which `present` uses to
    // find the submit time recorded above.
    info.uiInBsTimeStamp = unit.timestamp_us;
    const DECODING_STATE state =
        instance_->DecodeFrameNoDelay(unit.bytes.data(), static_cast<int>(unit.bytes.size()), planes, &info);
    // A shown picture clears the count even when `state` reports an error, since a damaged unit
    // can still give a concealed picture. An error counts only when nothing was shown; no error
    // and no picture is not a failure.
    if (info.iBufferStatus == 1 && present(planes, info, unit)) {
        failures_ = 0;
    } else if (state != dsErrorFree) {
        count_failure(static_cast<unsigned>(state));
    } else {
        failures_ = 0;
    }
}

bool OpenH264Pictures::present(unsigned char* const planes[3], const SBufferInfo& info,
                               const DecoderFeed::Unit& unit) {
    const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
    // Rejects what the conversion cannot read: a missing plane, an empty size, another format or
    // rows shorter than the picture. Chroma width rounds up, so a width of 1919 needs a chroma
    // stride of at least 960.
    if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr || picture.iWidth <= 0 ||
        picture.iHeight <= 0 || picture.iStride[0] < picture.iWidth || picture.iStride[1] < (picture.iWidth + 1) / 2 ||
        picture.iFormat != videoFormatI420)
        return false;
    const auto width = static_cast<std::uint32_t>(picture.iWidth);
    const auto height = static_cast<std::uint32_t>(picture.iHeight);
    if (width != shown_width_ || height != shown_height_) {
        // The first picture finds 0 here and is not counted as a change; later ones count when
        // either dimension differs.
        if (shown_width_ != 0) feed_.count_stream_change();
        dec_log("OpenH264 画面 %ux%u", width, height);
        shown_width_ = width;
        shown_height_ = height;
    }
    // OpenH264 gives the picture cropped as its SPS says; a picture given at
    // its coded size is cropped here, as the Media Foundation decoder does.
    const auto [area, space] = feed_.look(width, height, {0, 0, width, height});
    const auto y_pitch = static_cast<std::uint32_t>(picture.iStride[0]);
    const auto uv_pitch = static_cast<std::uint32_t>(picture.iStride[1]);
    // Chroma has half the rows and half the columns. For a crop at x 8, y 4 with strides 1984 and
    // 992, luma starts at 4 x 1984 + 8 = 7,944 and both chroma planes at 2 x 992 + 4 = 1,988.
    const unsigned char* y = planes[0] + static_cast<std::size_t>(area.y) * y_pitch + area.x;
    const std::size_t chroma_offset = static_cast<std::size_t>(area.y / 2) * uv_pitch + area.x / 2;
    const std::int64_t before = now_us();
    i420_to_bgra(y, planes[1] + chroma_offset, planes[2] + chroma_offset, area.width, area.height, y_pitch, uv_pitch,
                 bgra_, space);
    last_conversion_us_ = now_us() - before;
    const auto pts = static_cast<std::int64_t>(info.uiOutYuvTimeStamp);
    const std::int64_t submitted = submit_times_.take(info.uiOutYuvTimeStamp).value_or(unit.submitted_us);
    feed_.count_out();
    callback_(bgra_.data(), area.width, area.height, area.width * 4, pts, now_us() - submitted, user_);
    return true;
}

int open_openh264_decoder(const OpenH264Module& library, DecodedCallback callback, void* user,
                          std::unique_ptr<KernelDecoder>& made, std::string& reason) {
    std::unique_ptr<OpenH264Decoder> decoder(new (std::nothrow) OpenH264Decoder);
    if (!decoder) {
        reason = "内存不足";
        return QV_KERNEL_NO_MEMORY;
    }
    auto pictures = OpenH264Pictures::open(library, decoder->feed(), callback, user, reason);
    if (!pictures) return QV_KERNEL_CREATE_FAILED;
    if (!decoder->start(std::move(pictures))) {
        reason = "解码线程启动失败";
        return QV_KERNEL_CREATE_FAILED;
    }
    OpenH264Version version{};
    // Optional, for the log line only: without this export the version reads 0.0.0 and the decoder
    // still opens.
    if (const auto version_of = library.find<VersionFn>("WelsGetCodecVersionEx")) version_of(&version);
    dec_log("解码器就绪：OpenH264 %u.%u.%u（软件）", version.uMajor, version.uMinor, version.uRevision);
    // Nothing after `start` may fail, since a decoder whose thread runs has to go through
    // `shut_down` before it is destroyed.
    made = std::move(decoder);
    return QV_KERNEL_OK;
}

}  // namespace qv::kernel
