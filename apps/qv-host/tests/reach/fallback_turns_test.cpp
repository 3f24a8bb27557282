// The local network's turns in place of the built-in server: the pauses that
// sequences of rendezvous ends give, and when a turn lets the host go.
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reach/fallback_turns.hpp"

namespace qv::host {

// Found by gtest next to the type, so a failure names the step.
void PrintTo(LanTurn::Step step, std::ostream* out) {
    constexpr const char* names[] = {"Serve", "Closing", "Over"};
    *out << names[static_cast<int>(step)];
}

namespace {

using namespace std::chrono_literals;

// The ends as the rendezvous gives them.
signal::RendezvousError server_down() { return {Error("连接信令服务器失败"), false}; }
signal::RendezvousError after_pairing(std::string message, bool punch_failed) {
    signal::RendezvousError error{Error(std::move(message)), punch_failed};
    error.paired = true;
    return error;
}

enum class End { down, peer_left, punch_failed, met };

SignallingEnd end_of(End end) {
    switch (end) {
    case End::down: return signalling_end(server_down());
    case End::peer_left: return signalling_end(after_pairing("对端断开：对方取消", false));
    case End::punch_failed: return signalling_end(after_pairing("TCP 打洞超时", true));
    case End::met: return SignallingEnd::Met;
    }
    return SignallingEnd::Met;
}

// One attempt: how its rendezvous ended and, when it falls back on the local
// network, the pause of that turn (a punch failure is retried after a second
// instead, and a met viewer is served).
struct Attempt {
    End end;
    std::optional<std::chrono::milliseconds> pause;
};

struct Sequence {
    std::string name;
    std::vector<Attempt> attempts;
};

TEST(FallbackPauses, EachSequenceOfEndsGivesItsPauses) {
    const std::vector<Sequence> table = {
        {"a server that stays down",
         {{End::down, 5s}, {End::down, 10s}, {End::down, 20s}, {End::down, 40s}, {End::down, 60s}, {End::down, 60s}}},
        {"a viewer leaving between failures",
         {{End::down, 5s}, {End::down, 10s}, {End::peer_left, 5s}, {End::down, 5s}, {End::down, 10s}}},
        {"a punch failure between failures",
         {{End::down, 5s}, {End::down, 10s}, {End::punch_failed, {}}, {End::down, 5s}}},
        {"a met viewer between failures", {{End::down, 5s}, {End::down, 10s}, {End::met, {}}, {End::down, 5s}}},
        {"viewers leaving again and again",
         {{End::peer_left, 5s}, {End::peer_left, 5s}, {End::peer_left, 5s}, {End::down, 5s}, {End::down, 10s}}},
    };
    for (const Sequence& sequence : table) {
        SCOPED_TRACE(sequence.name);
        FallbackPauses pauses;
        for (std::size_t i = 0; i < sequence.attempts.size(); ++i) {
            SCOPED_TRACE(i);
            const Attempt& attempt = sequence.attempts[i];
            const std::chrono::milliseconds pause = pauses.after(end_of(attempt.end));
            if (attempt.pause) EXPECT_EQ(pause.count(), attempt.pause->count());
        }
    }
}

// A look at a turn: when (from its start), the exchanges under way then, and
// what the turn says: its step and whom it cuts off.
struct Look {
    std::chrono::milliseconds at;
    std::vector<LanTurn::Exchange> under_way;
    LanTurn::Step step;
    std::vector<std::uint64_t> cut_off = {};
};

struct Turn {
    std::string name;
    std::vector<Look> looks;
};

TEST(LanTurn, ItEndsWithItsPauseOrTheConnectionsOfThePauseWithinTheGraceAndOneExchange) {
    using Step = LanTurn::Step;
    constexpr auto pause = fallback_wait_first;
    constexpr auto grace_over = fallback_wait_first + fallback_begin_grace;
    const std::vector<Turn> table = {
        {"nobody came", {{pause - 1ms, {}, Step::Serve}, {pause, {}, Step::Over}}},
        {"connections that never begin",
         {{pause, {{1, false}, {2, false}}, Step::Closing},
          {grace_over - 1ms, {{1, false}, {2, false}}, Step::Closing},
          {grace_over, {{1, false}, {2, false}}, Step::Over, {1, 2}}}},
        {"a connection that ends before the grace",
         {{pause, {{1, false}}, Step::Closing}, {pause + 2s, {}, Step::Over}}},
        {"a viewer whose user answers the prompts after the pause",
         {{pause, {{1, false}}, Step::Closing},
          {pause + 20s, {{1, true}}, Step::Closing},
          {grace_over + 10s, {{1, true}}, Step::Closing},
          {grace_over + 11s, {}, Step::Over}}},
        {"a viewer giving the password",
         {{pause, {{1, true}}, Step::Closing}, {30s, {{1, true}}, Step::Closing}, {31s, {}, Step::Over}}},
        {"strangers who begin one after another",
         {{4s, {{1, true}}, Step::Serve},
          {pause, {{1, true}, {2, false}}, Step::Closing},
          {8s, {{1, true}, {2, true}}, Step::Closing},
          {19s, {{2, true}}, Step::Closing},
          {30s, {}, Step::Over}}},
        {"a stranger silent past the grace beside one who began late",
         {{pause, {{1, false}, {2, false}}, Step::Closing},
          {grace_over - 1ms, {{1, true}, {2, false}}, Step::Closing},
          {grace_over, {{1, true}, {2, false}}, Step::Closing, {2}},
          {grace_over + 1s, {{1, true}}, Step::Closing},
          {grace_over + 2s, {}, Step::Over}}},
        {"connections that come after the pause are not waited for",
         {{pause, {{1, false}}, Step::Closing},
          {pause + 1s, {{1, false}, {7, true}}, Step::Closing},
          {grace_over, {{1, false}, {7, true}}, Step::Over, {1}}}},
    };
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Turn& turn_case : table) {
        SCOPED_TRACE(turn_case.name);
        LanTurn turn(start, pause);
        for (const Look& look : turn_case.looks) {
            SCOPED_TRACE(look.at.count());
            const LanTurn::Verdict verdict = turn.look(start + look.at, look.under_way);
            EXPECT_EQ(verdict.step, look.step);
            EXPECT_EQ(verdict.cut_off, look.cut_off);
        }
    }
}

}  // namespace
}  // namespace qv::host
