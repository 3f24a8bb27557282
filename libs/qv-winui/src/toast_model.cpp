#include "qv/winui/toast_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace qv::winui {

ToastCompletion& ToastCompletion::operator=(ToastCompletion&& other) noexcept {
    if (this != &other) {
        call(false);
        fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
}

void ToastCompletion::call(bool confirmed) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(confirmed);
}

std::string toast_button_trace_text(std::optional<ToastButton> button) {
    if (!button) return "None";
    switch (*button) {
    case ToastButton::Ok: return "Some(Ok)";
    case ToastButton::Cancel: return "Some(Cancel)";
    case ToastButton::Collapse: return "Some(Collapse)";
    }
    return "None";
}

std::optional<ToastRequest> ToastQueue::push(ToastRequest request) {
    std::optional<ToastRequest> dropped;
    std::lock_guard lock(mutex_);
    if (pending_.size() >= capacity) {
        dropped = std::move(pending_.front());
        pending_.pop_front();
    }
    pending_.push_back(std::move(request));
    return dropped;
}

std::optional<ToastRequest> ToastQueue::take_next(bool request_on_screen) {
    for (;;) {
        std::optional<ToastRequest> next;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) return std::nullopt;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        if (next->is_request() || !request_on_screen) return next;
        // A notice over a request is dropped, released outside the lock.
    }
}

bool ToastQueue::empty() const {
    std::lock_guard lock(mutex_);
    return pending_.empty();
}

std::size_t ToastQueue::size() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool NoticeDeduper::admit(std::string_view title, std::string_view body, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (last_ && last_->title == title && last_->body == body &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - last_->time) < window) {
        return false;
    }
    last_ = Last{std::string(title), std::string(body), now};
    return true;
}

std::string notice_body(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (const char c : body) {
        if (c == '\n') {
            out += " \xC2\xB7 ";
        } else {
            out += c;
        }
    }
    return out;
}

std::string toast_countdown_text(bool request, std::uint32_t timeout_secs) {
    const std::string secs = std::to_string(timeout_secs);
    return request ? "Alt+V 确认 · " + secs + " 秒后取消" : secs + " 秒后自动关闭";
}

int toast_scale(unsigned dpi) {
    if (dpi == 0) return 100;
    const unsigned scale = std::min(dpi, 100000u) * 100 / 96;
    return static_cast<int>(std::clamp(scale, 100u, 300u));
}

ToastRect ToastLayout::body(int measured_height) const {
    const auto S = [this](int n) { return toast_px(n, scale); };
    const int m = std::clamp(measured_height, 0, S(60));
    const int top = S(36) + (S(60) - m) / 2;
    return {body_measure.left, top, body_measure.right, top + S(60)};
}

ToastLayout toast_layout(int scale, bool request, bool compact) {
    const auto S = [scale](int n) { return toast_px(n, scale); };
    ToastLayout l;
    l.scale = scale;
    l.request = request;
    l.compact = compact;
    if (compact) {
        l.width = S(208);
        l.height = S(38);
        l.accent = {0, 0, S(3), l.height};
        l.compact_text = {S(3) + S(12), S(2), l.width - S(10), l.height - S(5)};
        return l;
    }
    l.width = request ? S(384) : S(360);
    l.height = request ? S(140) : S(124);
    const int W = l.width;
    const int H = l.height;
    const int text_left = S(4) + S(18);
    l.accent = {0, 0, S(4), H};
    l.title = {text_left, S(12), W - S(14) - S(46) - S(8), S(22) + S(12)};
    l.body_measure = {text_left, 0, W - S(16), 0};
    l.collapse = {W - S(14) - S(46), S(10), W - S(14), S(10) + S(20)};
    if (request) {
        l.accept = {W - S(16) - S(88), H - S(6) - S(28), W - S(16), H - S(6)};
        l.cancel = {l.accept.left - S(8) - S(68), l.accept.top, l.accept.left - S(8), H - S(6)};
        l.countdown = {text_left, l.accept.top + S(7), l.cancel.left - S(10), l.accept.top + S(7) + S(16)};
    } else {
        const int top = S(60) + S(4) + S(36);
        l.countdown = {text_left, top, W - S(16), top + S(18)};
    }
    return l;
}

ToastPlacement toast_placement(int scale, int width, bool compact, WorkArea area) {
    const auto S = [scale](int n) { return toast_px(n, scale); };
    if (area.right <= area.left || area.bottom <= area.top) {
        area.right = 1920;
        area.top = 0;
    }
    ToastPlacement p;
    p.target_x = area.right - (width + S(16));
    p.offscreen_x = area.right + 8;
    p.y = area.top + S(52) + (compact ? S(36) : 0);
    return p;
}

