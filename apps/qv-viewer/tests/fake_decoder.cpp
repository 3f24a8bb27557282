/*
 * Implements the media kernel's decoder and render functions for tests, with scripted results in
 * place of real decoding and drawing. The C functions share one FakeDecoder: a test queues
 * statuses and sets the picture size there, and the functions use these and log their calls by
 * name. Pictures leave through the callback stored by decoder_open, on the thread calling
 * decoder_decode. State outlives each test, so reset has to run between them.
 */
#include "fake_decoder.hpp"

#include <cstdio>
#include <vector>

#include "video/decode_path.hpp"

namespace qv::viewer::testing {

FakeDecoder& fake_decoder() {
    static FakeDecoder instance;
    return instance;
}

// Returns a copy made under the lock, so a test can compare it while other threads still add
// calls.
std::vector<std::string> FakeDecoder::calls_now() {
    std::lock_guard lock(mutex);
    return calls;
}

void FakeDecoder::reset() {
    std::lock_guard lock(mutex);
    calls.clear();
    decoded.clear();
    decode_statuses.clear();
    open_statuses.clear();
    replaced = 0;
    // At zero size decoder_decode succeeds without delivering a picture.
    picture_width = picture_height = 0;
    opened_kind = QV_DECODER_MEDIA_FOUNDATION;
    choice_why = "系统解码器，首选";
    tried = false;
    callback = nullptr;
    user = nullptr;
    open = false;
    on_close = nullptr;
}

}  // namespace qv::viewer::testing

namespace {

using qv::viewer::testing::fake_decoder;

// An empty queue means success, so a test queues statuses only up to the failure it wants: OK then
// an error fails the second call. The caller must hold the fake's mutex.
int next_status(std::deque<int>& statuses) {
    if (statuses.empty()) return QV_KERNEL_OK;
    const int status = statuses.front();
    statuses.pop_front();
    return status;
}

}  // namespace

extern "C" {

int decoder_open(MediaKernel*, const DecodeConfig*, DecodedCallback callback, void* user) {
    auto& fake = fake_decoder();
    std::lock_guard lock(fake.mutex);
    fake.calls.push_back("open");
    const int status = next_status(fake.open_statuses);
    // Set even when opening fails, so decoder_get_choice can then report no decoder and the
    // reason.
    fake.tried = true;
    fake.open = status == QV_KERNEL_OK;
    if (status != QV_KERNEL_OK) return status;
    fake.callback = callback;
    fake.user = user;
    fake.open = true;
    return QV_KERNEL_OK;
}

int decoder_decode(MediaKernel*, const uint8_t* data, size_t length, int32_t, uint64_t) {
    auto& fake = fake_decoder();
    DecodedCallback callback = nullptr;
    void* user = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    {
        // The lock covers only this block: a callback that goes on to render_present takes the
        // same mutex.
        std::lock_guard lock(fake.mutex);
        if (!fake.open) return QV_KERNEL_WRONG_STATE;
        const int status = next_status(fake.decode_statuses);
        if (status != QV_KERNEL_OK) return status;
        // The first byte stands for the whole frame in the log, 0 for an empty one.
        fake.decoded.push_back(length == 0 ? 0 : data[0]);
        callback = fake.callback;
        user = fake.user;
        width = fake.picture_width;
        height = fake.picture_height;
    }
    if (width != 0 && height != 0) {
        // Four bytes per pixel, so 2 by 2 gives 16 bytes with a stride of 8. The buffer lives only
        // until the callback returns.
        std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0x80);
        callback(pixels.data(), width, height, width * 4, 0, 1500, user);
    }
    return QV_KERNEL_OK;
}

int decoder_get_stats(MediaKernel*, uint64_t out[4]) {
    auto& fake = fake_decoder();
    std::lock_guard lock(fake.mutex);
    if (!fake.open) return QV_KERNEL_WRONG_STATE;
    out[0] = fake.decoded.size();
    out[1] = fake.decoded.size();
    out[2] = fake.replaced;
    out[3] = 0;
    return QV_KERNEL_OK;
}

int decoder_close(MediaKernel*) {
    auto& fake = fake_decoder();
    // Runs before the lock is taken, so the hook may itself call into the fake.
    if (fake.on_close) fake.on_close();
    std::lock_guard lock(fake.mutex);
    // The window procedure must not reach a presenter whose decoder is going.
    fake.calls.push_back(qv::viewer::hook_kernel.load() != nullptr ? "close while hooked" : "close");
    fake.open = false;
    return QV_KERNEL_OK;
}

int decoder_get_choice(MediaKernel*, int32_t* kind, char* why, size_t whylen) {
    auto& fake = fake_decoder();
    std::lock_guard lock(fake.mutex);
    if (!fake.tried) return QV_KERNEL_WRONG_STATE;
    *kind = fake.open ? fake.opened_kind : QV_DECODER_NONE;
    std::snprintf(why, whylen, "%s", fake.choice_why.c_str());
    return QV_KERNEL_OK;
}

int render_attach(MediaKernel*, const RenderTarget* target) {
    auto& fake = fake_decoder();
    std::lock_guard lock(fake.mutex);
    // Any border other than 2 pixels is logged under another name, which shows up in the compared
    // calls.
    fake.calls.push_back(target->border_px == 2 ? "attach" : "attach without border");
    return QV_KERNEL_OK;
}

int render_present(MediaKernel*, const uint8_t*, int32_t, uint64_t, int32_t, int32_t) {
    auto& fake = fake_decoder();
    std::lock_guard lock(fake.mutex);
    fake.calls.push_back("present");
    return QV_KERNEL_OK;
}

int render_repaint(MediaKernel*) {
    auto& fake = fake_decoder();
    std::lock_guard lock(fake.mutex);
    fake.calls.push_back("repaint");
    return QV_KERNEL_OK;
}

int render_set_fast_scaling(MediaKernel*, int32_t on) {
    auto& fake = fake_decoder();
    std::lock_guard lock(fake.mutex);
    fake.calls.push_back(on != 0 ? "fast on" : "fast off");
    return QV_KERNEL_OK;
}

int render_detach(MediaKernel*) {
    auto& fake = fake_decoder();
    std::lock_guard lock(fake.mutex);
    fake.calls.push_back("detach");
    return QV_KERNEL_OK;
}

}  // extern "C"
