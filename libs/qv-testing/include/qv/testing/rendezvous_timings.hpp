#pragma once
// Rendezvous waits short enough for tests on loopback, for the tests of the
// rendezvous and of the programs that use it (they link qv-signal).
#include <chrono>

#include "qv/signal/rendezvous.hpp"

namespace qv::testing {

inline signal::RendezvousTimings short_rendezvous_timings() {
    using namespace std::chrono_literals;
    signal::RendezvousTimings t;
    t.bind_attempts = 3;
    t.forced_relay_wait = 2000ms;
    t.candidate_wait = 1500ms;
    t.punch = 1500ms;
    t.relay_connect = 2000ms;
    t.tcp.candidate_wait = 1000ms;
    t.tcp.connect_window = 1000ms;
    return t;
}

}  // namespace qv::testing
