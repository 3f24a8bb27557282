#pragma once
// Plain top-level windows for the kernel's Windows tests: a solid or split
// colour at a known place on screen, and a record of the keys it received.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "qv/core/win/unique_handle.hpp"

namespace qv::kernel::test {

struct Colour {
    std::uint8_t r, g, b;
    bool operator==(const Colour&) const = default;
};

inline constexpr Colour black{0, 0, 0};
inline constexpr Colour grey{128, 128, 128};
inline constexpr Colour red{255, 0, 0};
inline constexpr Colour green{0, 255, 0};
inline constexpr Colour blue{0, 0, 255};
inline constexpr Colour yellow{255, 255, 0};

class TestWindow {
public:
    // A borderless, topmost window whose client area is exactly the rectangle.
    TestWindow(int x, int y, int width, int height, Colour left, Colour right);
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    ~TestWindow();

    HWND hwnd() const { return window_.get(); }
    // Repaints with new colours and waits until the paint has been done.
    void set_colours(Colour left, Colour right);
    void bring_to_front();

    struct KeyMessage {
        UINT message;
        WPARAM virtual_key;
    };
    const std::vector<KeyMessage>& keys() const { return keys_; }

private:
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    qv::win::unique_window window_;
    Colour left_;
    Colour right_;
    std::vector<KeyMessage> keys_;
};

// Dispatches this thread's messages until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
void pump_for(std::chrono::milliseconds duration);

// One pixel of the screen (virtual-desktop coordinates) or of a window's client area.
Colour screen_pixel(int x, int y);
Colour client_pixel(HWND hwnd, int x, int y);

}  // namespace qv::kernel::test
