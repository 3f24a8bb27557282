/*
 * Loads the Media Foundation DLL, resolves its entry points into one shared object and forwards
 * calls through them. load must succeed before startup, and start_media_foundation does both in
 * that order. Failures come back as a fault that tells a missing DLL from one that is present but
 * unusable.
 */
#include "base/media_foundation_win.hpp"

#include <filesystem>
#include <new>

#include <fmt/format.h>

#include "qv/core/files.hpp"

namespace qv::kernel {
namespace {

constexpr ULONG media_foundation_version = 0x20070;

template <class Function>
Function export_of(HMODULE module, const char* name) {
    // Going through void* avoids GCC's warning about casts between unrelated function types.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::string file_name(const wchar_t* dll) { return path_text(std::filesystem::path(dll).filename()); }

}  // namespace

std::expected<std::shared_ptr<const MediaFoundation>, MediaFoundationFault> MediaFoundation::load(const wchar_t* dll) {
    // From the system folder only: a DLL of that name elsewhere on the search
    // path is not Media Foundation.
    qv::win::unique_module module(LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!module) {
        // Read at once, before another Windows call can overwrite the thread's last error.
        const DWORD error = GetLastError();
        if (error == ERROR_MOD_NOT_FOUND)
            return std::unexpected(MediaFoundationFault{true, std::string(media_foundation_missing)});
        return std::unexpected(
            MediaFoundationFault{false, fmt::format("加载 {} 失败（错误 {}）", file_name(dll), error)});
    }
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<MediaFoundation> loaded(new (std::nothrow) MediaFoundation);
    if (!loaded) return std::unexpected(MediaFoundationFault{false, "内存不足"});
    const HMODULE m = module.get();
    const char* missing = nullptr;
    // Keeps only the first missing name for the message; later lookups still run but do not
    // replace it.
    const auto find = [&]<class Function>(Function& into, const char* name) {
        into = export_of<Function>(m, name);
        if (into == nullptr && missing == nullptr) missing = name;
    };
    find(loaded->startup_, "MFStartup");
    find(loaded->shutdown_, "MFShutdown");
    find(loaded->enum_transforms_, "MFTEnumEx");
    find(loaded->create_media_type_, "MFCreateMediaType");
    find(loaded->create_sample_, "MFCreateSample");
    find(loaded->create_memory_buffer_, "MFCreateMemoryBuffer");
    if (missing != nullptr)
        return std::unexpected(MediaFoundationFault{false, fmt::format("{} 缺少导出 {}", file_name(dll), missing)});
    // Ownership moves only once every export is found. On the earlier returns the local handle
    // still owns the DLL and frees it.
    loaded->module_ = std::move(module);
    return loaded;
}

HRESULT MediaFoundation::startup() const {
    const HRESULT hr = startup_(media_foundation_version, MFSTARTUP_FULL);
    if (SUCCEEDED(hr)) {
        HMODULE pinned = nullptr;
        // A module handle is the DLL's base address, so it serves as an address inside the module.
        // Pinning happens only after a successful start, so a DLL that failed to start can still
        // be unloaded.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(module_.get()), &pinned);
    }
    return hr;
}

HRESULT MediaFoundation::shutdown() const { return shutdown_(); }

HRESULT MediaFoundation::enum_transforms(const GUID& category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                                         const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** found,
                                         UINT32* count) const {
    return enum_transforms_(category, flags, input, output, found, count);
}

HRESULT MediaFoundation::create_media_type(IMFMediaType** type) const { return create_media_type_(type); }

HRESULT MediaFoundation::create_sample(IMFSample** sample) const { return create_sample_(sample); }

HRESULT MediaFoundation::create_memory_buffer(DWORD length, IMFMediaBuffer** buffer) const {
    return create_memory_buffer_(length, buffer);
}

std::expected<std::shared_ptr<const MediaFoundation>, MediaFoundationFault> start_media_foundation(const wchar_t* dll) {
    auto loaded = MediaFoundation::load(dll);
    if (!loaded) return loaded;
    // On failure the only reference goes out of scope on return, which releases the unpinned DLL.
    if (const HRESULT hr = (*loaded)->startup(); FAILED(hr)) {
        return std::unexpected(
            MediaFoundationFault{false, fmt::format("MFStartup 失败 (0x{:08X})", static_cast<unsigned long>(hr))});
    }
    return loaded;
}

}  // namespace qv::kernel
