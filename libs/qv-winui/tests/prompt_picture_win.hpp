#pragma once
// Pictures of windows for a person to look at after a test run.
#include <windows.h>

#include <filesystem>

namespace qv::winui::testing {

// Copies the window (frame included) with GDI into a PNG file; false when
// the capture or the write failed.
bool save_window_picture(HWND window, const std::filesystem::path& file);

}  // namespace qv::winui::testing
