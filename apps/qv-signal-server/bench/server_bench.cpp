// What the signalling server holds and how fast it works, on loopback:
//  1. registered idle hosts: hosts from many 127.x.y.z sources (each its own
//     source, so the per-source limits apply as to real hosts) hand-shake and
//     say hello, then stay; the hosts run in a child process, so the resident
//     set measured is the server's alone;
//  2. pairings a second and the time from a viewer's hello to its session,
//     with those hosts still registered;
//  3. one relay's throughput beside socat relaying the same bytes, with the
//     rate caps raised (the copying itself) and as deployed;
//  4. 1,000 relays at once;
//  5. STUN answers a second.
//
//   qv-signal-server-bench [hosts, default 100000]
//   qv-signal-server-bench hosts <port> <pin> <count>   (the child)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "cert/new_certificate.hpp"
#include "qv/proto/code.hpp"
#include "qv/signal/tls.hpp"
#include "qv/signal/wire.hpp"
#include "qv/testing/process_memory.hpp"
#include "qv/testing/temp_folder.hpp"
#include "relay/relay_service.hpp"
#include "server/server.hpp"
#include "stun/stun_responder.hpp"

// Drives the real server, relay and STUN classes over loopback and prints one figure after
// another. The side under test runs its io_context on a single thread of its own, while the load
// comes from other contexts, blocking sockets or a child process started from this same program.
// The idle hosts are registered first and held while the pairings run; closing the child's
// standard input then lets them go. The server is destroyed before the relays and STUN are
// measured, so those figures do not share the machine with it.
extern char** environ;

using namespace qv;
using namespace qv::signal_server;
using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Hosts need one descriptor each on both sides of loopback; a limit the
// system keeps lower is printed, and bounds the hosts figure.
void raise_descriptor_limit(rlim_t wanted) {
    rlimit limit{wanted, wanted};
    // Raising the hard limit takes privilege, so this may be refused. The soft limit is then
    // lifted to the present hard one, which a process may do without privilege.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Printed from a fresh reading, so it is the limit in force and not the one asked for.
    std::printf("descriptor limit: %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
}

// The n-th loopback source of a group: 127.<group>.<n / 250>.<n % 250 + 1>.
asio::ip::address source_address(int group, int n) {
    // With n = 499 the address ends in .1.250, with n = 500 in .2.1. The last byte stays within 1
    // to 250, and n must stay below 64,000 for the third byte to fit.
    return asio::ip::make_address_v4(fmt::format("127.{}.{}.{}", group, n / 250, n % 250 + 1));
}

// The arguments are taken by value, so the coroutine's frame owns them while it is suspended. A
// failure to open, bind or connect is thrown to the awaiting coroutine.
asio::awaitable<tcp::socket> connect_from(asio::ip::address from, tcp::endpoint to) {
    tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(tcp::v4());
    // Binding before connecting fixes the source address the server sees; port 0 leaves the choice
    // of port to the system.
    socket.bind(tcp::endpoint(from, 0));
    co_await socket.async_connect(to, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));  // as the clients set it
    co_return socket;
}

// A signalling client: the programs' own TLS and messages.
asio::awaitable<std::shared_ptr<signal::TlsStream>> signal_client(asio::ip::address from, tcp::endpoint server,
                                                                  std::string pin) {
    auto connecting = connect_from(from, server);
    auto socket = co_await std::move(connecting);
    // The server's certificate is made anew for each run, so the client is given that
    // certificate's pin to check against.
    signal::PinnedVerifier verifier;
    verifier.pins.push_back(std::move(pin));
    auto shaking = signal::TlsStream::handshake(std::move(socket), std::move(verifier));
    auto stream = co_await std::move(shaking);
    // An error result is turned into an exception, so callers handle a failed connection and a
    // failed hand-shake in the same catch.
    if (!stream) throw std::runtime_error(stream.error().display());
    co_return *stream;
}

signal::Signal hello(signal::Role role, std::string code) {
    return signal::Hello{signal::signal_protocol_version, std::move(code), role, std::string(signal::app_version)};
}

