// The viewer's H.264 decoder: the system's Media Foundation decoder transform,
// fed from a one-deep hand-over on a thread of its own (a newer access unit
// replaces one not yet taken, so decoding never falls behind the network),
// delivering BGRA pictures of the visible area to the viewer's callback.
#include "decode/mf_decoder_win.hpp"

#include <windows.h>
// Windows headers first: the Media Foundation ones need its types.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/colour.hpp"
#include "base/com_ref.hpp"
#include "base/error_text.hpp"
#include "base/kernel_log.hpp"
#include "base/media_foundation_win.hpp"
#include "decode/decode_geometry.hpp"
#include "decode/decoder_feed.hpp"
#include "decode/submit_times.hpp"

namespace qv::kernel {
namespace {

// The system's H.264 decoder transform, {62CE7E72-4C71-4D20-B15D-452831A87D9D}.
const CLSID h264_decoder_clsid = {0x62ce7e72, 0x4c71, 0x4d20, {0xb1, 0x5d, 0x45, 0x28, 0x31, 0xa8, 0x7d, 0x9d}};

// In Media Foundation's 100 ns units: 333,333 x 100 ns is about 33.3 ms, one picture at 30 a
// second.
constexpr LONGLONG sample_duration = 333'333;

const char* subtype_name(const GUID& subtype) {
    if (subtype == MFVideoFormat_NV12) return "NV12";
    if (subtype == MFVideoFormat_YUY2) return "YUY2";
    if (subtype == MFVideoFormat_YV12) return "YV12";
    if (subtype == MFVideoFormat_IYUV) return "IYUV";
    if (subtype == MFVideoFormat_RGB32) return "RGB32";
    return "其它";
}

// Pairs a successful CoInitializeEx with one CoUninitialize on the same thread. S_FALSE, given
// when the thread is already in this apartment, counts as success and must be balanced too; a
// refusal, such as for a thread already in a single-threaded apartment, must not be.
class ComScope {
public:
    ComScope() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (ok_) CoUninitialize();
    }

private:
    bool ok_;
};

// Runs the transform on the decoder's thread. `create` and then `start` must succeed before any
// unit is put, and `shut_down` must come before destruction once the thread runs, because
// destroying a joinable std::thread ends the process. In between, each unit goes from `run`
// through `feed` and `drain` to `present`, which calls the viewer back on that same thread.
class MfDecoder final : public FedDecoder {
public:
    MfDecoder(std::shared_ptr<const MediaFoundation> mf, DecodedCallback callback, void* user)
        : mf_(std::move(mf)), callback_(callback), user_(user) {}

    // Creates the transform and sets its types; the reason on failure.
    int create(std::string& reason) {
        if (FAILED(CoCreateInstance(h264_decoder_clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                    transform_.put_void()))) {
            reason = "系统没有 H.264 解码器（CLSID_CMSH264DecoderMFT）";
            return QV_KERNEL_UNSUPPORTED;
        }
        ComRef<IMFAttributes> attributes;
        HRESULT hr = transform_->GetAttributes(attributes.put());
        if (SUCCEEDED(hr) && attributes) hr = attributes->SetUINT32(MF_LOW_LATENCY, 1);
        // Not fatal: the decoder still opens without the low-latency setting, and the log line is
        // the only trace of it.
        if (FAILED(hr)) dec_log("MF_LOW_LATENCY 设置失败 0x%08lX（会按时间戳丢帧）", static_cast<unsigned long>(hr));
        ComRef<IMFMediaType> input;
        // The input type has to be set before the output types are asked for, since what the
        // transform offers depends on it.
        if (FAILED(mf_->create_media_type(input.put())) ||
            FAILED(input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) ||
            FAILED(input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264)) ||
            FAILED(transform_->SetInputType(0, input.get(), 0))) {
            reason = "SetInputType(H264) 失败";
            return QV_KERNEL_UNSUPPORTED;
        }
        if (auto selected = select_output_type(); !selected.empty()) {
            reason = selected;
            return QV_KERNEL_UNSUPPORTED;
        }
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
        return QV_KERNEL_OK;
    }

