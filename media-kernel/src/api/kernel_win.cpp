// Creation and destruction of the kernel object, its Direct3D device and
// capabilities.
#include <windows.h>
#include <dxgi1_2.h>
#include <mmsystem.h>

#include <cstdio>
#include <new>

#include "api/kernel_object.hpp"
#include "base/caps.hpp"
#include "base/com_ref.hpp"
#include "base/error_text.hpp"
#include "base/kernel_log.hpp"
#include "base/media_foundation_win.hpp"
#include "capture/capture.hpp"
#include "input/injector.hpp"
#include "input/send_input_win.hpp"
#include "present/presenter.hpp"

namespace qv::kernel {

namespace {

constexpr UINT d3d11_bgra_support = 0x20;
constexpr UINT d3d11_sdk_version = 7;

// Hardware first, then WARP; when both fail the kernel lives without a device.
void create_device(MediaKernel& kernel) {
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    // On success the kernel owns one reference to the device and one to the context, which
    // release_device gives back.
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, d3d11_bgra_support, levels, 2,
                                   d3d11_sdk_version, &kernel.device, nullptr, &kernel.context);
    if (FAILED(hr)) {
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, d3d11_bgra_support, levels, 2, d3d11_sdk_version,
                               &kernel.device, nullptr, &kernel.context);
        if (FAILED(hr)) {
            // Both pointers must end up null, because read_adapter_facts and release_device take
            // null as the sign that there is no device.
            if (kernel.context != nullptr) kernel.context->Release();
            if (kernel.device != nullptr) kernel.device->Release();
            kernel.context = nullptr;
            kernel.device = nullptr;
        }
    }
}

AdapterFacts read_adapter_facts(ID3D11Device* device) {
    AdapterFacts facts;
    // Read before the device check, as this fact does not depend on Direct3D and must be reported
    // even without a device.
    facts.wgc_supported = wgc_is_supported();
    if (device == nullptr) return facts;
    ComRef<IDXGIDevice> dxgi_device;
    ComRef<IDXGIAdapter> adapter;
    ComRef<IDXGIAdapter1> adapter1;
    // Each step uses the pointer the step before it obtained, so the chain stops at the first
    // failure. has_adapter then stays false and compute_caps falls back to 3840x2160.
    if (FAILED(device->QueryInterface(__uuidof(IDXGIDevice), dxgi_device.put_void())) ||
        FAILED(dxgi_device->GetAdapter(adapter.put())) ||
        FAILED(adapter->QueryInterface(__uuidof(IDXGIAdapter1), adapter1.put_void())))
        return facts;
    facts.has_adapter = true;
    ComRef<IDXGIOutput> output;
    ComRef<IDXGIOutput1> output1;
    // An adapter with no monitor attached has no output 0; EnumOutputs then fails and the && keeps
    // the empty output from being dereferenced.
    facts.output0_has_output1 = SUCCEEDED(adapter1->EnumOutputs(0, output.put())) &&
                                SUCCEEDED(output->QueryInterface(__uuidof(IDXGIOutput1), output1.put_void())) &&
                                output1;
    DXGI_ADAPTER_DESC1 description{};
    // If this fails the description stays empty, and compute_caps sets no vendor flag although
    // has_adapter is true.
    if (SUCCEEDED(adapter1->GetDesc1(&description)))
        facts.description = AdapterDescription{description.VendorId, description.DedicatedVideoMemory};
    return facts;
}

void release_device(MediaKernel& kernel) {
    if (kernel.context != nullptr) kernel.context->Release();
    if (kernel.device != nullptr) kernel.device->Release();
    // Clearing the pointers makes a second call do nothing instead of releasing the same
    // references twice.
    kernel.context = nullptr;
    kernel.device = nullptr;
}

