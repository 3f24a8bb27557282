#pragma once
// Pictures of windows for people to look at: a capture through
// WM_PRINTCLIENT and a small PNG writer.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qv::winui::testing {

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, rows top to bottom

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// What the window paints into a DC of the given size.
Picture capture_window(HWND window, int width, int height);

// An 8-bit RGB PNG with stored (uncompressed) deflate blocks.
bool write_png(const Picture& picture, const std::filesystem::path& file);

}  // namespace qv::winui::testing
