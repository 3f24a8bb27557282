#pragma once
// The toast service's portable half: the request record, the pending queue
// with its precedence, notice de-duplication, and the geometry, animation and
// hit test of the toast window. The Win32 side (toast.hpp) only draws and
// moves what these compute.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::winui {

// The answer of a request toast. Called at most once; when it is released
// without having been called (the toast was dropped, displaced or never
// shown) it is called with false, so a caller waiting on it always hears.
class ToastCompletion {
public:
    ToastCompletion() = default;
    ToastCompletion(std::function<void(bool)> fn) : fn_(std::move(fn)) {}  // NOLINT: implicit by design
    ToastCompletion(ToastCompletion&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
    ToastCompletion& operator=(ToastCompletion&& other) noexcept;
    ToastCompletion(const ToastCompletion&) = delete;
    ToastCompletion& operator=(const ToastCompletion&) = delete;
    ~ToastCompletion() { call(false); }

    explicit operator bool() const { return static_cast<bool>(fn_); }
    // Runs the completion once; later calls do nothing.
    void call(bool confirmed);

private:
    std::function<void(bool)> fn_;
};

struct ToastRequest {
    std::string title;
    std::string body;
    std::string accept_label;   // empty for a plain notice
    std::string cancel_label;   // empty for a plain notice
    ToastCompletion on_result;  // present: a request with two buttons
    std::uint32_t timeout_secs = 0;

    bool is_request() const { return static_cast<bool>(on_result); }
};

enum class ToastButton : std::uint8_t { Ok = 0, Cancel = 1, Collapse = 2 };

// "None", or "Some(Ok)", "Some(Cancel)", "Some(Collapse)" as trace lines write it.
std::string toast_button_trace_text(std::optional<ToastButton> button);

// Pending toasts, oldest first, never more than four after an insertion.
class ToastQueue {
public:
    static constexpr std::size_t capacity = 4;

    // Appends; returns the oldest pending toast when it had to make room. The
    // caller releases it outside the lock (its completion then answers false).
    std::optional<ToastRequest> push(ToastRequest request);

    // The next toast to show while a request is (or is not) on screen: a
    // plain notice is never shown over a request, so such notices are
    // discarded on the way. Nothing when the queue runs empty.
    std::optional<ToastRequest> take_next(bool request_on_screen);

    bool empty() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<ToastRequest> pending_;
};

// Suppresses a notice equal to the last one shown less than 3 s ago.
class NoticeDeduper {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds window{3000};

    // True when the notice is to be shown (and becomes the last one).
    bool admit(std::string_view title, std::string_view body, Clock::time_point now);

private:
    struct Last {
        std::string title;
        std::string body;
        Clock::time_point time;
    };
    std::mutex mutex_;
    std::optional<Last> last_;
};

// Line feeds of a notice body shown as " · ".
std::string notice_body(std::string_view body);

// The countdown line, fixed when the toast is presented.
std::string toast_countdown_text(bool request, std::uint32_t timeout_secs);

// --- Geometry -------------------------------------------------------------

// Percent scale from the system DPI: ×100/96, clamped to 100..300; 0 gives 100.
int toast_scale(unsigned dpi);
// n at that scale, rounded down.
constexpr int toast_px(int n, int scale) { return n * scale / 100; }

struct ToastRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    // Left and top edges inside, right and bottom edges outside.
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const ToastRect&) const = default;
};

// Every rectangle of one toast at one scale. Unused rectangles of a layout
// stay empty.
struct ToastLayout {
    int scale = 100;
    bool request = false;
    bool compact = false;
    int width = 0;
    int height = 0;
    ToastRect accent;
    ToastRect title;
    ToastRect body_measure;
    ToastRect collapse;
    ToastRect accept;
    ToastRect cancel;
    ToastRect countdown;
    ToastRect compact_text;

    // The body band for a measured text height: short bodies sit centred in
    // the band from S(36) to S(96).
    ToastRect body(int measured_height) const;
};

ToastLayout toast_layout(int scale, bool request, bool compact);

// The work area's edges; only right and top count.
struct WorkArea {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct ToastPlacement {
    int target_x = 0;
    int offscreen_x = 0;
    int y = 0;
    bool operator==(const ToastPlacement&) const = default;
};

// Top right of the work area (an empty one counts as right 1920, top 0).
ToastPlacement toast_placement(int scale, int width, bool compact, WorkArea work_area);

// The button under a client point of the toast on screen.
std::optional<ToastButton> toast_hit_test(const ToastLayout& layout, int x, int y);

// --- Animation ------------------------------------------------------------

inline constexpr std::uint32_t toast_tick_ms = 15;
inline constexpr std::uint32_t toast_slide_in_ms = 260;
inline constexpr std::uint32_t toast_slide_out_ms = 180;

enum class ToastPhase : std::uint8_t { SlidingIn = 0, Holding = 1, SlidingOut = 2 };

// Where the toast is and how far along its life.
struct ToastMotion {
    int x = 0;
    ToastPlacement place;
    std::uint32_t hold_elapsed = 0;
    std::uint32_t slide_elapsed = 0;
    ToastPhase phase = ToastPhase::SlidingIn;

    // Starts at the off-screen place, sliding in.
    static ToastMotion presented(ToastPlacement place);
    // Starts the slide out from wherever the toast is.
    void begin_slide_out();
};

// Hold time of a toast: its time-out in ms (saturated to 32 bits), 5000 when
// none is current, at least 1.
std::uint32_t toast_hold_ms(std::optional<std::uint32_t> timeout_secs);

enum class ToastStepEnd { None, HoldEnded, SlideOutEnded };

// One 15 ms tick. `now` is the placement as computed at this tick: a toast
// that holds jumps to a moved target at once, a sliding one heads for it.
ToastStepEnd toast_step(ToastMotion& motion, ToastPlacement now, std::uint32_t hold_ms);

// Quadratic ease-out in thousandths for progress p (thousandths).
int toast_ease_out(std::uint64_t p);

// Width of the progress bar along the bottom edge; 0 draws none. Computed in
// 64 bits: a long time-out times the width does not fit 32.
int toast_progress_width(const ToastMotion& motion, std::uint32_t hold_ms, int width);

// Thickness of the progress bar: 1, 2 or 3 pixels.
constexpr int toast_progress_thickness(int scale) { return scale / 100; }

// What the "提示气泡" menu item says after switching the compact mode: the new
// mode and, when the setting could not be stored (`save_error` not empty),
// that the switch holds for this run only, and why.
std::string compact_toggle_notice(bool was_compact, std::string_view save_error);

}  // namespace qv::winui
