#pragma once
// One owner for every Win32 handle: a move-only wrapper whose traits name the
// invalid value and the closing call, on the pattern of an owning COM pointer.
#include <windows.h>

#include <utility>

namespace qv::win {

template <class Traits>
class UniqueHandle {
public:
    using handle_type = typename Traits::handle_type;

    UniqueHandle() = default;
    explicit UniqueHandle(handle_type handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueHandle() { reset(); }

    handle_type get() const { return handle_; }
    explicit operator bool() const { return handle_ != Traits::invalid(); }
    // For out-parameters: closes what was held first.
    handle_type* put() {
        reset();
        return &handle_;
    }
    void reset(handle_type handle = Traits::invalid()) {
        const handle_type old = std::exchange(handle_, handle);
        if (old != Traits::invalid()) Traits::close(old);
    }
    handle_type release() { return std::exchange(handle_, Traits::invalid()); }

private:
    handle_type handle_ = Traits::invalid();
};

// Kernel objects whose "none" is NULL: threads, events, mutexes, processes, tokens.
struct KernelHandleTraits {
    using handle_type = HANDLE;
    static HANDLE invalid() { return nullptr; }
    static void close(HANDLE handle) { CloseHandle(handle); }
};

// Files and other handles whose "none" is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using handle_type = HANDLE;
    static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE handle) { CloseHandle(handle); }
};

struct ModuleHandleTraits {
    using handle_type = HMODULE;
    static HMODULE invalid() { return nullptr; }
    static void close(HMODULE module) { FreeLibrary(module); }
};

struct WindowHandleTraits {
    using handle_type = HWND;
    static HWND invalid() { return nullptr; }
    static void close(HWND window) { DestroyWindow(window); }
};

struct GdiObjectTraits {
    using handle_type = HGDIOBJ;
    static HGDIOBJ invalid() { return nullptr; }
    static void close(HGDIOBJ object) { DeleteObject(object); }
};

struct IconHandleTraits {
    using handle_type = HICON;
    static HICON invalid() { return nullptr; }
    static void close(HICON icon) { DestroyIcon(icon); }
};

struct MenuHandleTraits {
    using handle_type = HMENU;
    static HMENU invalid() { return nullptr; }
    static void close(HMENU menu) { DestroyMenu(menu); }
};

struct RegistryKeyTraits {
    using handle_type = HKEY;
    static HKEY invalid() { return nullptr; }
    static void close(HKEY key) { RegCloseKey(key); }
};

using unique_handle = UniqueHandle<KernelHandleTraits>;
using unique_file = UniqueHandle<FileHandleTraits>;
using unique_module = UniqueHandle<ModuleHandleTraits>;
using unique_window = UniqueHandle<WindowHandleTraits>;
using unique_gdi_object = UniqueHandle<GdiObjectTraits>;
using unique_icon = UniqueHandle<IconHandleTraits>;
using unique_menu = UniqueHandle<MenuHandleTraits>;
using unique_registry_key = UniqueHandle<RegistryKeyTraits>;

}  // namespace qv::win