// Everything kernel_destroy frees, in its order; parts that were never made are skipped.
void tear_down(MediaKernel* kernel) {
    decoder_close(kernel);
    kernel->capturer.reset();  // stops the capture thread first
    kernel->encoder.close();
    kernel->presenter.reset();
    kernel->injector.reset();  // sends what is still queued, then joins
    // Must come after the capturer is gone, since capture_start handed it these raw pointers.
    release_device(*kernel);
    // Read after encoder.close(), which may leave a thread behind, and before the delete, which
    // drops the kernel's reference to the record.
    const int still_running = kernel->abandoned_encode_threads->running();
    // Kept past the kernel for its MFShutdown; the DLL itself stays loaded
    // for the process (MediaFoundation::startup), also for an abandoned
    // encode thread that still holds it.
    const std::shared_ptr<const MediaFoundation> media_foundation = std::move(kernel->media_foundation);
    delete kernel;
    // An encode thread that a close left behind may still call into Media
    // Foundation: shutting it down under that thread could crash it.
    if (still_running > 0) {
        char line[128];
        std::snprintf(line, sizeof line, "警告：仍有 %d 个编码线程未退出，不调用 MFShutdown", still_running);
        enc_log(line);
    } else if (media_foundation) {
        media_foundation->shutdown();
    }
    // Balances the timeBeginPeriod(1) in kernel_create; Windows expects each request to be matched
    // by an end with the same value.
    timeEndPeriod(1);
}

// Turns a failed allocation or a throwing constructor into a null pointer, so kernel_create can
// test for it and no exception crosses the C interface.
template <class T, class... Args>
std::unique_ptr<T> make_part(Args&&... args) {
    try {
        return std::unique_ptr<T>(new T(std::forward<Args>(args)...));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace
}  // namespace qv::kernel

extern "C" {

int kernel_create(MediaKernel** out, char* err, size_t errlen) {
    using namespace qv::kernel;
    if (out == nullptr) {
        copy_error_text(err, errlen, "out 为空");
        return QV_KERNEL_BAD_ARGUMENT;
    }
    *out = nullptr;
    auto started = start_media_foundation();
    // Null when the start failed; started then holds the fault instead, which is moved into the
    // kernel once that exists.
    std::shared_ptr<const MediaFoundation> media_foundation = started.value_or(nullptr);
    timeBeginPeriod(1);
    auto* kernel = new (std::nothrow) MediaKernel;
    if (kernel == nullptr) {
        copy_error_text(err, errlen, "内存不足");
        // No kernel exists yet for tear_down to work on, so the two steps already taken, Media
        // Foundation and the timer period, are undone by hand.
        if (media_foundation) media_foundation->shutdown();
        timeEndPeriod(1);
        return QV_KERNEL_NO_MEMORY;
    }
    kernel->media_foundation = std::move(media_foundation);
    // error() may only be read when started holds no value, hence the test.
    if (!started) kernel->media_foundation_fault = std::move(started.error());
    create_device(*kernel);
    // Needs create_device to have run; a null device is allowed and yields the fallback limits.
    kernel->caps = compute_caps(read_adapter_facts(kernel->device));
    // Added afterwards because compute_caps sees only adapter facts and sets its flags from
    // scratch.
    if (!kernel->media_foundation) kernel->caps.flags |= QV_CAPS_NO_MEDIA_FOUNDATION;
    // Each part is made only if the one before it was, so the single test of the injector covers
    // all three. If the presenter fails, for example, the injector stays null too and tear_down
    // frees the capturer.
    kernel->capturer = make_part<Capturer>();
    kernel->presenter = kernel->capturer ? make_part<GdiPresenter>() : nullptr;
    kernel->injector = kernel->presenter ? make_part<Injector>(send_input_event) : nullptr;
    if (!kernel->injector) {
        // Also shuts down Media Foundation and ends the timer period, so nothing else has to be
        // undone here, and *out is still null for the caller.
        tear_down(kernel);
        return QV_KERNEL_CREATE_FAILED;
    }
    *out = kernel;
    return QV_KERNEL_OK;
}

void kernel_destroy(MediaKernel* kernel) {
    if (kernel == nullptr) return;
    qv::kernel::tear_down(kernel);
}

int kernel_get_caps(MediaKernel* kernel, KernelCaps* out) {
    if (kernel == nullptr || out == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    *out = kernel->caps;
    return QV_KERNEL_OK;
}

int kernel_get_media_foundation_problem(MediaKernel* kernel, char* err, size_t errlen) {
    if (kernel == nullptr) return QV_KERNEL_BAD_ARGUMENT;
    // QV_KERNEL_OK means there is no problem to report, and err is left untouched.
    if (kernel->media_foundation) return QV_KERNEL_OK;
    qv::kernel::copy_error_text(err, errlen, kernel->media_foundation_fault.text);
    // Lets the caller tell a Windows without Media Foundation from one where it is present but did
    // not start.
    return kernel->media_foundation_fault.not_installed ? QV_KERNEL_UNSUPPORTED : QV_KERNEL_CREATE_FAILED;
}

}  // extern "C"
