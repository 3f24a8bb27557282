#pragma once
// The clipboard-file banner's state: which question is up, its phase (moving
// in, holding, moving out) and where the strip stands at a given instant.
// Shared by the picture window's thread (showing, clicks, painting) and the
// animation task (moving, time-out); the window calls live in banner_win.cpp.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "files/banner_queue.hpp"

namespace qv::viewer {

inline constexpr int banner_width = 640;
inline constexpr int banner_height = 80;
inline constexpr auto banner_tick = std::chrono::milliseconds(16);
inline constexpr auto banner_entry = std::chrono::milliseconds(180);
inline constexpr auto banner_hold = std::chrono::milliseconds(5000);
inline constexpr auto banner_exit = std::chrono::milliseconds(150);

using BannerClock = std::chrono::steady_clock;

// Device pixels of the owner's client area on screen.
struct BannerPlace {
    int rest_x = 0;
    int outside_x = 0;
    int y = 0;
};
BannerPlace banner_place(int client_left, int client_top, int client_width);

// Truncated toward zero and saturated to 32 bits; not-a-number gives 0.
int banner_x(double x);

// The button under a release at client (x, y), if any.
std::optional<BannerDecision> banner_hit(int x, int y);

enum class BannerStatus : std::uint8_t { Idle, Pending, Concluded };

// What one animation tick asks of the window.
struct BannerStep {
    std::optional<int> move_x;  // move to (x, y)
    bool invalidate = false;
    bool hide = false;
    bool show_next = false;  // post WM_APP+2 to the owner
};

struct BannerPaint {
    std::uint32_t count = 0;
    std::uint64_t total_bytes = 0;
    double fraction = 0;  // of the countdown bar
};

class BannerBoard {
public:
    bool idle() const;
    // A request goes up: Pending, moving in from `now`.
    void show(BannerRequest request, BannerClock::time_point now);
    BannerStep tick(const BannerPlace& place, BannerClock::time_point now);
    // A release on a button: the decision goes out unless the banner is
    // already leaving; either way it then leaves from its resting place.
    void click(BannerDecision decision, BannerClock::time_point now);
    BannerPaint paint(BannerClock::time_point now) const;
    // The owner or the banner window went: the question hears "declined:timeout".
    void drop();

private:
    void resolve(BannerDecision decision);  // with the lock held

    mutable std::mutex mutex_;
    BannerStatus status_ = BannerStatus::Idle;
    DecisionSender sender_;
    std::uint32_t count_ = 0;
    std::uint64_t total_ = 0;
    int phase_ = 0;
    BannerClock::time_point phase_started_{};
};

// The process-wide banner of the picture window.
BannerBoard& banner_board();

// Session end: every queued question and the one on screen are let go.
void end_banner_session();

}  // namespace qv::viewer
