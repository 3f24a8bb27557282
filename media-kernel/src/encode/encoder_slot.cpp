/*
 * Routes every encoder call through one slot whose lock gives waiting writers precedence. Calls
 * into the open encoder hold the lock shared, while open and the removal step of close hold it
 * exclusively. A thread-local pointer marks the slot a thread is already inside, so nested calls
 * from a packet callback skip the lock, and nested open or close is refused. Open tries OpenH264
 * first when asked and falls back to Media Foundation.
 */
#include "encode/encoder_slot.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "base/error_text.hpp"
#include "qv/core/encoder_choice.hpp"

namespace qv::kernel {
namespace {

void emit(const DebugOutput& debug, std::string_view text) {
    if (debug && !text.empty()) debug(text);
}

// The slot whose lock this thread holds for a call in progress, if any.
thread_local const EncoderSlot* slot_in_call = nullptr;

// Restores the previous mark instead of clearing it, so a nested submit leaves the outer call
// still marked when it ends.
class InCall {
public:
    explicit InCall(const EncoderSlot* slot) : previous_(std::exchange(slot_in_call, slot)) {}
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;
    ~InCall() { slot_in_call = previous_; }

private:
    const EncoderSlot* previous_;
};

}  // namespace

void WriterFirstLock::lock() {
    std::unique_lock lock(mutex_);
    // Counted before waiting, since lock_shared refuses new readers while this is above zero;
    // otherwise a steady run of submits could hold a writer off for good.
    ++writers_waiting_;
    changed_.wait(lock, [&] { return !writing_ && readers_ == 0; });
    --writers_waiting_;
    writing_ = true;
}

void WriterFirstLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        writing_ = false;
    }
    changed_.notify_all();
}

void WriterFirstLock::lock_shared() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !writing_ && writers_waiting_ == 0; });
    ++readers_;
}

void WriterFirstLock::unlock_shared() {
    bool last;
    {
        std::lock_guard lock(mutex_);
        last = --readers_ == 0;
    }
    // Readers are only ever held back by writers, so a departing reader can unblock someone only
    // when it is the last.
    if (last) changed_.notify_all();
}

template <class Call>
int EncoderSlot::with_encoder(Call&& call) {
    if (slot_in_call == this) return encoder_ ? call(*encoder_) : QV_KERNEL_BAD_ARGUMENT;
    std::shared_lock lock(mutex_);
    InCall in_call(this);
    return encoder_ ? call(*encoder_) : QV_KERNEL_BAD_ARGUMENT;
}

bool wants_openh264(const std::optional<std::string>& qv_encoder) {
    return qv_encoder && names_openh264(*qv_encoder);
}

int EncoderSlot::open(const EncoderConfig* config, PacketCallback callback, void* user,
                      const std::optional<std::string>& qv_encoder, const EncoderOpeners& openers,
                      const DebugOutput& debug) {
    if (slot_in_call == this) return QV_KERNEL_WRONG_STATE;
    std::unique_lock lock(mutex_);
    // Marked during opening too, so a callback made on this thread by an opener finds an empty
    // slot instead of blocking on the exclusive lock.
    InCall in_call(this);
    if (encoder_) return QV_KERNEL_WRONG_STATE;
    ReasonBuffer reason;
    if (wants_openh264(qv_encoder) && openers.openh264) {
        OpenedEncoder opened = openers.openh264(config, callback, user, reason.data(), reason.size());
        if (opened.status == QV_KERNEL_OK && opened.encoder) {
            encoder_ = std::move(opened.encoder);
            width_ = config->width;
            height_ = config->height;
            return QV_KERNEL_OK;
        }
        // A failed OpenH264 opening is reported but not returned; the buffer is cleared so its
        // text cannot reappear as Media Foundation's reason.
        emit(debug, reason.text());
        reason.clear();
    }
    if (!openers.media_foundation) return QV_KERNEL_UNSUPPORTED;
    OpenedEncoder opened = openers.media_foundation(config, callback, user, reason.data(), reason.size());
    if (opened.status != QV_KERNEL_OK || !opened.encoder) {
        emit(debug, reason.text());
        return opened.status != QV_KERNEL_OK ? opened.status : QV_KERNEL_CREATE_FAILED;
    }
    encoder_ = std::move(opened.encoder);
    width_ = config->width;
    height_ = config->height;
    return QV_KERNEL_OK;
}

int EncoderSlot::close() {
    if (slot_in_call == this) return QV_KERNEL_WRONG_STATE;
    std::unique_ptr<EncoderBackend> closing;
    {
        std::unique_lock lock(mutex_);
        // Once moved out, later calls find the slot empty; the exclusive lock has already waited
        // for those in progress.
        closing = std::move(encoder_);
    }
    if (!closing) return QV_KERNEL_BAD_ARGUMENT;
    // Outside the lock: closing joins the encode thread, whose packet callback
    // may itself still make control calls.
    closing->close();
    return QV_KERNEL_OK;
}

int EncoderSlot::submit(const SubmittedFrame& frame, const DebugOutput& debug) {
    std::shared_lock<WriterFirstLock> lock;
    if (slot_in_call != this) lock = std::shared_lock(mutex_);
    InCall in_call(this);
    if (!encoder_) return QV_KERNEL_BAD_ARGUMENT;
    ReasonBuffer reason;
    int status;
    // A null picture skips this check and goes to the backend. The sign tests come before the
    // unsigned casts, and the row size is 64-bit so it cannot overflow: width 1920 needs a stride
    // of at least 7680.
    if (frame.bgra != nullptr &&
        (frame.width <= 0 || frame.height <= 0 || static_cast<std::uint32_t>(frame.width) != width_ ||
         static_cast<std::uint32_t>(frame.height) != height_ ||
         static_cast<std::int64_t>(frame.stride) < static_cast<std::int64_t>(frame.width) * 4)) {
        const auto text = fmt::format("帧尺寸 {}x{}（行距 {}）与编码器 {}x{} 不符", frame.width, frame.height,
                                      frame.stride, width_, height_);
        copy_error_text(reason.data(), reason.size(), text);
        status = QV_KERNEL_BAD_ARGUMENT;
    } else {
        status = encoder_->submit(frame, reason.data(), reason.size());
    }
    // A wrong-state status goes back to the caller without a debug line.
    if (status != QV_KERNEL_OK && status != QV_KERNEL_WRONG_STATE) emit(debug, reason.text());
    return status;
}

int EncoderSlot::request_keyframe() {
    return with_encoder([](EncoderBackend& e) { return e.request_keyframe(); });
}

int EncoderSlot::set_bitrate(std::uint32_t kbps) {
    return with_encoder([kbps](EncoderBackend& e) { return e.set_bitrate(kbps); });
}

int EncoderSlot::set_fps(std::int32_t fps) {
    return with_encoder([fps](EncoderBackend& e) { return e.set_fps(fps); });
}

int EncoderSlot::resize(std::uint32_t width, std::uint32_t height) {
    return with_encoder([width, height](EncoderBackend& e) { return e.resize(width, height); });
}

bool EncoderSlot::is_open() const {
    if (slot_in_call == this) return encoder_ != nullptr;
    std::shared_lock lock(mutex_);
    return encoder_ != nullptr;
}

}  // namespace qv::kernel
