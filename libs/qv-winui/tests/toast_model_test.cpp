#include <gtest/gtest.h>

#include <vector>

#include "qv/winui/toast_model.hpp"

namespace {

using namespace qv::winui;
using namespace std::chrono_literals;

// Answers of completions, by toast name.
struct Answers {
    std::vector<std::pair<std::string, bool>> calls;
    ToastRequest request(std::string name) {
        ToastRequest r{name, "", "发送", "取消", {}, 5};
        r.on_result = ToastCompletion([this, name](bool confirmed) { calls.emplace_back(name, confirmed); });
        return r;
    }
};

ToastRequest notice(std::string title) { return ToastRequest{std::move(title), "正文", {}, {}, {}, 5}; }

TEST(ToastCompletion, CalledOnceAndAReleaseWithoutAnAnswerSaysFalse) {
    std::vector<bool> calls;
    {
        ToastCompletion answered([&](bool v) { calls.push_back(v); });
        answered.call(true);
        answered.call(false);
        ToastCompletion released([&](bool v) { calls.push_back(v); });
        ToastCompletion moved = std::move(released);  // only the new owner answers
        ToastCompletion replaced([&](bool v) { calls.push_back(v); });
        replaced = ToastCompletion();  // the replaced one answers false now
        EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    }
    EXPECT_EQ(calls, (std::vector<bool>{true, false, false}));
}

TEST(ToastQueue, FiveRequestsDropTheOldestWithAFalseAnswer) {
    Answers answers;
    ToastQueue queue;
    for (const char* name : {"A", "B", "C", "D"}) EXPECT_FALSE(queue.push(answers.request(name)));
    std::optional<ToastRequest> dropped = queue.push(answers.request("E"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->title, "A");
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_TRUE(answers.calls.empty());
    dropped.reset();
    EXPECT_EQ(answers.calls, (std::vector<std::pair<std::string, bool>>{{"A", false}}));

    std::vector<std::string> order;
    while (auto next = queue.take_next(true)) order.push_back(next->title);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "D", "E"}));
}

TEST(ToastQueue, NoticesNeverGoOverARequest) {
    Answers answers;
    ToastQueue queue;
    queue.push(notice("N1"));
    queue.push(answers.request("R"));
    queue.push(notice("N2"));
    auto next = queue.take_next(true);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->title, "R");
    EXPECT_FALSE(queue.take_next(true));  // N2 is discarded on the way
    EXPECT_TRUE(queue.empty());

    queue.push(notice("N3"));
    next = queue.take_next(false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->title, "N3");
    EXPECT_FALSE(next->is_request());
}

TEST(NoticeDeduper, SameNoticeWithinThreeSecondsIsShownOnce) {
    NoticeDeduper dedup;
    const auto t0 = NoticeDeduper::Clock::time_point{} + 100s;
    EXPECT_TRUE(dedup.admit("标题", "正文", t0));
    EXPECT_FALSE(dedup.admit("标题", "正文", t0 + 2s));
    EXPECT_FALSE(dedup.admit("标题", "正文", t0 + 2999ms));
    EXPECT_TRUE(dedup.admit("标题", "正文", t0 + 3000ms));  // the suppressed calls did not refresh the time
    EXPECT_TRUE(dedup.admit("标题", "另一个正文", t0 + 3001ms));
    EXPECT_TRUE(dedup.admit("别的标题", "另一个正文", t0 + 3002ms));
    EXPECT_FALSE(dedup.admit("别的标题", "另一个正文", t0 + 4s));
}

TEST(ToastTexts, BodiesCountdownsAndTraceNames) {
    EXPECT_EQ(notice_body("第一行\n第二行"), "第一行 · 第二行");
    EXPECT_EQ(notice_body("a\r\nb\n"), "a\r · b · ");
    EXPECT_EQ(toast_countdown_text(true, 5), "Alt+V 确认 · 5 秒后取消");
    EXPECT_EQ(toast_countdown_text(false, 0), "0 秒后自动关闭");
    EXPECT_EQ(toast_button_trace_text(std::nullopt), "None");
    EXPECT_EQ(toast_button_trace_text(ToastButton::Ok), "Some(Ok)");
    EXPECT_EQ(toast_button_trace_text(ToastButton::Cancel), "Some(Cancel)");
    EXPECT_EQ(toast_button_trace_text(ToastButton::Collapse), "Some(Collapse)");
}

