#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/net/abr.hpp"

namespace {

using namespace std::chrono_literals;
using qv::net::AbrClock;
using qv::net::AbrController;
using qv::net::PathStats;

// One second of traffic: what the connection and the sender added to their
// counters, and the round-trip times read at the end of it.
struct Second {
    std::uint64_t sent = 100;
    std::uint64_t lost = 0;
    std::uint64_t congestion = 0;
    std::uint64_t failures = 0;
    std::uint64_t rtt = 30;
    std::uint64_t min_rtt = 25;
};

struct Expect {
    bool changed;
    std::uint32_t kbps;  // the controller's rate after the step
    std::uint32_t best;  // the remembered rate after the step
};

// Feeds scripted seconds to a controller, one step per second, like the
// host's video task does after each frame.
class Script {
public:
    Script(std::uint32_t kbps, std::uint32_t floor, std::uint32_t ceiling, std::uint32_t best)
        : now_(AbrClock::time_point{} + 1000s) {
        controller_ = qv::net::abr_new(kbps, floor, ceiling, totals_, failures_, now_);
        controller_.best_kbps = best;
    }

    qv::net::AbrStep step(const Second& s) {
        now_ += 1s;
        totals_.sent_packets += s.sent;
        totals_.lost_packets += s.lost;
        totals_.congestion_events += s.congestion;
        failures_ += s.failures;
        totals_.rtt_ms = s.rtt;
        totals_.min_rtt_ms = s.min_rtt;
        return qv::net::abr_update(controller_, totals_, failures_, now_);
    }

