/*
 * Takes one banner through three timed phases: 0 slides in, 1 holds and 2 slides out. Showing a
 * request starts phase 0, and each tick advances the phase and returns what the caller must do to
 * the window. A click or the time-out answers the question and starts the exit. The status tells
 * whether the question is still open, the phase where the strip is. One mutex guards both, and
 * resolve() relies on its caller holding it.
 */
#include "files/banner_board.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "files/banner_trace.hpp"

namespace qv::viewer {
namespace {

std::int64_t elapsed_ms(BannerClock::time_point since, BannerClock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

}  // namespace

// A client 1000 wide at left 100 gives a resting x of 100 + 180 = 280 and an outside x of 1108. A
// client narrower than the banner keeps it at the client's left edge.
BannerPlace banner_place(int client_left, int client_top, int client_width) {
    const int centred = (client_width - banner_width) / 2;
    return BannerPlace{client_left + std::max(0, centred), client_left + client_width + 8, client_top + 12};
}

// Converting a double that int cannot hold is undefined, so those values are handled before the
// cast.
int banner_x(double x) {
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (x <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(x);
}

// Upper bounds are exclusive: x = 529 accepts, while 530 to 537 is the gap between the buttons.
std::optional<BannerDecision> banner_hit(int x, int y) {
    if (y < 24 || y >= 52) return std::nullopt;
    if (x >= 442 && x < 530) return BannerDecision::Accept;
    if (x >= 538 && x < 626) return BannerDecision::Ignore;
    return std::nullopt;
}

bool BannerBoard::idle() const {
    std::lock_guard lock(mutex_);
    return status_ == BannerStatus::Idle;
}

void BannerBoard::show(BannerRequest request, BannerClock::time_point now) {
    std::lock_guard lock(mutex_);
    status_ = BannerStatus::Pending;
    sender_ = std::move(request.sender);
    count_ = request.count;
    total_ = request.total_bytes;
    phase_ = 0;
    phase_started_ = now;
}

void BannerBoard::resolve(BannerDecision decision) {
    banner_trace(fmt::format("[banner] t={} 结论：{}", banner_clock_ms(), decision_name(decision)));
    // Only a pending question is answered, so its sender sends at most once.
    if (status_ != BannerStatus::Pending) return;
    status_ = BannerStatus::Concluded;
    sender_.send(decision);
}

BannerStep BannerBoard::tick(const BannerPlace& place, BannerClock::time_point now) {
    BannerStep step;
    std::lock_guard lock(mutex_);
    if (status_ == BannerStatus::Idle) return step;
    const std::int64_t elapsed = elapsed_ms(phase_started_, now);
    const double rest = place.rest_x;
    const double outside = place.outside_x;
    if (phase_ == 0) {
        // A tick moves on by one phase at most, and the next phase counts from this tick, so a
        // late tick does not shorten the hold.
        if (elapsed >= banner_entry.count()) {
            phase_ = 1;
            phase_started_ = now;
            banner_trace(fmt::format("[banner] t={} 滑入完成", banner_clock_ms()));
            step.move_x = place.rest_x;
            step.invalidate = true;
        } else {
            const double p = static_cast<double>(elapsed) / static_cast<double>(banner_entry.count());
            // Slows towards rest: at 90 of 180 ms, p is 0.5 and 1 - 0.25 = 0.75 of the way is
            // covered.
            step.move_x = banner_x(outside + (rest - outside) * (1 - (1 - p) * (1 - p)));
        }
    } else if (phase_ == 1) {
        if (elapsed >= banner_hold.count()) {
            banner_trace(fmt::format("[banner] t={} 停留结束，自动超时", banner_clock_ms()));
            resolve(BannerDecision::Timeout);
            phase_ = 2;
            phase_started_ = now;
        }
        // Repaints on every tick of the hold, because the countdown bar depends on the time of
        // painting.
        step.invalidate = true;
    } else if (elapsed >= banner_exit.count()) {
        banner_trace(fmt::format("[banner] t={} 离场结束（el={}ms）", banner_clock_ms(), elapsed));
        step.hide = true;
        step.show_next = true;
        sender_ = DecisionSender();  // unanswered: the question hears "declined:timeout"
        status_ = BannerStatus::Idle;
    } else {
        const double p = static_cast<double>(elapsed) / static_cast<double>(banner_exit.count());
        // Speeds up on the way out: at 75 of 150 ms, a quarter of the way is covered.
        step.move_x = banner_x(rest + (outside - rest) * p * p);
    }
    return step;
}

void BannerBoard::click(BannerDecision decision, BannerClock::time_point now) {
    std::lock_guard lock(mutex_);
    if (status_ == BannerStatus::Idle) return;
    if (phase_ == 2) {
        banner_trace("[banner] 点击落在离场中的横幅，忽略");
        return;
    }
    resolve(decision);
    phase_ = 2;
    phase_started_ = now;
}

BannerPaint BannerBoard::paint(BannerClock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (status_ == BannerStatus::Idle) return {};
    double fraction = 0;
    // The bar stays full during the slide in and drains over the hold, to 0.75 after 1250 ms;
    // during the exit it is empty.
    if (phase_ == 0) {
        fraction = 1;
    } else if (phase_ == 1) {
        const double elapsed = static_cast<double>(elapsed_ms(phase_started_, now));
        fraction = 1 - std::min(elapsed / static_cast<double>(banner_hold.count()), 1.0);
    }
    return BannerPaint{count_, total_, fraction};
}

void BannerBoard::drop() {
    // Declared before the lock so that it is destroyed after the unlock: letting go of an
    // unanswered sender then happens outside the mutex.
    DecisionSender dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(sender_);
    status_ = BannerStatus::Idle;
}

BannerBoard& banner_board() {
    static BannerBoard board;
    return board;
}

void end_banner_session() {
    // The queue is emptied first, since an idle board could otherwise take up the next waiting
    // question.
    banner_queue().clear();
    banner_board().drop();
}

}  // namespace qv::viewer
