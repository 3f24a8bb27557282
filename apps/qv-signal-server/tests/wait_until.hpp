#pragma once
// Waiting in a test for what another thread brings about, within a limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv::signal_server::testing {

// Polls `done` until it holds; a failure naming `what` after 10 s.
template <class Done>
void wait_until(const char* what, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "waited 10 s for " << what;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace qv::signal_server::testing