TEST(ToastGeometry, ScaleFromSystemDpi) {
    const std::vector<std::pair<unsigned, int>> cases{{0, 100},   {48, 100},         {96, 100},  {106, 110},
                                                      {120, 125}, {144, 150},        {192, 200}, {288, 300},
                                                      {384, 300}, {4000000000u, 300}};
    for (const auto& [dpi, scale] : cases) EXPECT_EQ(toast_scale(dpi), scale) << dpi;
}

struct LayoutCase {
    int scale;
    int width, height;
    ToastRect title, collapse, accept, cancel, countdown;
};

TEST(ToastGeometry, RequestLayoutAtEachScale) {
    const std::vector<LayoutCase> cases{
        {100,
         384,
         140,
         {22, 12, 316, 34},
         {324, 10, 370, 30},
         {280, 106, 368, 134},
         {204, 106, 272, 134},
         {22, 113, 194, 129}},
        {150,
         576,
         210,
         {33, 18, 474, 51},
         {486, 15, 555, 45},
         {420, 159, 552, 201},
         {306, 159, 408, 201},
         {33, 169, 291, 193}},
        {200,
         768,
         280,
         {44, 24, 632, 68},
         {648, 20, 740, 60},
         {560, 212, 736, 268},
         {408, 212, 544, 268},
         {44, 226, 388, 258}},
    };
    for (const LayoutCase& c : cases) {
        const ToastLayout l = toast_layout(c.scale, true, false);
        SCOPED_TRACE(c.scale);
        EXPECT_EQ(l.width, c.width);
        EXPECT_EQ(l.height, c.height);
        EXPECT_EQ(l.accent, (ToastRect{0, 0, toast_px(4, c.scale), c.height}));
        EXPECT_EQ(l.title, c.title);
        EXPECT_EQ(l.collapse, c.collapse);
        EXPECT_EQ(l.accept, c.accept);
        EXPECT_EQ(l.cancel, c.cancel);
        EXPECT_EQ(l.countdown, c.countdown);
    }
    // Sums are taken term by term: S(4) + S(18) is 23 at 110 %, not S(22) = 24.
    EXPECT_EQ(toast_layout(110, true, false).title.left, 23);
}

TEST(ToastGeometry, PlainAndCompactLayouts) {
    const ToastLayout plain = toast_layout(100, false, false);
    EXPECT_EQ(plain.width, 360);
    EXPECT_EQ(plain.height, 124);
    EXPECT_EQ(plain.countdown, (ToastRect{22, 100, 344, 118}));
    EXPECT_EQ(plain.collapse, (ToastRect{300, 10, 346, 30}));
    EXPECT_EQ(plain.accept, ToastRect{});
    const ToastLayout plain150 = toast_layout(150, false, false);
    EXPECT_EQ(plain150.width, 540);
    EXPECT_EQ(plain150.height, 186);
    EXPECT_EQ(plain150.countdown, (ToastRect{33, 150, 516, 177}));

    for (const bool request : {true, false}) {
        const ToastLayout compact = toast_layout(200, request, true);
        EXPECT_EQ(compact.width, 416);
        EXPECT_EQ(compact.height, 76);
        EXPECT_EQ(compact.accent, (ToastRect{0, 0, 6, 76}));
        EXPECT_EQ(compact.compact_text, (ToastRect{30, 4, 396, 66}));
    }
}

TEST(ToastGeometry, BodySitsCentredInItsBand) {
    const ToastLayout l = toast_layout(100, true, false);
    EXPECT_EQ(l.body_measure, (ToastRect{22, 0, 368, 0}));
    EXPECT_EQ(l.body(20), (ToastRect{22, 56, 368, 116}));
    EXPECT_EQ(l.body(21), (ToastRect{22, 55, 368, 115}));  // the halving rounds down
    EXPECT_EQ(l.body(500), (ToastRect{22, 36, 368, 96}));
    EXPECT_EQ(l.body(-4), (ToastRect{22, 66, 368, 126}));
    EXPECT_EQ(toast_layout(200, false, false).body(40), (ToastRect{44, 112, 688, 232}));
}

