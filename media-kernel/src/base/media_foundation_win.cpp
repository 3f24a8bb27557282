#include "base/media_foundation_win.hpp"

#include <new>

namespace qv::kernel {
namespace {

constexpr ULONG media_foundation_version = 0x20070;

template <class Function>
Function export_of(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

std::shared_ptr<const MediaFoundation> MediaFoundation::load() {
    // From the system folder only: a DLL of that name elsewhere on the search
    // path is not Media Foundation.
    qv::win::unique_module module(LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!module) return nullptr;
    std::shared_ptr<MediaFoundation> loaded(new (std::nothrow) MediaFoundation);
    if (!loaded) return nullptr;
    const HMODULE m = module.get();
    loaded->startup_ = export_of<decltype(startup_)>(m, "MFStartup");
    loaded->shutdown_ = export_of<decltype(shutdown_)>(m, "MFShutdown");
    loaded->enum_transforms_ = export_of<decltype(enum_transforms_)>(m, "MFTEnumEx");
    loaded->create_media_type_ = export_of<decltype(create_media_type_)>(m, "MFCreateMediaType");
    loaded->create_sample_ = export_of<decltype(create_sample_)>(m, "MFCreateSample");
    loaded->create_memory_buffer_ = export_of<decltype(create_memory_buffer_)>(m, "MFCreateMemoryBuffer");
    if (loaded->startup_ == nullptr || loaded->shutdown_ == nullptr || loaded->enum_transforms_ == nullptr ||
        loaded->create_media_type_ == nullptr || loaded->create_sample_ == nullptr ||
        loaded->create_memory_buffer_ == nullptr)
        return nullptr;
    loaded->module_ = std::move(module);
    return loaded;
}

HRESULT MediaFoundation::startup() const { return startup_(media_foundation_version, MFSTARTUP_FULL); }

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

}  // namespace qv::kernel