    // Starts the thread and waits until it has joined the multithreaded apartment.
    bool start() {
        // The wait below lets the thread enter the multithreaded apartment before the opener's own
        // ComScope ends. From then on the thread's membership keeps that apartment alive for the
        // transform. `ready` is captured by reference, so this function must not return before the
        // thread has signalled it.
        std::promise<void> ready;
        auto started = ready.get_future();
        try {
            thread_ = std::thread([this, &ready] {
                ComScope com;
                ready.set_value();
                run();
            });
        } catch (const std::system_error&) {
            return false;
        }
        started.wait();
        // These members are also written by the decoder thread on a stream change, but it has no
        // unit to work on yet: the decoder is handed out only after this function returns.
        dec_log("解码器就绪：%s 编码 %ux%u 可见 %ux%u cbSize=%lu（%s样本）", subtype_name(subtype_), coded_width_,
                coded_height_, aperture_.width, aperture_.height, static_cast<unsigned long>(cb_size_),
                provides_samples_ ? "解码器提供" : "自分配");
        return true;
    }

    void shut_down() override {
        // The join comes first, so that the thread is no longer inside the transform when it is
        // told of the end and released, and so that the closing line reports final counters.
        stop_thread();
        if (transform_) transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        transform_.reset();
        feed_.log_closing(last_conversion_us_.load(), short_buffers_.dropped());
    }

private:
    bool dead() const override { return dead_; }