TEST(ToastGeometry, PlacementAtTheWorkAreasTopRight) {
    const WorkArea area{0, 0, 1280, 770};
    EXPECT_EQ(toast_placement(100, 384, false, area), (ToastPlacement{880, 1288, 52}));
    EXPECT_EQ(toast_placement(150, 576, false, area), (ToastPlacement{680, 1288, 78}));
    EXPECT_EQ(toast_placement(200, 768, false, area), (ToastPlacement{480, 1288, 104}));
    EXPECT_EQ(toast_placement(100, 208, true, {0, 40, 1280, 800}), (ToastPlacement{1056, 1288, 128}));
    // An empty work area counts as right 1920, top 0.
    EXPECT_EQ(toast_placement(100, 384, false, {}), (ToastPlacement{1520, 1928, 52}));
    EXPECT_EQ(toast_placement(100, 384, false, {500, 30, 500, 700}), (ToastPlacement{1520, 1928, 52}));
    EXPECT_EQ(toast_placement(100, 384, false, {0, 700, 1280, 700}), (ToastPlacement{1520, 1928, 52}));
}

TEST(ToastGeometry, HitTests) {
    struct Case {
        bool request, compact;
        int x, y;
        std::optional<ToastButton> hit;
    };
    using B = ToastButton;
    const std::vector<Case> cases{
        {true, false, 280, 106, B::Ok},
        {true, false, 367, 133, B::Ok},
        {true, false, 368, 106, {}},
        {true, false, 279, 120, {}},
        {true, false, 204, 120, B::Cancel},
        {true, false, 272, 120, {}},
        {true, false, 324, 10, B::Collapse},
        {true, false, 370, 10, {}},
        {true, false, 10, 10, {}},
        {false, false, 300, 10, B::Collapse},
        {false, false, 280, 110, {}},
        {false, false, 320, 120, {}},
        {true, true, 0, 0, B::Ok},
        {true, true, 207, 37, B::Ok},
        {true, true, 208, 0, {}},
        {true, true, -1, 5, {}},
        {true, true, 5, 38, {}},
        {false, true, 5, 5, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toast_hit_test(toast_layout(100, c.request, c.compact), c.x, c.y), c.hit)
            << c.request << c.compact << " " << c.x << "," << c.y;
    }
    EXPECT_EQ(toast_hit_test(toast_layout(200, true, false), 560, 212), ToastButton::Ok);
    EXPECT_EQ(toast_hit_test(toast_layout(200, true, false), 290, 120), std::nullopt);
}

TEST(ToastAnimation, HoldTimes) {
    EXPECT_EQ(toast_hold_ms(std::nullopt), 5000u);
    EXPECT_EQ(toast_hold_ms(0), 1u);
    EXPECT_EQ(toast_hold_ms(5), 5000u);
    EXPECT_EQ(toast_hold_ms(4294967), 4294967000u);
    EXPECT_EQ(toast_hold_ms(4294968), 4294967295u);
    EXPECT_EQ(toast_ease_out(0), 0);
    EXPECT_EQ(toast_ease_out(500), 750);
    EXPECT_EQ(toast_ease_out(1000), 1000);
    EXPECT_EQ(toast_ease_out(5000), 1000);
}

TEST(ToastAnimation, SlideInHoldAndSlideOutAtEachScale) {
    for (const int scale : {100, 150, 200}) {
        SCOPED_TRACE(scale);
        const ToastLayout l = toast_layout(scale, true, false);
        const ToastPlacement place = toast_placement(scale, l.width, false, {0, 0, 1280, 770});
        ToastMotion m = ToastMotion::presented(place);
        EXPECT_EQ(m.x, 1288);
        int ticks = 0;
        int last_x = m.x;
        while (m.phase == ToastPhase::SlidingIn) {
            EXPECT_EQ(toast_step(m, place, 1000), ToastStepEnd::None);
            EXPECT_LE(m.x, last_x);
            last_x = m.x;
            ++ticks;
        }
        EXPECT_EQ(ticks, 18);  // 270 ms: the first tick at or past 260
        EXPECT_EQ(m.x, place.target_x);

        ticks = 0;
        ToastStepEnd end = ToastStepEnd::None;
        while (end == ToastStepEnd::None) {
            end = toast_step(m, place, 1000);
            ++ticks;
        }
        EXPECT_EQ(end, ToastStepEnd::HoldEnded);
        EXPECT_EQ(ticks, 67);  // 1005 ms
        EXPECT_EQ(m.x, place.target_x);

        m.begin_slide_out();
        ticks = 0;
        end = ToastStepEnd::None;
        while (end == ToastStepEnd::None) {
            end = toast_step(m, place, 1000);
            EXPECT_GE(m.x, last_x);
            last_x = m.x;
            ++ticks;
        }
        EXPECT_EQ(end, ToastStepEnd::SlideOutEnded);
        EXPECT_EQ(ticks, 12);
        EXPECT_EQ(m.x, place.offscreen_x);
    }
}

