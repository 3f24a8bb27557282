#pragma once
// The kernel's single decoder slot. The viewer's window thread reads the
// statistics for its repaint trace while the session's task decodes and,
// at the end, closes: every call into the open decoder holds the slot's lock
// shared for the whole call, and open and close take it exclusively, close
// only to take the decoder out before shutting it down. So a close can never
// free the decoder under a decode or a statistics read; the late call finds
// the slot empty and answers as if nothing were open.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "qv/media_kernel.h"

namespace qv::kernel {

class KernelDecoder {
public:
    virtual ~KernelDecoder() = default;
    // Takes one access unit into the hand-over; 0, or -4 when dead.
    virtual int decode(const std::uint8_t* data, std::size_t length, bool is_key, std::uint64_t timestamp_us) = 0;
    // in, out, replaced, stream changes.
    virtual void stats(std::uint64_t out[4]) = 0;
    // Sets the stop flag, lets the thread take a pending access unit, joins
    // it, ends the stream on the transform, releases it and writes the
    // closing counter line. After it returns no decoded callback runs.
    virtual void shut_down() = 0;
};

class DecoderSlot {
public:
    DecoderSlot() = default;
    DecoderSlot(const DecoderSlot&) = delete;
    DecoderSlot& operator=(const DecoderSlot&) = delete;
    ~DecoderSlot() { close(); }

    // -2 when a decoder is open; otherwise the status of `make`, which sets
    // the decoder exactly when it returns 0.
    int open(const std::function<int(std::unique_ptr<KernelDecoder>& made)>& make);
    // 0, also when nothing is open.
    int close();
    // -2 when nothing is open, else the decoder's status.
    int decode(const std::uint8_t* data, std::size_t length, bool is_key, std::uint64_t timestamp_us);
    // -2 when nothing is open.
    int stats(std::uint64_t out[4]);
    bool is_open() const;

    // Which decoder the last open chose and why (decode/decoder_choice.hpp);
    // nothing before the first.
    void remember_choice(std::int32_t kind, std::string why);
    std::optional<std::pair<std::int32_t, std::string>> last_choice() const;

private:
    mutable std::shared_mutex mutex_;
    std::unique_ptr<KernelDecoder> decoder_;
    std::optional<std::pair<std::int32_t, std::string>> choice_;
};

}  // namespace qv::kernel
