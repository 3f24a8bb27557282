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

// The same, typed: brushes, fonts and bitmaps pass to GDI without casts.
template <class Handle>
struct TypedGdiObjectTraits {
    using handle_type = Handle;
    static Handle invalid() { return nullptr; }
    static void close(Handle object) { DeleteObject(object); }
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

// Memory the system allocated for the caller with LocalAlloc (FormatMessage,
// CryptProtectData, CommandLineToArgvW, ...).
struct LocalMemoryTraits {
    using handle_type = HLOCAL;
    static HLOCAL invalid() { return nullptr; }
    static void close(HLOCAL memory) { LocalFree(memory); }
};

// Movable global memory (clipboard blocks) until the clipboard takes it.
struct GlobalMemoryTraits {
    using handle_type = HGLOBAL;
    static HGLOBAL invalid() { return nullptr; }
    static void close(HGLOBAL memory) { GlobalFree(memory); }
};

// Memory device contexts from CreateCompatibleDC.
struct MemoryDcTraits {
    using handle_type = HDC;
    static HDC invalid() { return nullptr; }
    static void close(HDC dc) { DeleteDC(dc); }
};

struct HookTraits {
    using handle_type = HHOOK;
    static HHOOK invalid() { return nullptr; }
    static void close(HHOOK hook) { UnhookWindowsHookEx(hook); }
};

using unique_handle = UniqueHandle<KernelHandleTraits>;
using unique_file = UniqueHandle<FileHandleTraits>;
using unique_module = UniqueHandle<ModuleHandleTraits>;
using unique_window = UniqueHandle<WindowHandleTraits>;
using unique_gdi_object = UniqueHandle<GdiObjectTraits>;
using unique_brush = UniqueHandle<TypedGdiObjectTraits<HBRUSH>>;
using unique_font = UniqueHandle<TypedGdiObjectTraits<HFONT>>;
using unique_bitmap = UniqueHandle<TypedGdiObjectTraits<HBITMAP>>;
using unique_icon = UniqueHandle<IconHandleTraits>;
using unique_menu = UniqueHandle<MenuHandleTraits>;
using unique_registry_key = UniqueHandle<RegistryKeyTraits>;

using unique_local = UniqueHandle<LocalMemoryTraits>;
using unique_global = UniqueHandle<GlobalMemoryTraits>;
using unique_memory_dc = UniqueHandle<MemoryDcTraits>;
using unique_hook = UniqueHandle<HookTraits>;

// A window's (or, with no window, the screen's) device context from GetDC,
// given back with ReleaseDC for the same window.
class WindowDc {
public:
    WindowDc() = default;
    explicit WindowDc(HWND window) : window_(window), dc_(GetDC(window)) {}
    // The whole window's context, frame included (GetWindowDC).
    static WindowDc whole_window(HWND window) { return WindowDc(window, GetWindowDC(window)); }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    WindowDc(WindowDc&& other) noexcept
        : window_(std::exchange(other.window_, nullptr)), dc_(std::exchange(other.dc_, nullptr)) {}
    WindowDc& operator=(WindowDc&& other) noexcept {
        if (this != &other) {
            reset();
            window_ = std::exchange(other.window_, nullptr);
            dc_ = std::exchange(other.dc_, nullptr);
        }
        return *this;
    }
    ~WindowDc() { reset(); }

    HDC get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }
    void reset() {
        if (dc_ != nullptr) ReleaseDC(window_, dc_);
        dc_ = nullptr;
        window_ = nullptr;
    }

private:
    WindowDc(HWND window, HDC dc) : window_(window), dc_(dc) {}

    HWND window_ = nullptr;
    HDC dc_ = nullptr;
};

}  // namespace qv::win
