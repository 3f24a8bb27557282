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

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "qv/core/win/unique_handle.hpp"

namespace qv::kernel {

// Why the Media Foundation encoder and the decoder cannot open here when
// this Windows has no mfplat.dll at all.
inline constexpr std::string_view media_foundation_missing = "本机没有可用的 Media Foundation（mfplat.dll）";

// Why Media Foundation cannot be used.
struct MediaFoundationFault {
    // No mfplat.dll at all (an N edition, a server without the feature); else
    // it is there but failed: it did not load, lacks an entry point, or did
    // not start (Safe Mode refuses MFStartup, for one).
    bool not_installed = false;
    std::string text;  // what failed, with its code
};

// The loaded DLL and its entry points. The DLL stays loaded as long as any
// holder (the kernel, an encoder transform, the decoder) keeps this object,
// and for the rest of the process once it has been started.
class MediaFoundation {
public:
    // `dll` (mfplat.dll, from the system folder; a full path names the file)
    // with every entry point below, or why not.
    static std::expected<std::shared_ptr<const MediaFoundation>, MediaFoundationFault> load(
        const wchar_t* dll = L"mfplat.dll");

    // MFStartup, full start-up. Once it succeeded, the DLL is pinned for the
    // process: an encode thread a close had to leave running may hold the
    // last reference and end after the kernel, which then skipped
    // MFShutdown, and unloading a started Media Foundation under its own
    // work-queue threads would crash them.
    HRESULT startup() const;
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

// `dll` loaded and started, or why Media Foundation cannot be used.
std::expected<std::shared_ptr<const MediaFoundation>, MediaFoundationFault> start_media_foundation(
    const wchar_t* dll = L"mfplat.dll");

}  // namespace qv::kernel
