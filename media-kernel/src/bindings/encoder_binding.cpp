// Apart from the other wrappers so that a program that never opens an
// encoder does not need the encoder backends linked in.
#include "bindings/bindings_detail.hpp"
#include "qv/kernel/bindings.hpp"

namespace qv::kernel {

qv::Result<void, KernelError> open_encoder_call(const KernelHandle& handle, const EncoderConfig& config,
                                                PacketCallback callback, void* user) {
    CallText buffer{};
    const int status = encoder_open(handle.get(), &config, callback, user);
    if (status != QV_KERNEL_OK) return call_failed(status, buffer);
    return {};
}

}  // namespace qv::kernel
