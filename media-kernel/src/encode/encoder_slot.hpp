#pragma once
// The kernel's single encoder slot and the facade over its two backends
// (OpenH264 when QV_ENCODER asks for it, Media Foundation otherwise).
//
// The slot is guarded by a reader/writer lock: every call into an open
// encoder holds it shared for the whole call, open holds it exclusively, and
// close takes the encoder out exclusively before shutting it down. So a close
// racing a submit or a bitrate change can never free the encoder under the
// other thread; the late call just finds the slot empty.
//
// A packet callback may run inside a submit (OpenH264 encodes on the caller's
// thread) and may itself ask for a key frame or a new bitrate. Taking the
// shared lock a second time there would wait behind a close already waiting
// for the exclusive lock, which waits for the submit: a deadlock. So a call
// made on a thread that is already inside a call of this slot uses the hold
// it has instead of locking again.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv/media_kernel.h"

namespace qv::kernel {

struct SubmittedFrame {
    const std::uint8_t* bgra = nullptr;
    std::int32_t stride = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint64_t timestamp_us = 0;
    std::int32_t force_key = 0;
};

// One open encoder of either backend. Statuses are the C interface's.
class EncoderBackend {
public:
    virtual ~EncoderBackend() = default;
    // The frame's size has already been checked against the configuration.
    virtual int submit(const SubmittedFrame& frame, char* err, std::size_t errlen) = 0;
    virtual int request_keyframe() = 0;
    virtual int set_bitrate(std::uint32_t kbps) = 0;
    virtual int set_fps(std::int32_t fps) = 0;
    virtual int resize(std::uint32_t width, std::uint32_t height) = 0;
    // Stops the backend; once it returns no packet callback runs or follows.
    virtual void close() = 0;
};

struct OpenedEncoder {
    int status = QV_KERNEL_UNSUPPORTED;
    std::unique_ptr<EncoderBackend> encoder;  // set exactly when status is 0
};

using EncoderOpener = std::function<OpenedEncoder(const EncoderConfig* config, PacketCallback callback, void* user,
                                                  char* err, std::size_t errlen)>;

struct EncoderOpeners {
    EncoderOpener openh264;
    EncoderOpener media_foundation;
};

// Where the facade's reasons go (the debugger output on Windows).
using DebugOutput = std::function<void(std::string_view line)>;

// True when the QV_ENCODER value as the kernel reads it (trimmed; empty
// optional = unset) selects OpenH264 (qv/core/encoder_choice.hpp).
bool wants_openh264(const std::optional<std::string>& qv_encoder);

// A reader/writer lock that admits no new reader while a writer waits, on
// every platform (Windows' slim locks behave so, glibc's default does not),
// so that what the tests see is what the programs get.
class WriterFirstLock {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int readers_ = 0;
    int writers_waiting_ = 0;
    bool writing_ = false;
};

class EncoderSlot {
public:
    EncoderSlot() = default;
    EncoderSlot(const EncoderSlot&) = delete;
    EncoderSlot& operator=(const EncoderSlot&) = delete;
    ~EncoderSlot() { close(); }

    int open(const EncoderConfig* config, PacketCallback callback, void* user,
             const std::optional<std::string>& qv_encoder, const EncoderOpeners& openers, const DebugOutput& debug);
    // 0 after closing; -1 when nothing is open; -2 from inside a callback of
    // this slot's own call, which must not close it.
    int close();
    int submit(const SubmittedFrame& frame, const DebugOutput& debug);
    int request_keyframe();
    int set_bitrate(std::uint32_t kbps);
    int set_fps(std::int32_t fps);
    int resize(std::uint32_t width, std::uint32_t height);
    bool is_open() const;

private:
    template <class Call>
    int with_encoder(Call&& call);

    mutable WriterFirstLock mutex_;
    std::unique_ptr<EncoderBackend> encoder_;
    std::uint32_t width_ = 0;  // as configured at open; frames must match it
    std::uint32_t height_ = 0;
};

}  // namespace qv::kernel
