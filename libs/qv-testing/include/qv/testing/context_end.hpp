#pragma once
// The end of an asio execution context (an io_context, a thread pool), held
// to a limit.
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace qv::testing {

// Destroys `context`, whose threads were stopped and joined, waiting at most
// `limit`. Its end waits for every operation it started to come back, on
// Windows without a limit of its own, and under Wine a receive on a socket
// closed while a packet arrived can lose its completion for good: past the
// limit the context is left to the process's exit. Whether it ended in time.
template <class Context>
bool end_context_within(std::unique_ptr<Context> context, std::chrono::milliseconds limit) {
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    std::thread ending([context = context.release(), ended] {
        delete context;
        ended->set_value();
    });
    if (done.wait_for(limit) == std::future_status::ready) {
        ending.join();
        return true;
    }
    ending.detach();
    return false;
}

}  // namespace qv::testing
