#pragma once
// OpenH264's H.264 decoder in software, for a Windows whose Media Foundation
// is missing or cannot decode: the same hand-over, thread, pictures and
// counters as the Media Foundation decoder, from OpenH264's I420 output.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "base/openh264_library.hpp"
#include "decode/decoder_feed.hpp"
#include "decode/decoder_slot.hpp"
#include "decode/submit_times.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

// The decoding itself, one access unit at a time on the caller's thread:
// each picture is converted to BGRA as `feed` says it looks and handed to
// the callback. The decoder's thread drives it; the tests and the fuzz
// target drive it directly.
class OpenH264Pictures {
public:
    // A decoder instance of `library`, or nothing and `reason`.
    static std::unique_ptr<OpenH264Pictures> open(const OpenH264Module& library, DecoderFeed& feed,
                                                  DecodedCallback callback, void* user, std::string& reason);
    ~OpenH264Pictures();
    OpenH264Pictures(const OpenH264Pictures&) = delete;
    OpenH264Pictures& operator=(const OpenH264Pictures&) = delete;

    void decode(const DecoderFeed::Unit& unit);
    // The fourth failure in a row, as the Media Foundation decoder counts.
    bool dead() const { return dead_; }
    std::int64_t last_conversion_us() const { return last_conversion_us_; }

private:
    using DestroyFn = void (*)(ISVCDecoder* decoder);
    OpenH264Pictures(std::shared_ptr<void> library, DestroyFn destroy, DecoderFeed& feed, DecodedCallback callback,
                     void* user)
        : library_(std::move(library)), destroy_(destroy), feed_(feed), callback_(callback), user_(user) {}

    void count_failure(unsigned state);
    bool present(unsigned char* const planes[3], const SBufferInfo& info, const DecoderFeed::Unit& unit);

    std::shared_ptr<void> library_;  // first in, last out: the instance goes before the library
    DestroyFn destroy_;
    DecoderFeed& feed_;
    DecodedCallback callback_;
    void* user_;
    ISVCDecoder* instance_ = nullptr;
    bool initialised_ = false;
    std::vector<std::uint8_t> bgra_;
    std::atomic<bool> dead_{false};
    int failures_ = 0;
    std::uint32_t shown_width_ = 0;
    std::uint32_t shown_height_ = 0;
    std::atomic<std::int64_t> last_conversion_us_{0};
    SubmitTimes submit_times_;
};

// The decoder of the kernel's slot: OpenH264Pictures on a thread of its own
// behind the one-deep hand-over. Sets `made` exactly when it returns 0, else
// `reason`.
int open_openh264_decoder(const OpenH264Module& library, DecodedCallback callback, void* user,
                          std::unique_ptr<KernelDecoder>& made, std::string& reason);

}  // namespace qv::kernel