    AbrController controller_;

private:
    AbrClock::time_point now_;
    PathStats totals_;
    std::uint64_t failures_ = 0;
};

struct Case {
    std::string name;
    std::uint32_t kbps, floor, ceiling, best;
    std::vector<std::pair<Second, Expect>> steps;
};

TEST(Abr, ScriptedSteps) {
    const Second clean{};
    const Second one_event{.congestion = 1};
    const std::vector<Case> cases = {
        {"three congestion events cut to 75% and remember the rate",
         4000,
         1200,
         6000,
         3000,
         {{{.congestion = 3}, {true, 3000, 4000}}}},
        {"three refused datagrams count like congestion",
         4000,
         1200,
         6000,
         4000,
         {{{.failures = 3}, {true, 3000, 4000}}}},
        {"single events: wait, then 92%, then 85% of the new rate",
         4000,
         1000,
         6000,
         4000,
         {{one_event, {false, 4000, 4000}},
          {one_event, {true, 3680, 4000}},
          {one_event, {true, 3128, 4000}},
          {clean, {false, 3128, 4000}},
          {one_event, {false, 3128, 4000}}}},
        {"loss above 20 per mille cuts to 75%",
         4000,
         1000,
         6000,
         4000,
         {{{.sent = 1000, .lost = 21}, {true, 3000, 4000}}}},
        {"loss of 20 per mille neither cuts nor counts as good",
         4000,
         1000,
         6000,
         4000,
         {{clean, {false, 4000, 4000}},
          {{.sent = 1000, .lost = 20}, {false, 4000, 4000}},
          {clean, {false, 4000, 4000}},
          {clean, {true, 4480, 0}}}},
        {"rising delay cuts to 85% without remembering",
         4000,
         1000,
         6000,
         0,
         {{{.rtt = 200, .min_rtt = 100}, {true, 3400, 0}}, {{.rtt = 200, .min_rtt = 100}, {true, 2890, 0}}}},
        {"an RTT below 120 ms never counts as delay",
         4000,
         1000,
         6000,
         4000,
         {{{.rtt = 119, .min_rtt = 10}, {false, 4000, 4000}}, {{.rtt = 119, .min_rtt = 10}, {true, 4480, 0}}}},
        {"two clean steps raise by 12%",
         1000,
         500,
         6000,
         1500,
         {{clean, {false, 1000, 1500}}, {clean, {true, 1120, 1500}}}},
        {"at low rates the raise is at least 50 kbps",
         100,
         100,
         6000,
         0,
         {{clean, {false, 100, 0}}, {clean, {true, 150, 0}}}},
        {"far below the best rate the raise jumps to 70% of it",
         1000,
         500,
         6000,
         4000,
         {{clean, {false, 1000, 4000}}, {clean, {true, 2800, 4000}}, {{.congestion = 3}, {true, 2100, 0}}}},
        {"a raise to within 90% of the best rate clears it",
         3300,
         1000,
         6000,
         4000,
         {{clean, {false, 3300, 4000}}, {clean, {true, 3696, 0}}}},
        {"nothing rises above the ceiling",
         6000,
         1000,
         6000,
         6000,
         {{clean, {false, 6000, 6000}}, {clean, {false, 6000, 6000}}}},
        {"nothing falls below the floor", 1200, 1200, 6000, 1200, {{{.congestion = 5}, {false, 1200, 1200}}}},
        {"a second with too few packets changes nothing and is not carried over",
         3000,
         1000,
         6000,
         3000,
         {{{.sent = 30, .lost = 30}, {false, 3000, 3000}},
          {{.sent = 39}, {false, 3000, 3000}},
          {clean, {true, 3360, 0}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script(c.kbps, c.floor, c.ceiling, c.best);
        int index = 0;
        for (const auto& [second, expect] : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            const auto step = script.step(second);
            EXPECT_EQ(step.changed, expect.changed);
            if (step.changed) {
                EXPECT_EQ(step.kbps, expect.kbps);
            }
            EXPECT_EQ(script.controller_.kbps, expect.kbps);
            EXPECT_EQ(script.controller_.best_kbps, expect.best);
        }
    }
}

TEST(Abr, CountsCutsRaisesAndLoss) {
    Script script(4000, 1000, 6000, 4000);
    script.step({.sent = 1000, .lost = 30});
    EXPECT_EQ(script.controller_.loss_permille, 30u);
    script.step({});
    script.step({});
    EXPECT_EQ(script.controller_.cuts, 1u);
    EXPECT_EQ(script.controller_.raises, 1u);
    EXPECT_EQ(script.controller_.loss_permille, 0u);
}

TEST(Abr, StepsAtMostOncePerSecond) {
    const auto start = AbrClock::time_point{} + 1000s;
    auto c = qv::net::abr_new(4000, 1000, 6000, {}, 0, start);
    const PathStats trouble{.sent_packets = 1000, .lost_packets = 500};
    EXPECT_FALSE(qv::net::abr_update(c, trouble, 0, start + 900ms).changed);
    EXPECT_EQ(c.prev_sent, 0u);  // too early: not even the counters move
    EXPECT_FALSE(qv::net::abr_update(c, trouble, 0, start - 5s).changed);
    EXPECT_EQ(c.last_step, start);
    EXPECT_TRUE(qv::net::abr_update(c, trouble, 0, start + 1s).changed);
}

TEST(Abr, ControllerMadeMidConnectionMeasuresFromItsStart) {
    const auto start = AbrClock::time_point{} + 1000s;
    // The connection has a long history with plenty of loss and events.
    const PathStats history{.sent_packets = 500'000, .lost_packets = 40'000, .congestion_events = 90};
    auto c = qv::net::abr_new(3000, 1000, 6000, history, 12, start);
    PathStats now = history;
    now.sent_packets += 200;
    const auto step = qv::net::abr_update(c, now, 12, start + 1s);
    EXPECT_FALSE(step.changed);  // one clean second, not the whole history
    EXPECT_EQ(c.loss_permille, 0u);
    EXPECT_EQ(c.good_steps, 1u);
}

TEST(Abr, SmallerCountersOnlyRebase) {
    const auto start = AbrClock::time_point{} + 1000s;
    auto c = qv::net::abr_new(3000, 1000, 6000, {.sent_packets = 5000, .lost_packets = 100}, 4, start);
    const PathStats fresh{.sent_packets = 300, .lost_packets = 200};
    EXPECT_FALSE(qv::net::abr_update(c, fresh, 0, start + 1s).changed);
    EXPECT_EQ(c.prev_sent, 300u);
    EXPECT_EQ(c.prev_lost, 200u);
    EXPECT_EQ(c.prev_failures, 0u);
    EXPECT_EQ(c.kbps, 3000u);
}

}  // namespace
