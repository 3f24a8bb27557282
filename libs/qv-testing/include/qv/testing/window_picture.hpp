#pragma once
// Windows only. Pictures of windows for people to look at after a test run,
// and for tests to check a few pixels of: a capture and a small PNG writer.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qv::testing {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows top to bottom

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// What the window paints into a DC of the given size (WM_PRINTCLIENT).
Picture capture_window(HWND window, int width, int height);

// The window as it is on its surface, frame and child windows included
// (which windows of other tests on a shared screen cannot cover). Works for
// a window of another process too.
Picture capture_window_surface(HWND window);

// An 8-bit RGB PNG with stored (uncompressed) deflate blocks.
bool write_png(const Picture& picture, const std::filesystem::path& file);

// capture_window_surface, then write_png (creating the folder); false when
// either failed.
bool save_window_picture(HWND window, const std::filesystem::path& file);

}  // namespace qv::testing