    // Empty on success, else the reason.
    std::string select_output_type() {
        // Walks the offered types in the transform's order until NV12 turns up or the index runs
        // past the last one. `create` calls this once and `drain` calls it again on every stream
        // change, so each member set below must describe the newly chosen type and not the one
        // before.
        ComRef<IMFMediaType> chosen;
        for (DWORD i = 0;; ++i) {
            ComRef<IMFMediaType> type;
            if (FAILED(transform_->GetOutputAvailableType(0, i, type.put()))) break;
            GUID subtype{};
            if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) {
                chosen = std::move(type);
                break;
            }
        }
        if (!chosen) return "解码器没有提供 NV12 输出类型";
        UINT32 width = 0, height = 0;
        // The result is not checked: with no frame size both stay 0, and `present` then skips the
        // pictures.
        MFGetAttributeSize(chosen.get(), MF_MT_FRAME_SIZE, &width, &height);
        if (FAILED(transform_->SetOutputType(0, chosen.get(), 0))) return "NV12 输出类型设不上";
        subtype_ = MFVideoFormat_NV12;
        coded_width_ = width;
        coded_height_ = height;
        UINT32 matrix = 0, range = 0;
        const bool has_matrix = SUCCEEDED(chosen->GetUINT32(MF_MT_YUV_MATRIX, &matrix));
        const bool has_range = SUCCEEDED(chosen->GetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, &range));
        dec_log("输出类型色彩：矩阵 %s%u 范围 %s%u", has_matrix ? "" : "无 ", matrix, has_range ? "" : "无 ", range);
        // The whole coded picture is the crop unless the type carries a usable display aperture.
        // With a coded size of 1920x1088, an aperture of 1920x1080 passes the check below and
        // replaces it; one that is empty or larger than the coded size is ignored. Negative
        // offsets become 0.
        aperture_ = {0, 0, width, height};
        MFVideoArea area{};
        if (SUCCEEDED(chosen->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, reinterpret_cast<UINT8*>(&area), sizeof area,
                                      nullptr))) {
            dec_log("可见区域 cx=%ld cy=%ld offsetX=%d.%u offsetY=%d.%u", area.Area.cx, area.Area.cy,
                    area.OffsetX.value, area.OffsetX.fract, area.OffsetY.value, area.OffsetY.fract);
            if (area.Area.cx > 0 && area.Area.cy > 0 && static_cast<UINT32>(area.Area.cx) <= width &&
                static_cast<UINT32>(area.Area.cy) <= height) {
                aperture_ = {static_cast<std::uint32_t>(std::max<int>(area.OffsetX.value, 0)),
                             static_cast<std::uint32_t>(std::max<int>(area.OffsetY.value, 0)),
                             static_cast<std::uint32_t>(area.Area.cx), static_cast<std::uint32_t>(area.Area.cy)};
            }
        }
        // Asked only after the output type is set, since the buffer size and who allocates the
        // samples can depend on it. `drain` uses both for its next output call.
        MFT_OUTPUT_STREAM_INFO info{};
        if (SUCCEEDED(transform_->GetOutputStreamInfo(0, &info))) {
            cb_size_ = info.cbSize;
            provides_samples_ = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
        }
        return {};
    }

    void count_failure(HRESULT hr) {
        // With a limit of 3, the first three failures in a row only raise the counter and the
        // fourth marks the decoder dead. From then on `decode` refuses units on the session's
        // side.
        if (++failures_ > dead_after_failures && !dead_) {
            dead_hr_ = hr;
            dead_ = true;
        }
    }

    void run() {
        DecoderFeed::Unit unit;
        while (feed_.take(unit)) {
            // A dead decoder keeps taking units and discards them, so the loop still ends in the
            // ordinary way, when `take` returns false after a stop.
            if (dead_ || unit.bytes.empty()) continue;
            feed(unit.bytes, unit.timestamp_us, unit.submitted_us);
        }
    }

    void feed(const std::vector<std::uint8_t>& unit, std::uint64_t timestamp, std::int64_t submitted) {
        ComRef<IMFMediaBuffer> buffer;
        ComRef<IMFSample> sample;
        BYTE* data = nullptr;
        if (FAILED(mf_->create_memory_buffer(static_cast<DWORD>(unit.size()), buffer.put())) ||
            FAILED(buffer->Lock(&data, nullptr, nullptr)))
            return;
        std::memcpy(data, unit.data(), unit.size());
        buffer->Unlock();
        // A new memory buffer reports a current length of 0, so without this the transform would
        // see an empty sample.
        buffer->SetCurrentLength(static_cast<DWORD>(unit.size()));
        if (FAILED(mf_->create_sample(sample.put())) || FAILED(sample->AddBuffer(buffer.get()))) return;
        // Microseconds to 100 ns units: 40,000 us becomes 400,000. `present` divides by 10 to get
        // the same number back as its key into the submit times.
        sample->SetSampleTime(static_cast<LONGLONG>(timestamp) * 10);
        sample->SetSampleDuration(sample_duration);
        // Recorded before ProcessInput, because the drain that follows may already deliver this
        // unit's picture and look its time up.
        submit_times_.add(timestamp, submitted);
        HRESULT hr = transform_->ProcessInput(0, sample.get(), 0);
        // The transform takes no input while it still holds output. Emptying it and offering the
        // same sample once more keeps the unit; a second refusal is treated as a failure.
        if (hr == MF_E_NOTACCEPTING) {
            drain(timestamp, submitted);
            hr = transform_->ProcessInput(0, sample.get(), 0);
        }
        if (FAILED(hr)) {
            dec_log("ProcessInput 0x%08lX", static_cast<unsigned long>(hr));
            // Remembered so that the verdict is logged only by the failure that causes it.
            const bool was_dead = dead_;
            count_failure(hr);
            if (dead_ && !was_dead)
                dec_log("ProcessInput 连续失败，解码器判死 0x%08lX", static_cast<unsigned long>(hr));
            return;
        }
        failures_ = 0;
        const int drained = drain(timestamp, submitted);
        if (drained < 0) {
            dec_log("drain 返回 %d", drained);
            count_failure(E_FAIL);
        } else {
            failures_ = 0;
        }
    }

    // 0 when the transform wants more input, -1 on a failure.
    int drain(std::uint64_t timestamp, std::int64_t submitted) {
        // Bounds the output calls for one unit at eight, so a transform that keeps reporting
        // stream changes or pictures cannot hold the thread here. A stream change uses up one of
        // the rounds. Running out of rounds counts as success, and whatever is left comes out at
        // the next drain.
        for (int i = 0; i < 8; ++i) {
            ComRef<IMFSample> own;
            if (!provides_samples_) {
                const std::uint64_t w = coded_width_, h = coded_height_;
                // The larger of the size the transform asks for and an NV12 picture with some room
                // to spare. For 1920x1088 the second is 3,133,440 + 3,840 + 4,096 = 3,141,376
                // bytes. The sum is done in 64 bits, so the product cannot wrap before the
                // comparison.
                const DWORD size = static_cast<DWORD>(std::max<std::uint64_t>(cb_size_, w * h * 3 / 2 + 2 * w + 4096));
                ComRef<IMFMediaBuffer> buffer;
                if (FAILED(mf_->create_sample(own.put())) || FAILED(mf_->create_memory_buffer(size, buffer.put())) ||
                    FAILED(own->AddBuffer(buffer.get())))
                    return -1;
            }
            MFT_OUTPUT_DATA_BUFFER output{};
            output.pSample = own.get();
            DWORD status = 0;
            const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
            ComRef<IMFSample> given;
            // When the transform allocates the sample, the caller receives a reference to it. It
            // is adopted here without another AddRef, before any of the returns below, so every
            // path releases it. A sample of our own stays with `own`.
            if (provides_samples_ && output.pSample != nullptr) *given.put() = output.pSample;
            if (output.pEvents != nullptr) output.pEvents->Release();
            // Both codes end the drain as success, with no picture waiting.
            if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT || hr == E_UNEXPECTED) return 0;
            if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
                feed_.count_stream_change();
                const std::string failure = select_output_type();
                dec_log("STREAM_CHANGE → %ux%u (%s)", coded_width_, coded_height_,
                        failure.empty() ? "ok" : failure.c_str());
                // Without an output type no later picture can come out, so the decoder is dead at
                // once, whatever the failure count.
                if (!failure.empty()) {
                    dead_hr_ = E_FAIL;
                    dead_ = true;
                    return -1;
                }
                // The change itself carries no picture; the next round asks again under the new
                // type and, if needed, with a buffer of the new size.
                continue;
            }
            if (FAILED(hr)) {
                dec_log("ProcessOutput 失败 0x%08lX", static_cast<unsigned long>(hr));
                return -1;
            }
            IMFSample* picture = provides_samples_ ? given.get() : own.get();
            if (picture != nullptr) present(picture, timestamp, submitted);
        }
        return 0;
    }

    void present(IMFSample* sample, std::uint64_t timestamp, std::int64_t submitted) {
        if (coded_width_ == 0 || coded_height_ == 0) return;
        ComRef<IMFMediaBuffer> buffer;
        if (FAILED(sample->GetBufferByIndex(0, buffer.put()))) return;
        // The aperture of the output type is only the fallback; a crop the stream's SPS announced
        // for this coded size comes first.
        const auto [area, space] = feed_.look(coded_width_, coded_height_, aperture_);

        // The pitch the buffer itself reports; else rows are the coded width apart.
        ComRef<IMF2DBuffer> two_d;
        BYTE* base = nullptr;
        LONG pitch = 0;
        DWORD length = 0;
        bool locked_2d = false;
        // A direct 2D lock gives the real distance between rows, which may be more than the coded
        // width. Only a positive pitch is used, because the offsets below count rows downwards
        // from `base`.
        if (SUCCEEDED(buffer.query(IID_IMF2DBuffer, two_d)) && SUCCEEDED(two_d->Lock2D(&base, &pitch)) && pitch > 0) {
            locked_2d = true;
            buffer->GetCurrentLength(&length);
            DWORD contiguous = 0;
            if (SUCCEEDED(two_d->GetContiguousLength(&contiguous))) length = std::max(length, contiguous);
        } else {
            // Lock2D may have succeeded with a pitch that is not used here; that lock has to be
            // given back before the plain one is taken.
            if (two_d && base != nullptr) two_d->Unlock2D();
            if (FAILED(buffer->Lock(&base, nullptr, &length))) return;
            pitch = static_cast<LONG>(coded_width_);
        }
        // Worked out from the pitch in use, so the plane offsets below are checked against the
        // bytes the buffer really reports before anything is read.
        const std::uint64_t needed = nv12_bytes_needed(area, coded_height_, static_cast<std::uint32_t>(pitch));
        const auto verdict =
            base == nullptr ? ShortBufferDrops::Verdict::drop : short_buffers_.judge(needed, std::uint64_t{length});
        if (verdict == ShortBufferDrops::Verdict::convert) {
            // The interleaved chroma plane starts after all coded rows, not after the visible
            // ones, and has half as many rows. With pitch 1920, coded height 1088 and a crop at x
            // 5, y 6, luma starts at 6 x 1920 + 5 = 11,525 and chroma at (1088 + 3) x 1920 + 4 =
            // 2,094,724. Clearing the lowest bit of x keeps the start on the first byte of a
            // chroma pair.
            const BYTE* y_plane = base + static_cast<std::size_t>(area.y) * pitch + area.x;
            const BYTE* uv_plane =
                base + (static_cast<std::size_t>(coded_height_) + area.y / 2) * pitch + (area.x & ~1u);
            const std::int64_t before = now_us();
            nv12_to_bgra(y_plane, uv_plane, area.width, area.height, static_cast<std::uint32_t>(pitch),
                         static_cast<std::uint32_t>(pitch), bgra_, space);
            last_conversion_us_ = now_us() - before;
            LONGLONG sample_time = 0;
            // The sample's own time tells which unit the picture belongs to, which need not be the
            // one just fed. A missing or zero time falls back to the current unit's timestamp.
            const std::int64_t pts = SUCCEEDED(sample->GetSampleTime(&sample_time)) && sample_time > 0
                                         ? sample_time / 10
                                         : static_cast<std::int64_t>(timestamp);
            const std::int64_t own_submit = submit_times_.take(static_cast<std::uint64_t>(pts)).value_or(submitted);
            feed_.count_out();
            // Runs on the decoder thread with the media buffer still locked, so a slow callback
            // delays the next unit. The pixels are in `bgra_`, which the next picture overwrites.
            // The time passed counts from the hand-over by the session, so it includes the wait
            // for this thread.
            callback_(bgra_.data(), area.width, area.height, area.width * 4, pts, now_us() - own_submit, user_);
        } else if (verdict == ShortBufferDrops::Verdict::drop_and_log) {
            dec_log("画面缓冲不足，丢弃：需要 %llu 字节，只有 %lu（%ux%u 行距 %ld；此后只计数）",
                    static_cast<unsigned long long>(needed), static_cast<unsigned long>(length), coded_width_,
                    coded_height_, static_cast<long>(pitch));
        }
        // Must undo the same kind of lock that was taken above.
        if (locked_2d) {
            two_d->Unlock2D();
        } else {
            buffer->Unlock();
        }
    }

    std::shared_ptr<const MediaFoundation> mf_;  // first in, last out: the transform goes before the DLL
    DecodedCallback callback_;
    void* user_;
    ComRef<IMFTransform> transform_;
    GUID subtype_{};
    std::uint32_t coded_width_ = 0;
    std::uint32_t coded_height_ = 0;
    PixelArea aperture_;
    DWORD cb_size_ = 0;
    bool provides_samples_ = false;
    std::vector<std::uint8_t> bgra_;
    // Set on the decoder thread and read by `decode` on the session's, hence atomic.
    std::atomic<bool> dead_{false};
    HRESULT dead_hr_ = S_OK;
    // Touched by the decoder thread alone, so it needs no lock.
    int failures_ = 0;
    std::atomic<std::int64_t> last_conversion_us_{0};
    ShortBufferDrops short_buffers_;
    SubmitTimes submit_times_;  // the decoder thread's own
};

}  // namespace

int open_mf_decoder(std::shared_ptr<const MediaFoundation> media_foundation, std::string_view unavailable,
                    DecodedCallback callback, void* user, std::unique_ptr<KernelDecoder>& made, std::string& reason) {
    if (!media_foundation) {
        reason = unavailable;
        return QV_KERNEL_UNSUPPORTED;
    }
    // Declared before the decoder, so on a failed return the transform is released while COM is
    // still initialised on this thread.
    ComScope com;
    std::unique_ptr<MfDecoder> decoder(new (std::nothrow) MfDecoder(std::move(media_foundation), callback, user));
    if (!decoder) {
        reason = "内存不足";
        return QV_KERNEL_NO_MEMORY;
    }
    const int created = decoder->create(reason);
    if (created != QV_KERNEL_OK) return created;
    if (!decoder->start()) {
        reason = "解码线程启动失败";
        return QV_KERNEL_CREATE_FAILED;
    }
    // Last, after everything that can fail: once the thread runs, the decoder may only be
    // destroyed through `shut_down`.
    made = std::move(decoder);
    return QV_KERNEL_OK;
}

}  // namespace qv::kernel