// ---- 1. Registered idle hosts (the child) --------------------------------

constexpr int hosts_per_source = 200;

// Registers `count` hosts, then holds their connections until its standard
// input ends. A host keeps only its socket: its TLS state is let go once the
// hello is sent, so that the child's own memory stays small; the server sees
// an idle host that never reads its pings.
int run_hosts(std::uint16_t port, std::string pin, int count) {
    raise_descriptor_limit(1'048'576);
    asio::io_context io;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    std::mutex mutex;
    std::vector<int> held;
    held.reserve(static_cast<std::size_t>(count));
    std::atomic<int> failed = 0;
    // Rounded up, so that a last, partly filled source is counted: 100,000 hosts need 500 sources,
    // 201 hosts need 2.
    const int sources = (count + hosts_per_source - 1) / hosts_per_source;
    // One coroutine serves each source and connects its hosts one after another, so the number of
    // hand-shakes under way never exceeds the number of sources.
    for (int s = 0; s < sources; ++s) {
        const int first = s * hosts_per_source;
        const int last = std::min(count, first + hosts_per_source);
        // The references captured here stay valid because this function joins the threads running
        // the coroutines before it returns. The loop's own values are copied, since they change or
        // end with each turn.
        asio::co_spawn(
            io,
            [&, s, first, last]() -> asio::awaitable<void> {
                for (int n = first; n < last; ++n) {
                    try {
                        // Source 62,500 moves on to the next group: 62,500 / 250 = 250 keeps the
                        // third byte of each group at 249 or less.
                        auto connecting = signal_client(source_address(10 + s / 62500, s % 62500), server, pin);
                        auto stream = co_await std::move(connecting);
                        auto writing = signal::write_signal(*stream, hello(signal::Role::host, proto::new_connection_code()));
                        if (!co_await std::move(writing)) throw std::runtime_error("hello not sent");
                        // Four threads run these coroutines, so the list needs the lock. It is
                        // taken after the last co_await of the round and so is never held across a
                        // suspension.
                        std::lock_guard lock(mutex);
                        // Releasing takes the descriptor away from asio without closing it.
                        // Destroying the stream at the end of this block therefore leaves the
                        // connection open.
                        held.push_back(stream->socket().release());
                    } catch (const std::exception&) {
                        // One failed host is only counted; the source goes on with its next one.
                        ++failed;
                    }
                }
            },
            asio::detached);
    }
    // Each run() returns once all the coroutines have ended, as nothing else keeps the context
    // busy. After the joins the list is read without the lock.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    std::printf("  hosts: %zu connected and said hello, %d failed\n", held.size(), failed.load());
    // The process now waits for a long time, and a line left in the buffer would come out only at
    // its end when the output is not a terminal.
    std::fflush(stdout);
    char ignored[64];
    // Whatever arrives is thrown away. The loop ends when the parent closes its end of the pipe,
    // which also happens if the parent dies.
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    for (const int fd : held) ::close(fd);
    return 0;
}

// The child, with a pipe on its standard input that ends it when closed.
struct Child {
    pid_t pid = -1;
    int input = -1;
};

