#pragma once
// The kernel object behind the C interface's opaque MediaKernel pointer.
#include <d3d11.h>

#include <cstdint>
#include <memory>
#include <new>

#include "base/media_foundation_win.hpp"
#include "decode/decoder_slot.hpp"
#include "encode/encode_threads.hpp"
#include "encode/encoder_slot.hpp"
#include "qv/media_kernel.h"

namespace qv::kernel {

class Capturer;
class GdiPresenter;
class Injector;

}  // namespace qv::kernel

struct MediaKernel {
    std::uint64_t abi_version = QV_KERNEL_ABI_VERSION;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    KernelCaps caps{};
    // Started at creation and shut down at destruction; none on a Windows
    // without Media Foundation (then QV_CAPS_NO_MEDIA_FOUNDATION is set, and
    // `media_foundation_fault` says why).
    std::shared_ptr<const qv::kernel::MediaFoundation> media_foundation;
    qv::kernel::MediaFoundationFault media_foundation_fault;
    std::unique_ptr<qv::kernel::Capturer> capturer;
    qv::kernel::EncoderSlot encoder;
    // Encode threads a close had to leave running; shared with them, as they
    // may outlive the kernel.
    std::shared_ptr<qv::kernel::AbandonedThreads> abandoned_encode_threads =
        std::make_shared<qv::kernel::AbandonedThreads>();
    qv::kernel::DecoderSlot decoder;
    std::unique_ptr<qv::kernel::GdiPresenter> presenter;
    std::unique_ptr<qv::kernel::Injector> injector;
};

namespace qv::kernel {

// Runs one entry point's body so that no exception leaves the C interface.
template <class Body>
int guarded_call(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QV_KERNEL_NO_MEMORY;
    } catch (...) {
        return QV_KERNEL_WRONG_STATE;
    }
}

}  // namespace qv::kernel
