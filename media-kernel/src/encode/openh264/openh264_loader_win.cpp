// Loads OpenH264 for the encoder facade: only by full path, from the folder of
// the program that holds the kernel and then from the system folder, never
// through the search path, where a planted DLL could be picked up.
#include "encode/openh264/openh264_loader_win.hpp"

#include <windows.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/error_text.hpp"
#include "encode/openh264/openh264_encoder.hpp"
#include "qv/core/win/unique_handle.hpp"

namespace qv::kernel {
namespace {

constexpr std::array<const wchar_t*, 3> library_names = {L"openh264-2.4.1-win64.dll", L"openh264-win64.dll",
                                                         L"openh264.dll"};

// The folder of the module holding this code (the program, as the kernel is
// linked statically), with its trailing backslash.
std::optional<std::wstring> kernel_folder() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&kernel_folder), &module))
        return std::nullopt;
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return std::nullopt;
    path.resize(length);
    const auto slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return std::nullopt;
    return path.substr(0, slash + 1);
}

qv::win::unique_module load_library() {
    const auto folder = kernel_folder();
    for (const wchar_t* name : library_names) {
        if (folder) {
            // The DLL's own folder comes first for its dependencies too.
            qv::win::unique_module module(
                LoadLibraryExW((*folder + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
            if (module) return module;
        }
        qv::win::unique_module module(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
        if (module) return module;
    }
    return {};
}

template <class Function>
Function export_of(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

OpenedEncoder open_openh264_encoder(const EncoderConfig* config, PacketCallback callback, void* user, char* err,
                                    std::size_t errlen) {
    if (config == nullptr || callback == nullptr) {
        copy_error_text(err, errlen, "参数为空");
        return {QV_KERNEL_BAD_ARGUMENT, nullptr};
    }
    if (config->width % 2 != 0 || config->height % 2 != 0) {
        copy_error_text(err, errlen, "OpenH264 要求偶数宽高");
        return {QV_KERNEL_BAD_ARGUMENT, nullptr};
    }
    qv::win::unique_module module = load_library();
    if (!module) {
        copy_error_text(err, errlen, "找不到 OpenH264 DLL（openh264-2.4.1-win64.dll）");
        return {QV_KERNEL_WRONG_STATE, nullptr};
    }
    OpenH264Library library;
    library.create = export_of<OpenH264Library::CreateFn>(module.get(), "WelsCreateSVCEncoder");
    library.destroy = export_of<OpenH264Library::DestroyFn>(module.get(), "WelsDestroySVCEncoder");
    library.version = export_of<OpenH264Library::VersionFn>(module.get(), "WelsGetCodecVersionEx");
    library.module = std::make_shared<qv::win::unique_module>(std::move(module));
    return OpenH264Encoder::open(std::move(library), config, callback, user, err, errlen);
}

}  // namespace qv::kernel
