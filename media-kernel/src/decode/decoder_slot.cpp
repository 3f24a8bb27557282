/*
 * Owns at most one decoder and forwards calls to it under a reader-writer lock. Opening fills the
 * slot only after the maker has returned success with a decoder, so a failed open leaves it empty
 * and ready for another try. Closing empties it first and shuts the decoder down from a local
 * pointer.
 */
#include "decode/decoder_slot.hpp"

#include <mutex>

namespace qv::kernel {

int DecoderSlot::open(const std::function<int(std::unique_ptr<KernelDecoder>& made)>& make) {
    std::unique_lock lock(mutex_);
    if (decoder_) return QV_KERNEL_WRONG_STATE;
    std::unique_ptr<KernelDecoder> made;
    // Runs under the exclusive lock, so `make` must not call back into this slot: the lock is not
    // recursive. Other callers wait until it returns.
    const int status = make(made);
    if (status != QV_KERNEL_OK) return status;
    if (!made) return QV_KERNEL_CREATE_FAILED;
    decoder_ = std::move(made);
    return QV_KERNEL_OK;
}

int DecoderSlot::close() {
    std::unique_ptr<KernelDecoder> closing;
    {
        std::unique_lock lock(mutex_);
        closing = std::move(decoder_);
    }
    // Outside the lock: the decoder thread's callback may read the
    // statistics while the shut-down joins it.
    if (closing) closing->shut_down();
    return QV_KERNEL_OK;
}

int DecoderSlot::decode(const std::uint8_t* data, std::size_t length, bool is_key, std::uint64_t timestamp_us) {
    std::shared_lock lock(mutex_);
    if (!decoder_) return QV_KERNEL_WRONG_STATE;
    return decoder_->decode(data, length, is_key, timestamp_us);
}

int DecoderSlot::stats(std::uint64_t out[4]) {
    std::shared_lock lock(mutex_);
    if (!decoder_) return QV_KERNEL_WRONG_STATE;
    decoder_->stats(out);
    return QV_KERNEL_OK;
}

bool DecoderSlot::is_open() const {
    std::shared_lock lock(mutex_);
    return decoder_ != nullptr;
}

void DecoderSlot::remember_choice(std::int32_t kind, std::string why) {
    std::unique_lock lock(mutex_);
    choice_.emplace(kind, std::move(why));
}

std::optional<std::pair<std::int32_t, std::string>> DecoderSlot::last_choice() const {
    std::shared_lock lock(mutex_);
    // Returned as a copy, made while the lock is held.
    return choice_;
}

}  // namespace qv::kernel
