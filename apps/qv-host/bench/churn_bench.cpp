// What strangers churning connections cost the host: the real controller
// loop on a local port, with its real endpoint and authentication, while
// strangers complete handshakes and re-open as soon as the host drops them,
// first from one address, then from 16 (127.0.0.1 to 127.0.0.16). The
// strangers run in a child process, so that the memory figures are the
// host's alone: the heap in use and the resident set before, every 10 s
// during and 5 s after each run, and how many connections were turned away.
//
//   qv-host-churn-bench [seconds per run, default 60]
//   qv-host-churn-bench strangers <port> <addresses> <seconds>   (the child)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "qv/auth/cred.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/testing/hostile_quic.hpp"
#include "qv/testing/process_memory.hpp"
#include "qv/testing/temp_folder.hpp"
#include "reach/controller_loop.hpp"
#include "reach/host_auth.hpp"
#include "reach/host_transport.hpp"

// Runs the controller loop in this process and starts the same binary again as a child that
// produces the connection churn. run_host prepares an identity, a credential and the loop's
// services, waits for the LAN responder hook to tell it the bound port, and then runs
// run_strangers in a child twice, one run after the other. While a child lives, the parent samples
// its own memory. The loop's output callbacks feed LineCounts from the io threads, and the main
// thread prints and clears it between runs. At the end the loop must have finished before its
// io_context is stopped, because its services refer to locals of run_host.
extern char** environ;