std::optional<ToastButton> toast_hit_test(const ToastLayout& layout, int x, int y) {
    if (layout.compact) {
        if (layout.request && x >= 0 && x < layout.width && y >= 0 && y < layout.height) return ToastButton::Ok;
        return std::nullopt;
    }
    if (layout.collapse.contains(x, y)) return ToastButton::Collapse;
    if (!layout.request) return std::nullopt;
    if (layout.accept.contains(x, y)) return ToastButton::Ok;
    if (layout.cancel.contains(x, y)) return ToastButton::Cancel;
    return std::nullopt;
}

ToastMotion ToastMotion::presented(ToastPlacement place) {
    ToastMotion m;
    m.place = place;
    m.x = place.offscreen_x;
    return m;
}

void ToastMotion::begin_slide_out() {
    phase = ToastPhase::SlidingOut;
    slide_elapsed = 0;
}

std::uint32_t toast_hold_ms(std::optional<std::uint32_t> timeout_secs) {
    if (!timeout_secs) return 5000;
    const std::uint64_t ms = std::uint64_t{*timeout_secs} * 1000;
    const auto held =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    return std::max<std::uint32_t>(held, 1);
}

int toast_ease_out(std::uint64_t p) {
    const std::int64_t q = 1000 - static_cast<std::int64_t>(std::min<std::uint64_t>(p, 1000));
    return static_cast<int>(1000 - q * q / 1000);
}

namespace {

std::uint32_t add_tick(std::uint32_t elapsed) {
    return elapsed > std::numeric_limits<std::uint32_t>::max() - toast_tick_ms
               ? std::numeric_limits<std::uint32_t>::max()
               : elapsed + toast_tick_ms;
}

int eased(int from, int to, std::uint32_t elapsed, std::uint32_t duration) {
    const int e = toast_ease_out(std::uint64_t{elapsed} * 1000 / duration);
    return from + static_cast<int>((std::int64_t{to} - from) * e / 1000);
}

}  // namespace

ToastStepEnd toast_step(ToastMotion& m, ToastPlacement now, std::uint32_t hold_ms) {
    if (now.target_x != m.place.target_x || now.y != m.place.y) {
        m.place = now;
        if (m.phase == ToastPhase::Holding) m.x = now.target_x;
    }
    switch (m.phase) {
    case ToastPhase::SlidingIn:
        m.slide_elapsed = add_tick(m.slide_elapsed);
        m.x = eased(m.place.offscreen_x, m.place.target_x, m.slide_elapsed, toast_slide_in_ms);
        if (m.slide_elapsed >= toast_slide_in_ms) {
            m.x = m.place.target_x;
            m.phase = ToastPhase::Holding;
        }
        return ToastStepEnd::None;
    case ToastPhase::Holding:
        m.hold_elapsed = add_tick(m.hold_elapsed);
        return m.hold_elapsed >= hold_ms ? ToastStepEnd::HoldEnded : ToastStepEnd::None;
    case ToastPhase::SlidingOut:
        m.slide_elapsed = add_tick(m.slide_elapsed);
        m.x = eased(m.place.target_x, m.place.offscreen_x, m.slide_elapsed, toast_slide_out_ms);
        return m.slide_elapsed >= toast_slide_out_ms ? ToastStepEnd::SlideOutEnded : ToastStepEnd::None;
    }
    return ToastStepEnd::None;
}

int toast_progress_width(const ToastMotion& m, std::uint32_t hold_ms, int width) {
    const std::uint64_t d = std::max<std::uint32_t>(hold_ms, 1);
    std::uint64_t r = 0;
    switch (m.phase) {
    case ToastPhase::SlidingIn: r = d; break;
    case ToastPhase::Holding: r = m.hold_elapsed >= d ? 0 : d - m.hold_elapsed; break;
    case ToastPhase::SlidingOut: r = 0; break;
    }
    if (width <= 0) return 0;
    const std::uint64_t bar = r * static_cast<std::uint64_t>(width) / d;
    return static_cast<int>(std::min<std::uint64_t>(bar, static_cast<std::uint64_t>(width)));
}

std::string compact_toggle_notice(bool was_compact, std::string_view save_error) {
    std::string notice = was_compact ? "已恢复完整提示（带标题和文件信息）" : "已缩小：以后复制文件只弹一条 20% 透明度的小提示";
    if (!save_error.empty()) {
        notice += fmt::format("。只在这次运行里有效：设置没能保存（{}），下次启动还是原来的样子", save_error);
    }
    return notice;
}

}  // namespace qv::winui