TEST(ToastAnimation, FirstSlideTickAndAZeroTimeout) {
    const ToastPlacement place{880, 1288, 52};
    ToastMotion m = ToastMotion::presented(place);
    toast_step(m, place, toast_hold_ms(0));
    EXPECT_EQ(m.x, 1243);  // e = 111 thousandths after 15 ms; -408 * 111 / 1000 rounds toward zero
    EXPECT_EQ(toast_progress_width(m, toast_hold_ms(0), 384), 384);  // full while sliding in
    while (m.phase == ToastPhase::SlidingIn) toast_step(m, place, toast_hold_ms(0));
    EXPECT_EQ(toast_step(m, place, toast_hold_ms(0)), ToastStepEnd::HoldEnded);  // one tick of hold
}

TEST(ToastAnimation, FollowsAMovedWorkArea) {
    const ToastPlacement first{880, 1288, 52};
    const ToastPlacement moved{780, 1188, 92};
    ToastMotion holding = ToastMotion::presented(first);
    holding.phase = ToastPhase::Holding;
    holding.x = first.target_x;
    toast_step(holding, moved, 5000);
    EXPECT_EQ(holding.x, 780);  // jumps, no animation
    EXPECT_EQ(holding.place, moved);

    ToastMotion sliding = ToastMotion::presented(first);
    toast_step(sliding, first, 5000);
    toast_step(sliding, moved, 5000);
    EXPECT_EQ(sliding.place, moved);
    while (sliding.phase == ToastPhase::SlidingIn) toast_step(sliding, moved, 5000);
    EXPECT_EQ(sliding.x, 780);
}

TEST(ToastAnimation, ProgressBarWidthWithoutOverflow) {
    ToastMotion m = ToastMotion::presented({880, 1288, 52});
    EXPECT_EQ(toast_progress_width(m, 1000, 384), 384);
    m.phase = ToastPhase::Holding;
    m.hold_elapsed = 500;
    EXPECT_EQ(toast_progress_width(m, 1000, 384), 192);
    m.hold_elapsed = 1200;
    EXPECT_EQ(toast_progress_width(m, 1000, 384), 0);
    // A time-out near the 32-bit limit at the largest width: the product
    // needs more than 32 bits.
    m.hold_elapsed = 15;
    EXPECT_EQ(toast_progress_width(m, toast_hold_ms(4294967), 1152), 1151);
    m.hold_elapsed = 0;
    EXPECT_EQ(toast_progress_width(m, toast_hold_ms(4294968), 1152), 1152);
    m.begin_slide_out();
    EXPECT_EQ(toast_progress_width(m, 1000, 384), 0);
    EXPECT_EQ(toast_progress_thickness(100), 1);
    EXPECT_EQ(toast_progress_thickness(250), 2);
    EXPECT_EQ(toast_progress_thickness(300), 3);
}

TEST(ToastTexts, TheCompactSwitchSaysWhenItHoldsForThisRunOnly) {
    EXPECT_EQ(compact_toggle_notice(false, ""), "已缩小：以后复制文件只弹一条 20% 透明度的小提示");
    EXPECT_EQ(compact_toggle_notice(true, ""), "已恢复完整提示（带标题和文件信息）");
    EXPECT_EQ(compact_toggle_notice(false, "写入 settings.ini 失败: 拒绝访问"),
              "已缩小：以后复制文件只弹一条 20% 透明度的小提示。只在这次运行里有效：设置没能保存（写入 settings.ini "
              "失败: 拒绝访问），下次启动还是原来的样子");
}

}  // namespace
