/*
 * Asks a window to repaint, waits, copies its window DC into a 32-bit bitmap and writes the pixels
 * out as a PNG. The repaint needs the window's own thread to handle messages during the wait, so a
 * call from that thread would copy what was painted before.
 */
#include "prompt_picture_win.hpp"

#include <cstdint>

#include "window_picture.hpp"

namespace qv::winui::testing {

bool save_window_picture(HWND window, const std::filesystem::path& file) {
    RECT rect{};
    if (!GetWindowRect(window, &rect)) return false;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return false;
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
    Sleep(300);

    // The window's own surface, which windows of other tests on the shared
    // screen cannot cover.
    const HDC source = GetWindowDC(window);
    const HDC memory = CreateCompatibleDC(source);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool captured = false;
    if (bitmap != nullptr) {
        const HGDIOBJ previous = SelectObject(memory, bitmap);
        captured = BitBlt(memory, 0, 0, width, height, source, 0, 0, SRCCOPY) != 0;
        // GDI may batch drawing calls, so the copy has to be finished before the bits are read
        // directly.
        GdiFlush();
        SelectObject(memory, previous);
    }
    Picture picture;
    if (captured) {
        picture.width = width;
        picture.height = height;
        const auto* pixels = static_cast<const std::uint32_t*>(bits);
        // Rows of 32-bit pixels carry no padding, so the picture is one run of width * height
        // values. It is copied here because the bits go away with the bitmap.
        picture.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        // Clears the unused top byte: 0xFF102030 becomes 0x00102030.
        for (auto& pixel : picture.pixels) pixel &= 0x00FFFFFF;
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(window, source);
    if (!captured) return false;

    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    return write_png(picture, file);
}

}  // namespace qv::winui::testing