Child spawn_hosts(std::uint16_t port, const std::string& pin, int count) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads the pipe as its standard input, where run_hosts waits for the end.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
    // The child must not keep a copy of the writing end: its own copy would hold the pipe open,
    // and its read would never see the end.
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    const std::string port_text = std::to_string(port);
    const std::string count_text = std::to_string(count);
    std::string self = "/proc/self/exe";
    std::string word = "hosts";
    // The order matches what main takes apart: the program, the word, port, pin and count make the
    // five arguments it looks for. The strings behind these pointers must live until posix_spawn
    // returns, hence the named locals.
    std::vector<char*> argv{self.data(), word.data(), const_cast<char*>(port_text.c_str()),
                            const_cast<char*>(pin.c_str()), const_cast<char*>(count_text.c_str()), nullptr};
    Child child;
    if (::posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("posix_spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[0]);
    // The parent keeps only this end; the reading end now belongs to the child.
    child.input = pipe_ends[1];
    return child;
}

// The pipe is closed before the wait, because the child exits only once its standard input ends;
// in the other order both processes would wait for each other.
int end_child(Child& child) {
    ::close(child.input);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // An ordinary exit gives its own code, a death by signal 128 plus the signal's number, as
    // shells report it: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The server on its own thread, with the deployed limits.
class ServerUnderTest {
public:
    // The log calls back into this object, so the counters and the mutex that note() uses are
    // declared before it and exist for as long as it does.
    ServerUnderTest() : log_([this](std::string_view line) { note(line); }) {
        auto made = make_certificate(folder_.path, false);
        if (!made) throw std::runtime_error(made.error().display());
        pin_ = made->pin;
        auto credentials = signal::ServerCredentials::load(made->certificate, made->key);
        if (!credentials) throw std::runtime_error(credentials.error().display());
        tcp::acceptor acceptor(io_);
        acceptor.open(tcp::v4());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        // Port 0 lets the system pick a free port, so a run does not collide with a server already
        // on the machine.
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen(asio::socket_base::max_listen_connections);
        // Read now, because the acceptor is moved into the server just below.
        endpoint_ = acceptor.local_endpoint();
        relay_ = std::make_unique<RelayService>(io_.get_executor(), log_.sink());
        server_ = std::make_unique<SignalServer>(io_, std::move(acceptor), *credentials,
                                                 relay_door(*relay_, io_.get_executor()), log_);
        // Started before the thread exists, so the constructor never touches the server while the
        // loop is running it.
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServerUnderTest() {
        // The stop is posted so that it runs on the loop's own thread. The relay is closed in the
        // server's stop callback, and the thread can be joined once the loop has no work left.
        asio::post(io_, [this] { server_->stop([this] { relay_->close(); }); });
        thread_.join();
    }

    tcp::endpoint endpoint() const { return endpoint_; }
    const std::string& pin() const { return pin_; }
    // Asks on the loop's thread and blocks until the answer is there. Called from that thread
    // itself, it would wait for ever.
    std::size_t registered_hosts() {
        return asio::post(io_, asio::use_future([this] { return server_->registered_hosts(); })).get();
    }
    std::size_t log_lines() const { return lines_.load(); }

private:
    void note(std::string_view line) {
        // Atomic because the count can be read from the measuring thread while the loop goes on
        // logging.
        ++lines_;
        // Refusals and failures say why a figure fell short.
        if (line.find("拒绝") != std::string_view::npos || line.find("失败") != std::string_view::npos) {
            std::lock_guard lock(mutex_);
            // Only the first ten are printed, so a mass of refusals does not bury the figures.
            if (shown_++ < 10) std::printf("  server: %.*s\n", static_cast<int>(line.size()), line.data());
        }
    }

    qv::testing::TempFolder folder_;
    std::string pin_;
    std::mutex mutex_;
    int shown_ = 0;
    std::atomic<std::size_t> lines_ = 0;
    ServerLog log_;
    // Declared before the relay and the server, so it is destroyed after them; both work on its
    // executor.
    asio::io_context io_{1};
    std::unique_ptr<RelayService> relay_;
    std::unique_ptr<SignalServer> server_;
    tcp::endpoint endpoint_;
    std::thread thread_;
};

void measure_hosts(ServerUnderTest& server, int count, Child& child) {
    // Taken with the server already running, so the difference afterwards leaves out its fixed
    // cost.
    const auto before = qv::testing::process_memory();
    const auto start = Clock::now();
    child = spawn_hosts(server.endpoint().port(), server.pin(), count);
    std::size_t registered = 0;
    std::size_t last = 0;
    auto last_change = Clock::now();
    // The wait is bounded by standstill, not by total time: as long as the number changes at least
    // once in 30 seconds, a slow registration is let run on.
    while (registered < static_cast<std::size_t>(count) && Clock::now() - last_change < 30s) {
        // The number is polled, so the time printed is exact only to about half a second.
        std::this_thread::sleep_for(500ms);
        registered = server.registered_hosts();
        if (registered != last) {
            last = registered;
            last_change = Clock::now();
        }
    }
    const double took = seconds_since(start);
    std::this_thread::sleep_for(1s);  // the last hand-shakes' buffers let go
    const auto after = qv::testing::process_memory();
    std::printf("registered idle hosts held: %zu of %d (aim 100,000), registered in %.1f s (%.0f a second)\n",
                registered, count, took, static_cast<double>(registered) / took);
    // Dividing by at least 1 keeps the figure defined when no host registered. Growth of
    // 1,638,400,000 bytes over 100,000 hosts would print as 16.0 KB.
    std::printf("memory per registered host: %.1f KB resident (aim at most 16 KB), %.1f KB heap; server resident "
                "%.0f MB -> %.0f MB\n",
                static_cast<double>(after.resident - before.resident) / 1024.0 / std::max<double>(1, registered),
                static_cast<double>(after.heap_in_use - before.heap_in_use) / 1024.0 / std::max<double>(1, registered),
                mb(static_cast<double>(before.resident)), mb(static_cast<double>(after.resident)));
    std::fflush(stdout);
}

// ---- 2. Pairings ---------------------------------------------------------

struct PairingFigures {
    std::mutex mutex;
    std::vector<double> hello_to_session_ms;
    int failed = 0;
};

// One pairer: a host says hello, then a viewer of its code; the time is the
// viewer's, from its hello sent to its session read.
asio::awaitable<void> pair_repeatedly(asio::ip::address from, tcp::endpoint server, std::string pin,
                                      Clock::time_point until, PairingFigures& figures) {
    // The deadline is looked at only between rounds, so a round begun in time is finished and
    // counted. The caller divides by the time really taken, not by the planned length.
    while (Clock::now() < until) {
        try {
            // A new code for each round keeps the pairers from meeting each other's hosts.
            const std::string code = proto::new_connection_code();
            auto host_connecting = signal_client(from, server, pin);
            auto host = co_await std::move(host_connecting);
            auto host_hello = signal::write_signal(*host, hello(signal::Role::host, code));
            if (!co_await std::move(host_hello)) throw std::runtime_error("host hello");
            auto viewer_connecting = signal_client(from, server, pin);
            auto viewer = co_await std::move(viewer_connecting);
            signal::SignalReader viewer_reader(*viewer);
            signal::SignalReader host_reader(*host);
            // The clock starts with both hand-shakes done and the host's hello written, so the
            // figure holds the pairing and not the cost of TLS.
            const auto sent = Clock::now();
            auto viewer_hello = signal::write_signal(*viewer, hello(signal::Role::viewer, code));
            if (!co_await std::move(viewer_hello)) throw std::runtime_error("viewer hello");
            bool paired = false;
            for (;;) {
                auto next = co_await signal::read_signal_within(viewer_reader, 10s);
                // The result has three layers, and an empty one at any of them means that no
                // message came; the round then counts as failed.
                if (!next || !*next || !**next) break;
                if (std::holds_alternative<signal::Session>(***next)) {
                    paired = true;
                    break;
                }
                // A ping may arrive ahead of the session and is passed over; any other message
                // ends the wait as unpaired.
                if (!std::holds_alternative<signal::Ping>(***next)) break;
            }
            if (!paired) throw std::runtime_error("no session");
            // Taken before the host's side is read, so waiting for the host does not lengthen the
            // viewer's time.
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            // A round counts only when the host has its session too. Other messages to the host
            // are skipped, and each read has its own 10 seconds.
            for (;;) {
                auto next = co_await signal::read_signal_within(host_reader, 10s);
                if (!next || !*next || !**next) throw std::runtime_error("host: no session");
                if (std::holds_alternative<signal::Session>(***next)) break;
            }
            std::lock_guard lock(figures.mutex);
            figures.hello_to_session_ms.push_back(ms);
        } catch (const std::exception&) {
            std::lock_guard lock(figures.mutex);
            // A failed round adds no time, so the percentiles describe successful pairings only
            // and the failures are printed beside them.
            ++figures.failed;
        }
    }
}

// Sorts the caller's vector in place and takes the value at the rank rounded down, without
// interpolation: of 100 values, p = 0.99 gives 0.99 * 99 = 98.01 and so index 98. An empty list
// gives 0.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[at];
}

void measure_pairings(ServerUnderTest& server, int pairers, std::chrono::seconds length) {
    asio::io_context io;
    PairingFigures figures;
    const auto start = Clock::now();
    for (int i = 0; i < pairers; ++i) {
        // Each pairer has a source of its own in group 2, apart from the idle hosts, whose groups
        // start at 10, so the two do not use up each other's per-source limits.
        asio::co_spawn(io, pair_repeatedly(source_address(2, i), server.endpoint(), server.pin(), start + length, figures),
                       asio::detached);
    }
    std::vector<std::thread> threads;
    // There is no stop call: the threads return when the last pairer has passed the deadline.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    const double took = seconds_since(start);
    auto& times = figures.hello_to_session_ms;
    std::printf("pairings: %.0f a second (%zu in %.1f s, %d pairers at once, %d failed); hello->session p50 %.2f ms, "
                "p99 %.2f ms\n",
                static_cast<double>(times.size()) / took, times.size(), took, pairers, figures.failed,
                percentile(times, 0.50), percentile(times, 0.99));
    std::fflush(stdout);
}

// ---- 3. and 4. Relays ----------------------------------------------------

// A relay service on its own thread behind a listener that hands it every
// connection (the server's first-bytes sort has nothing to do here).
class RelayUnderTest {
public:
    explicit RelayUnderTest(limits::RelayLimits limits)
        : service_(io_.get_executor(), [](std::string_view) {}, limits),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // The accept loop is queued before the thread starts, so the constructor does not touch
        // the acceptor while it is in use.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RelayUnderTest() {
        // Closing happens on the loop's thread. The closed acceptor fails the pending accept,
        // which ends the accept loop, and closing the service lets the remaining work finish so
        // that the join returns.
        asio::post(io_, [this] {
            asio::error_code ignored;
            acceptor_.close(ignored);
            service_.close();
        });
        thread_.join();
    }
    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::string token() { return service_.issue_token().value(); }
    RelayCounters counters() const { return service_.counters(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            asio::error_code ec;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            // The address is read before the socket is moved into the service. With the error code
            // given, a peer that has already gone does not throw and so does not end the loop.
            const auto source = socket.remote_endpoint(ec).address();
            asio::co_spawn(io_, service_.serve(std::move(socket), "", source), asio::detached);
        }
    }

    // Declared first and so destroyed last: the service and the acceptor both depend on it.
    asio::io_context io_{1};
    RelayService service_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

limits::RelayLimits raised(limits::RelayLimits limits) {
    // 2^40 bytes a second, about a million MB, is far more than loopback carries, so the caps
    // never hold the copying back. The remaining limits stay as they were passed in.
    limits.rate_bytes = limits.total_rate_bytes = 1ull << 40;
    limits.burst_bytes = limits.total_burst_bytes = 1ull << 40;
    return limits;
}

// Writes `bytes` into `sender` and reads them from `receiver`; the rate.
double transfer(int sender, int receiver, std::uint64_t bytes) {
    const auto start = Clock::now();
    // Writing needs a thread of its own: the transfer is far larger than the socket buffers, and a
    // single thread would block in send with nobody reading.
    std::thread writer([sender, bytes] {
        std::vector<char> chunk(64 * 1024, 'q');
        std::uint64_t left = bytes;
        while (left > 0) {
            // MSG_NOSIGNAL turns a broken connection into an error return; without it the signal
            // would end the whole bench. The call may take less than it was offered, so only what
            // it took is subtracted.
            const ssize_t n = ::send(sender, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), MSG_NOSIGNAL);
            if (n <= 0) return;
            left -= static_cast<std::uint64_t>(n);
        }
    });
    std::vector<char> sink(256 * 1024);
    std::uint64_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::recv(receiver, sink.data(), sink.size(), 0);
        // An end or an error stops the reading early, and the rate is then worked out from the
        // bytes that did arrive.
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    writer.join();
    return static_cast<double>(got) / seconds_since(start);
}

// Gives a blocking descriptor that the caller must close, or -1 when nobody listens, which
// socat_rate relies on for its retries.
int blocking_connect(const tcp::endpoint& to) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(to.port());
    // The address comes as a number in host order and has to be turned into network order, like
    // the port.
    address.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

double relay_rate(limits::RelayLimits limits, std::uint64_t bytes) {
    RelayUnderTest relay(limits);
    // Both connections present the same token, which joins them; the last word of the line says
    // which side each one is.
    const std::string token = relay.token();
    const int host = blocking_connect(relay.endpoint());
    const int viewer = blocking_connect(relay.endpoint());
    send_text(host, "QVRELAY " + token + " host\n");
    send_text(viewer, "QVRELAY " + token + " viewer\n");
    // The transfer begins straight after the greetings, so the time the relay takes to join the
    // two is part of the rate.
    const double rate = transfer(host, viewer, bytes);
    ::close(host);
    ::close(viewer);
    return rate;
}

// socat between a sender and a listener of ours, copying as the relay does.
double socat_rate(std::uint64_t bytes) {
    asio::io_context io;
    tcp::acceptor sink(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Bound only to learn a free port. It is closed again before socat starts, since socat has to
    // listen there itself.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto socat_port = probe.local_endpoint().port();
    probe.close();
    const std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", socat_port);
    const std::string target = fmt::format("TCP:127.0.0.1:{}", sink.local_endpoint().port());
    std::string program = "socat";
    std::string buffer = "-b65536";
    std::vector<char*> argv{program.data(), buffer.data(), const_cast<char*>(listen.c_str()),
                            const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = -1;
    // When socat cannot be started the rate is 0, and the caller then prints a ratio of 0 instead
    // of dividing by it.
    if (::posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) return 0.0;
    int sender = -1;
    const tcp::endpoint socat_end(asio::ip::make_address("127.0.0.1"), socat_port);
    // The new process needs a moment before it listens, so a refused connection is tried again
    // every 20 ms for up to 5 seconds.
    for (const auto until = Clock::now() + 5s; sender < 0 && Clock::now() < until;) {
        sender = blocking_connect(socat_end);
        if (sender < 0) std::this_thread::sleep_for(20ms);
    }
    double rate = 0.0;
    if (sender >= 0) {
        // socat connects onward once it has a client, so this accept comes after our own
        // connection.
        tcp::socket receiver = sink.accept();
        rate = transfer(sender, receiver.native_handle(), bytes);
        ::close(sender);
    } else {
        std::printf("  socat did not listen within 5 s\n");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);  // socat ends once both sides closed
    return rate;
}

void measure_one_relay() {
    // 2 GiB, long enough that connecting and joining weigh little beside the copying.
    const std::uint64_t big = 2ull << 30;
    const double socat = socat_rate(big);
    const double relay = relay_rate(raised({}), big);
    std::printf("one relay, caps raised in-process (its copying): %.0f MB/s; socat the same %.0f GiB: %.0f MB/s; "
                "%.2fx (aim at least 1.0x)\n",
                mb(relay), static_cast<double>(big) / (1ull << 30), mb(socat), socat > 0 ? relay / socat : 0.0);
    const limits::RelayLimits deployed;
    // 64 MiB is enough here, because the cap and not the copying sets the pace.
    const std::uint64_t small = 64ull << 20;
    // The cap and the rate are in millions of bytes, while the size goes through mb() and is in
    // units of 1,048,576 bytes.
    std::printf("one relay, as deployed (cap %.0f MB/s both directions together): %.1f MB/s over %.0f MiB\n",
                static_cast<double>(deployed.rate_bytes) / 1e6, relay_rate(deployed, small) / 1e6,
                mb(static_cast<double>(small)));
    std::fflush(stdout);
}

// 1,000 relays, each from a source of its own, all open before any carries
// a byte; then each carries `bytes` from host to viewer at once.
void measure_many_relays(limits::RelayLimits limits, const char* label, int count, std::uint64_t bytes) {
    RelayUnderTest relay(limits);
    asio::io_context io;
    std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The pairs are opened one after another by a single coroutine, so the list needs no
            // lock.
            for (int i = 0; i < count; ++i) {
                const auto from = source_address(3, i);
                const std::string token = relay.token();
                auto host = co_await connect_from(from, relay.endpoint());
                auto viewer = co_await connect_from(from, relay.endpoint());
                // The greeting is a temporary string, which lives until the whole co_await
                // expression is done and so outlasts the write that points into it.
                co_await asio::async_write(host, asio::buffer("QVRELAY " + token + " host\n"), asio::use_awaitable);
                co_await asio::async_write(viewer, asio::buffer("QVRELAY " + token + " viewer\n"), asio::use_awaitable);
                pairs.emplace_back(std::move(host), std::move(viewer));
            }
        },
        asio::detached);
    io.run();
    // A context that has run out of work stays stopped; without the restart the later run() calls
    // would return at once.
    io.restart();
    // The greetings are written but the relay may not have read them all yet. The wait is limited
    // to 10 seconds, and the number open is printed, so a shortfall shows.
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        if (relay.counters().relays_now >= static_cast<std::uint64_t>(count)) break;
        std::this_thread::sleep_for(20ms);
    }
    const auto open = relay.counters().relays_now;
    std::atomic<std::uint64_t> delivered = 0;
    const auto start = Clock::now();
    // The list no longer changes from here on, so the coroutines may hold references to its
    // sockets.
    for (auto& [host, viewer] : pairs) {
        asio::co_spawn(
            io,
            [&host, bytes]() -> asio::awaitable<void> {
                std::vector<char> chunk(64 * 1024, 'q');
                for (std::uint64_t left = bytes; left > 0;) {
                    const auto n = std::min<std::uint64_t>(left, chunk.size());
                    asio::error_code ec;
                    co_await asio::async_write(host, asio::buffer(chunk.data(), n),
                                               asio::redirect_error(asio::use_awaitable, ec));
                    // A broken side just ends its coroutine. The loss shows in the total carried,
                    // and the other relays go on.
                    if (ec) co_return;
                    left -= n;
                }
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&viewer, &delivered, bytes]() -> asio::awaitable<void> {
                std::vector<char> sink(64 * 1024);
                // Stops at the number of bytes expected and does not wait for the end of the
                // stream, as the sending side never closes.
                for (std::uint64_t got = 0; got < bytes;) {
                    asio::error_code ec;
                    const auto n = co_await viewer.async_read_some(asio::buffer(sink),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                    got += n;
                    // Added to from three threads, hence atomic. When nothing is lost, 1,000
                    // relays of 1 MiB end at 1,048,576,000 bytes.
                    delivered += n;
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& thread : threads) thread.join();
    const double took = seconds_since(start);
    std::printf("%d relays at once, %s: %llu open together, %.0f MB carried in %.1f s (%.0f MB/s in all)\n", count,
                label, static_cast<unsigned long long>(open), static_cast<double>(delivered.load()) / 1e6, took,
                static_cast<double>(delivered.load()) / 1e6 / took);
    std::fflush(stdout);
}

// ---- 5. STUN -------------------------------------------------------------

double stun_rate(limits::StunLimits limits, int sources, std::chrono::seconds length) {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Read before the socket is moved into the responder.
    const auto port = socket.local_endpoint().port();
    StunResponder responder(std::move(socket), [](std::string_view) {}, limits);
    asio::co_spawn(io, responder.run(), asio::detached);
    std::thread serving([&io] { io.run(); });

    // The plain Binding request: type 1, no attributes, the magic cookie.
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    std::vector<int> clients;
    for (int i = 0; i < sources; ++i) {
        // Non-blocking, because requests over the limit may go unanswered; a blocking read would
        // stall the flood on the first one.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // Each client has a loopback address of its own, which makes it a separate source for the
        // limits. The port stays 0, so the system picks one.
        from.sin_addr.s_addr = htonl(source_address(4, i).to_v4().to_uint());
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        // Connecting a UDP socket sets the peer for the plain send and lets in datagrams from that
        // peer only.
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        clients.push_back(fd);
    }
    std::atomic<bool> running = true;
    std::atomic<std::uint64_t> answers = 0;
    std::vector<std::thread> askers;
    // At most two threads ask, and never more than there are sources, so each has at least one
    // socket to use.
    const int threads = std::min(sources, 2);
    for (int t = 0; t < threads; ++t) {
        askers.emplace_back([&, t] {
            std::array<std::uint8_t, 128> answer{};
            auto asked = request;
            std::uint64_t id = 0;
            while (running) {
                // The threads take turns through the list: of two, one has the even clients and
                // the other the odd ones, so no socket is used by both.
                for (std::size_t c = static_cast<std::size_t>(t); c < clients.size(); c += threads) {
                    ++id;
                    // The transaction id starts at byte 8, after type, length and cookie. Counting
                    // up its first 8 bytes makes each request of a thread different; the last 4
                    // stay zero.
                    std::memcpy(asked.data() + 8, &id, sizeof id);
                    (void)::send(clients[c], asked.data(), asked.size(), 0);
                    while (::recv(clients[c], answer.data(), answer.size(), 0) > 0) ++answers;
                }
            }
        });
    }
    std::this_thread::sleep_for(1s);  // past the first bursts
    // The rate comes from two readings of a running counter, so neither the start nor the stopping
    // of the threads falls into the measured time.
    const auto counted_from = answers.load();
    std::this_thread::sleep_for(length);
    const auto counted = answers.load() - counted_from;
    running = false;
    // The askers must have ended before their descriptors are closed, as they use them until they
    // see the flag.
    for (auto& asker : askers) asker.join();
    for (const int fd : clients) ::close(fd);
    // Closing ends the responder's coroutine, which leaves the context without work; only then can
    // the serving thread be joined.
    responder.close();
    serving.join();
    return static_cast<double>(counted) / static_cast<double>(length.count());
}

void measure_stun() {
    limits::StunLimits raised_stun;
    // The rates and the bursts are both lifted, so neither limit decides the figure.
    raised_stun.per_source_rate = raised_stun.total_rate = 1e9;
    raised_stun.per_source_burst = raised_stun.total_burst = 1e9;
    std::printf("STUN answers, limits raised (the responder's speed): %.0f a second\n",
                stun_rate(raised_stun, 8, 3s));
    const limits::StunLimits deployed;
    // The measurement is itself an argument of this call, so the line appears only when the flood
    // is over.
    std::printf("STUN answers, as deployed (cap %.0f a second in all, %.0f per source), flood from 4,000 sources: "
                "%.0f a second\n",
                deployed.total_rate, deployed.per_source_rate, stun_rate(deployed, 4000, 3s));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // The child's form is looked for first; with any other number of arguments the first one, if
    // given, is taken as the number of hosts.
    if (argc == 5 && std::string_view(argv[1]) == "hosts") {
        return run_hosts(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
    }
    const int hosts = argc > 1 ? std::atoi(argv[1]) : 100'000;
    raise_descriptor_limit(1'048'576);
    // Declared outside the block, because the child's result is still needed after the server is
    // gone.
    int status = 0;
    {
        // The inner block destroys the server and joins its thread before the relays are measured.
        ServerUnderTest server;
        Child child;
        measure_hosts(server, hosts, child);
        // Runs before the child is ended, so the pairings meet a server that still holds the idle
        // hosts.
        measure_pairings(server, 64, 10s);
        status = end_child(child);
        if (status != 0) std::printf("the hosts' process ended with %d\n", status);
    }
    measure_one_relay();
    measure_many_relays(limits::RelayLimits{}, "as deployed", 1000, 1 << 20);
    measure_many_relays(raised({}), "caps raised", 1000, 1 << 20);
    measure_stun();
    // Only the child's end decides the exit status. Hosts that failed to connect are printed but
    // do not change it, nor does a figure that misses its aim.
    return status;
}
