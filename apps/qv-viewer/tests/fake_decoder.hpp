#pragma once
// A recording stand-in for the media kernel's decoder and presenter entry
// points, for the viewer's tests without Windows: it notes each call in
// order, answers decode calls with scripted statuses, and can deliver a
// picture through the decoder callback as the real decoder thread would.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qv/media_kernel.h"

namespace qv::viewer::testing {

struct FakeDecoder {
    std::mutex mutex;
    std::vector<std::string> calls;     // "open", "close", "close while hooked", "attach", "detach", "present", ...
    std::vector<std::uint8_t> decoded;  // first payload byte of each decoded access unit
    std::deque<int> decode_statuses;    // answered in turn; OK once empty
    std::deque<int> open_statuses;      // likewise for decoder_open
    std::uint64_t replaced = 0;         // what decoder_get_stats reports
    // When both are set, each successful decode delivers a picture of this size.
    std::uint32_t picture_width = 0;
    std::uint32_t picture_height = 0;

    // What decoder_get_choice reports after an open: this kind when it
    // succeeded, QV_DECODER_NONE when it failed, with `choice_why`.
    std::int32_t opened_kind = QV_DECODER_MEDIA_FOUNDATION;
    std::string choice_why = "系统解码器，首选";
    bool tried = false;
    // Runs in decoder_close, outside the lock: what a test checks while the
    // decoder goes.
    std::function<void()> on_close;

    DecodedCallback callback = nullptr;
    void* user = nullptr;
    bool open = false;

    std::vector<std::string> calls_now();
    void reset();
};

FakeDecoder& fake_decoder();

}  // namespace qv::viewer::testing
