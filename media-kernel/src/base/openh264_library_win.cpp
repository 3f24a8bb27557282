// Loads OpenH264 only by full path, from the folder of the program that holds
// the kernel and then from the system folder, never through the search path,
// where a planted DLL could be picked up.
#include "base/openh264_library.hpp"

#include <windows.h>

#include <array>
#include <string>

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

HMODULE load_library() {
    const auto folder = kernel_folder();
    for (const wchar_t* name : library_names) {
        if (folder) {
            // The DLL's own folder comes first for its dependencies too.
            if (HMODULE module = LoadLibraryExW((*folder + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
                return module;
        }
        if (HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) return module;
    }
    return nullptr;
}

}  // namespace

std::optional<OpenH264Module> OpenH264Module::load() {
    HMODULE module = load_library();
    if (module == nullptr) return std::nullopt;
    return OpenH264Module(std::shared_ptr<void>(module, [](void* m) { FreeLibrary(static_cast<HMODULE>(m)); }));
}

void* OpenH264Module::symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library_.get()), name));
}

}  // namespace qv::kernel
