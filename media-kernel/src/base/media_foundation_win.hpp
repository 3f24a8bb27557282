#pragma once
// Media Foundation's entry points that the kernel calls, found at run time in
// mfplat.dll. Windows 10 N editions without the Media Feature Pack and
// Windows Server without its Media Foundation feature have no such DLL: a
// program importing it would be stopped by the loader before it ran, and the
// kernel without it still captures, injects input and encodes with OpenH264.
#include <windows.h>
// Windows headers first: the Media Foundation ones need its types.
#include <mfapi.h>
#include <mfidl.h>

#include <memory>
#include <string_view>

#include "qv/core/win/unique_handle.hpp"

namespace qv::kernel {

// Why the Media Foundation encoder and the decoder cannot open here.
inline constexpr std::string_view media_foundation_missing = "本机没有可用的 Media Foundation（mfplat.dll）";

// The loaded DLL and its entry points. The DLL stays loaded as long as any
// holder (the kernel, an encoder transform, the decoder) keeps this object.
class MediaFoundation {
public:
    // mfplat.dll from the system folder with every entry point below, or
    // nothing when the DLL or one of them is missing.
    static std::shared_ptr<const MediaFoundation> load();

    HRESULT startup() const;  // MFStartup, full start-up
    HRESULT shutdown() const;
    HRESULT enum_transforms(const GUID& category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                            const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** found, UINT32* count) const;
    HRESULT create_media_type(IMFMediaType** type) const;
    HRESULT create_sample(IMFSample** sample) const;
    HRESULT create_memory_buffer(DWORD length, IMFMediaBuffer** buffer) const;

private:
    MediaFoundation() = default;

    qv::win::unique_module module_;
    decltype(&::MFStartup) startup_ = nullptr;
    decltype(&::MFShutdown) shutdown_ = nullptr;
    decltype(&::MFTEnumEx) enum_transforms_ = nullptr;
    decltype(&::MFCreateMediaType) create_media_type_ = nullptr;
    decltype(&::MFCreateSample) create_sample_ = nullptr;
    decltype(&::MFCreateMemoryBuffer) create_memory_buffer_ = nullptr;
};

}  // namespace qv::kernel