using namespace qv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int slots = 16;

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The child: `addresses` sources share 16 slots, each re-opening at once.
int run_strangers(std::uint16_t port, int addresses, int seconds) {
    asio::io_context io;
    // Without the guard run() would return at once, since the threads start before any stranger
    // has put work on the context.
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    const asio::ip::udp::endpoint host(asio::ip::make_address_v4("127.0.0.1"), port);
    std::vector<std::unique_ptr<qv::testing::HostilePeers>> strangers;
    for (int a = 0; a < addresses; ++a) {
        const auto source = asio::ip::make_address_v4(fmt::format("127.0.0.{}", a + 1));
        // The slots are divided so that both runs keep the same load: one address gets 16 / 1 = 16
        // connections, sixteen addresses get 16 / 16 = 1 each.
        strangers.push_back(std::make_unique<qv::testing::HostilePeers>(
            io.get_executor(), host, source, qv::testing::HostileMode::silent, slots / addresses, 0ms));
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::size_t attempts = 0;
    std::size_t handshakes = 0;
    for (auto& peers : strangers) {
        // Each source is stopped before its totals are read, while those later in the list run on
        // until their turn.
        peers->stop();
        attempts += peers->attempts();
        handshakes += peers->handshakes();
    }
    std::printf("  strangers: %zu connections made in %d s (%.0f a second), %zu of them finished the handshake\n",
                attempts, seconds, static_cast<double>(attempts) / seconds, handshakes);
    std::fflush(stdout);
    // The io threads still run during this pause, so closing work left on the context can go out;
    // io.stop() then makes run() return without draining the queue.
    std::this_thread::sleep_for(2s);
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return 0;
}

// What the loop prints, counted by kind; the strangers' summary lines shown.
struct LineCounts {
    // Lines arrive from the loop's io threads while the main thread prints and clears, so every
    // access to the counts takes this lock.
    std::mutex mutex;
    int arrivals = 0;
    int refusals = 0;
    int accept_failures = 0;
    std::vector<std::string> summaries;

    // Lines are recognised by how the host's Chinese messages begin: a connection came in, a
    // connection was refused, accepting failed, the last minute's summary. A message that is
    // reworded there must be changed here too, or its count stays at zero.
    void note(std::string_view line) {
        std::lock_guard lock(mutex);
        if (line.starts_with("有连接进来")) ++arrivals;
        if (line.starts_with("拒绝连接")) ++refusals;
        if (line.starts_with("接受连接失败")) ++accept_failures;
        if (line.starts_with("最近一分钟")) summaries.emplace_back(line);
    }
    void print_and_clear() {
        std::lock_guard lock(mutex);
        std::printf("  host printed: %d arrivals, %d refusals, %d accept failures, %zu summary lines\n", arrivals,
                    refusals, accept_failures, summaries.size());
        for (const auto& line : summaries) std::printf("    %s\n", line.c_str());
        std::fflush(stdout);
        arrivals = refusals = accept_failures = 0;
        summaries.clear();
    }
};

void print_memory(const char* when) {
    const auto memory = qv::testing::process_memory();
    std::printf("  host %-12s heap in use %7.1f MB, resident %7.1f MB\n", when, mb(memory.heap_in_use),
                mb(memory.resident));
    std::fflush(stdout);
}

int run_host(const char* self, int seconds) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

    auto identity = net::generate_identity();
    if (!identity) return 1;
    net::install_server_identity(*identity);
    qv::testing::TempFolder folder;
    host::AuthContext auth;
    // The fingerprint is taken from the same identity that was installed above, so authentication
    // and the QUIC server speak for one certificate.
    auth.identity_digest = net::identity_fingerprint(*identity);
    // The credential goes into the temporary folder, which lives as long as this function and
    // therefore as long as the loop that reads from it.
    auth.credential_path = folder.path / "auth.json";
    auth.limiter = std::make_shared<auth::SharedLimiter>();
    if (!auth::save_credential(auth.credential_path, auth::derive_credential("q7w3e9").value())) return 1;
    host::LoopContext loop;
    loop.no_server = true;
    loop.code_state = std::make_shared<host::CodeState>("abcdefghjk");
    // Port 0 lets the system pick a free port; the real number comes back through
    // spawn_lan_responder below.
    loop.listen_port = 0;
    host::HostFlags flags;
    LineCounts counts;
    const host::HostOutput output{[&counts](std::string_view line) { counts.note(line); },
                                  [&counts](std::string_view line) { counts.note(line); }};
    std::promise<std::uint16_t> port;
    std::atomic<bool> port_told{false};

    host::ControllerLoopServices services;
    services.transports = std::make_shared<host::QuicTransportFactory>(host::SignallingSettings{});
    services.clock = std::make_shared<host::SteadyLoopClock>();
    services.output = output;
    services.spawn_lan_responder = [&](std::uint16_t bound) {
        // A promise takes a value only once and throws on the second. exchange(true) returns false
        // for the first caller alone, so later calls of the hook do nothing.
        if (!port_told.exchange(true)) port.set_value(bound);
    };
    services.authenticate = [&](net::Connection connection, std::optional<asio::ip::udp::endpoint> far_end,
                                auth::Admission claim, std::function<void()> began) {
        return host::authenticate_controller(std::move(connection), far_end, auth, output, {}, std::move(claim),
                                             std::move(began));
    };
    // The session ends at once with success: the bench measures what happens before a session, not
    // the session itself.
    services.run_session = [](net::Connection, host::ControllerVisit) -> asio::awaitable<Result<void>> {
        co_return Result<void>{};
    };
    services.end_program = [] {};
    // The loop gets the tally that the authentication context holds, and the same one is read
    // after each run.
    services.turned_away = auth.turned_away;
    auto looping = asio::co_spawn(io, host::run_controller_loop(loop, flags, std::move(services)), asio::use_future);
    // Blocks the main thread until the hook has reported the port; the loop makes progress on the
    // io threads meanwhile.
    const std::uint16_t host_port = port.get_future().get();
    std::this_thread::sleep_for(1s);

    std::printf("strangers churning connections against the host's controller loop, %d s per run\n", seconds);
    print_memory("before");
    for (const int addresses : {1, 16}) {
        std::printf("from %d address%s (%d slots):\n", addresses, addresses == 1 ? "" : "es", slots);
        // The child writes to the same standard output, so the heading must leave this process's
        // buffer before the child prints its summary.
        std::fflush(stdout);
        // argv points into these three strings, so they need names and must outlive the
        // posix_spawn call; temporaries would leave dangling pointers.
        const std::string port_text = std::to_string(host_port);
        const std::string addresses_text = std::to_string(addresses);
        const std::string seconds_text = std::to_string(seconds);
        char* argv[] = {const_cast<char*>(self),
                        const_cast<char*>("strangers"),
                        const_cast<char*>(port_text.c_str()),
                        const_cast<char*>(addresses_text.c_str()),
                        const_cast<char*>(seconds_text.c_str()),
                        nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) return 1;
        std::uint64_t most_heap = 0;
        std::uint64_t most_resident = 0;
        const auto started = Clock::now();
        int next_report = 10;
        // With WNOHANG, waitpid returns 0 while the child runs and its process id once it has
        // ended, which also reaps it and ends the loop.
        while (waitpid(child, nullptr, WNOHANG) == 0) {
            std::this_thread::sleep_for(250ms);
            const auto memory = qv::testing::process_memory();
            // The peaks come from samples about 250 ms apart, so a shorter spike between two
            // samples does not show.
            most_heap = std::max(most_heap, memory.heap_in_use);
            most_resident = std::max(most_resident, memory.resident);
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
            // The second condition ends the reports with the run, although the child lingers about
            // two seconds longer: with 25 seconds there are reports at 10 and 20, and none at 30.
            if (elapsed >= next_report && next_report <= seconds) {
                print_memory(fmt::format("at {} s", next_report).c_str());
                next_report += 10;
            }
        }
        std::printf("  host at most     heap in use %7.1f MB, resident %7.1f MB\n", mb(most_heap), mb(most_resident));
        std::fflush(stdout);
        std::this_thread::sleep_for(5s);
        print_memory("5 s after");
        // The tally's line for the run (the loop prints one only once a minute).
        if (auto line = auth.turned_away->take_lines(Clock::now() + std::chrono::hours(1)).turned_away)
            counts.note(*line);
        counts.print_and_clear();
    }
    // The exit request and the wait for the loop come before io.stop(): a stopped context would
    // never resume the coroutine, and get() would block for good.
    flags.request_exit();
    (void)looping.get();
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Five arguments are the program name, the word and three numbers; anything else is taken as a
    // host run with an optional duration.
    if (argc >= 5 && std::string(argv[1]) == "strangers") {
        return run_strangers(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    // atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all end up as the default
    // of 60 seconds below.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    return run_host("/proc/self/exe", seconds > 0 ? seconds : 60);
}
