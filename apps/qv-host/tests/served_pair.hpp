#pragma once
// A loopback QUIC pair whose host side serves the viewer's streams through
// the host's real stream dispatch, with the recording kernel behind it and
// the host's printed lines kept: the ground of the channel tests of both
// programs.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_kernel.hpp"
#include "printed_lines.hpp"
#include "quic_pair.hpp"
#include "streams/session_task.hpp"
#include "streams/stream_dispatch.hpp"

namespace qv::host::testing {

class ServedPair : public QuicPair {
protected:
    void SetUp() override {
        fake_kernel().reset();
        QuicPair::SetUp();
        MediaKernel* made = nullptr;
        ASSERT_EQ(kernel_create(&made, nullptr, 0), QV_KERNEL_OK);
        kernel.emplace(made);
    }
    // The host's handlers end before the pair goes, so none runs on a
    // connection or kernel that is gone.
    void TearDown() override {
        if (accepting) run(accepting->abort_and_wait());
        accepting.reset();
    }

    // Serves the host's streams by `served` until the test ends or aborts `accepting`.
    void serve(std::vector<StreamRoute> served) {
        routes = std::move(served);
        accepting.emplace(
            SessionTask::spawn(io.get_executor(), accept_streams_task(host, *kernel, 1920, 1080, routes)));
    }

    // Polls `condition` for up to five seconds.
    static bool wait_for(const std::function<bool()>& condition) {
        for (int i = 0; i < 500; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }
    // The host printed `line`, or does within five seconds.
    bool host_printed(const std::string& line) {
        return wait_for([&] {
            const auto lines = printed.now();
            return std::ranges::find(lines, line) != lines.end();
        });
    }

    std::optional<kernel::KernelHandle> kernel;
    std::vector<StreamRoute> routes;
    std::optional<SessionTask> accepting;
    Printed printed;
};

}  // namespace qv::host::testing
