// The banner's state over a hand-driven clock: phases, positions, clicks and
// the answers its questions hear.
#include <gtest/gtest.h>

#include <limits>

#include "files/banner_board.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::viewer {
namespace {

using std::chrono::milliseconds;

// Each test gets a board of its own with one banner shown at t0, so later times are plain
// millisecond offsets and no test sleeps to move the banner. The board answers through a
// DecisionSender built on the same slot that heard() waits on.
struct Shown {
    BannerBoard board;
    std::shared_ptr<DecisionSlot> slot = make_decision_slot();
    BannerClock::time_point t0 = BannerClock::now();
    BannerPlace place = banner_place(100, 50, 1280);

    Shown() { board.show(BannerRequest{DecisionSender(slot), 3, 4096}, t0); }
    BannerStep at(int ms) { return board.tick(place, t0 + milliseconds(ms)); }
    BannerDecision heard() { return qv::testing::run_task(wait_for_decision(slot, milliseconds(1))); }
};

// The numbers imply a banner 640 wide: (1280 - 640) / 2 = 320 from the client's left edge. For a
// client of 480 the same sum gives -80, so the offset stops at 0.
TEST(BannerPlace, CentresOverTheClientAndWaitsOutsideItsRightEdge) {
    const BannerPlace wide = banner_place(100, 50, 1280);
    EXPECT_EQ(wide.rest_x, 100 + 320);
    EXPECT_EQ(wide.outside_x, 100 + 1280 + 8);
    EXPECT_EQ(wide.y, 62);
    const BannerPlace narrow = banner_place(100, 50, 480);  // narrower than the banner
    EXPECT_EQ(narrow.rest_x, 100);
    EXPECT_EQ(narrow.outside_x, 100 + 480 + 8);
}

// Converting a NaN or an out-of-range double to int is undefined in C++, so these inputs need
// fixed results.
TEST(BannerX, TruncatesAndSaturates) {
    EXPECT_EQ(banner_x(12.9), 12);
    EXPECT_EQ(banner_x(-12.9), -12);
    EXPECT_EQ(banner_x(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(banner_x(1e12), std::numeric_limits<int>::max());
    EXPECT_EQ(banner_x(-1e12), std::numeric_limits<int>::min());
}

// The cases sit on both sides of the edges: x 529 and 625 and y 51 are the last hits, while 530,
// 626 and 52 already miss.
TEST(BannerHit, FindsTheTwoButtons) {
    const std::tuple<int, int, std::optional<BannerDecision>> cases[] = {
        {442, 24, BannerDecision::Accept}, {529, 51, BannerDecision::Accept}, {530, 30, std::nullopt},
        {538, 30, BannerDecision::Ignore}, {625, 51, BannerDecision::Ignore}, {626, 30, std::nullopt},
        {450, 23, std::nullopt},           {450, 52, std::nullopt},           {100, 30, std::nullopt},
    };
    for (const auto& [x, y, hit] : cases) EXPECT_EQ(banner_hit(x, y), hit) << x << "," << y;
}

// Entry takes 180 ms, the hold 5000 and the exit 150, so the banner is gone at 5330.
TEST(BannerBoard, WithoutAClickTimesOutAfterEntryAndHoldThenLeaves) {
    Shown shown;
    const BannerStep half = shown.at(90);
    ASSERT_TRUE(half.move_x);
    // Ease-out: at half time three quarters of the way in.
    EXPECT_EQ(*half.move_x, banner_x(1388 + (420 - 1388) * 0.75));
    const BannerStep rested = shown.at(180);
    EXPECT_EQ(rested.move_x, 420);
    EXPECT_EQ(shown.board.paint(shown.t0 + milliseconds(180 + 2500)).fraction, 0.5);
    EXPECT_TRUE(shown.at(180 + 4999).invalidate);
    EXPECT_FALSE(shown.board.idle());
    (void)shown.at(180 + 5000);  // the hold is over
    EXPECT_EQ(shown.heard(), BannerDecision::Timeout);
    // The tick at 5180 began the exit, so this is its halfway point: 0.5 squared is 0.25, and 420
    // + 968 * 0.25 = 662.
    const BannerStep leaving = shown.at(180 + 5000 + 75);
    ASSERT_TRUE(leaving.move_x);
    EXPECT_EQ(*leaving.move_x, banner_x(420 + (1388 - 420) * 0.25));  // ease-in
    const BannerStep gone = shown.at(180 + 5000 + 150);
    EXPECT_TRUE(gone.hide && gone.show_next);
    EXPECT_TRUE(shown.board.idle());
}

TEST(BannerBoard, AClickDuringEntryAnswersAndLeavesFromRest) {
    Shown shown;
    (void)shown.at(50);
    shown.board.click(BannerDecision::Accept, shown.t0 + milliseconds(100));
    EXPECT_EQ(shown.heard(), BannerDecision::Accept);
    const BannerStep leaving = shown.at(100);
    EXPECT_EQ(leaving.move_x, 420);                                           // the exit starts at the resting place
    shown.board.click(BannerDecision::Ignore, shown.t0 + milliseconds(120));  // while leaving: nothing
    // The exit began with the click at 100 and ends 150 ms later. Had the second click restarted
    // it, the banner would still be leaving at 250.
    EXPECT_TRUE(shown.at(250).hide);
    EXPECT_TRUE(shown.board.idle());
}

TEST(BannerBoard, DroppedBannerDeclinesItsQuestion) {
    Shown shown;
    shown.board.drop();
    EXPECT_TRUE(shown.board.idle());
    EXPECT_EQ(shown.heard(), BannerDecision::Timeout);
    // Without the drop, a tick at 100 ms would fall within the entry and move the banner.
    EXPECT_FALSE(shown.at(100).move_x);
}

// One question is still queued and the other is on the board; ending the session has to answer
// both, or their waiters would be left without a decision.
TEST(BannerSession, EndLetsEveryQuestionGo) {
    auto queued = make_decision_slot();
    auto shown_slot = make_decision_slot();
    banner_queue().push(BannerRequest{DecisionSender(queued), 1, 1});
    banner_board().show(BannerRequest{DecisionSender(shown_slot), 2, 2}, BannerClock::now());
    end_banner_session();
    EXPECT_EQ(banner_queue().size(), 0u);
    EXPECT_TRUE(banner_board().idle());
    EXPECT_EQ(qv::testing::run_task(wait_for_decision(queued, milliseconds(1))), BannerDecision::Timeout);
    EXPECT_EQ(qv::testing::run_task(wait_for_decision(shown_slot, milliseconds(1))), BannerDecision::Timeout);
}

}  // namespace
}  // namespace qv::viewer
