// QUIC over loopback in one process: bulk stream throughput (directly over
// UDP and through the TCP bridge), datagram throughput and the round trip of
// a small datagram echo. When ngtcp2's example client and server are
// installed (Debian: ngtcp2-client, ngtcp2-server), the same bulk transfer
// between them is measured in the same run for comparison.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "bulk_transfer.hpp"
#include "qv/core/race.hpp"
#include "qv/net/identity.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/net/tcpbridge.hpp"

using namespace qv;
using namespace qv::net;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr const char* example_server = "/usr/sbin/gtlsserver";
constexpr const char* example_client = "/usr/bin/gtlsclient";

std::string pem(std::string_view label, const Bytes& der) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(der[i]) << 16;
        if (i + 1 < der.size()) group |= static_cast<std::uint32_t>(der[i + 1]) << 8;
        if (i + 2 < der.size()) group |= der[i + 2];
        text += digits[(group >> 18) & 63];
        text += digits[(group >> 12) & 63];
        text += i + 1 < der.size() ? digits[(group >> 6) & 63] : '=';
        text += i + 2 < der.size() ? digits[group & 63] : '=';
    }
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

std::optional<pid_t> spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
}

std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return socket.local_endpoint().port();
}

// One bulk download of `bytes` from ngtcp2's example server to its example
// client over loopback, in MB/s; nothing when they are not installed or fail.
std::optional<double> example_bulk(const Identity& identity, std::size_t bytes) {
    namespace fs = std::filesystem;
    if (!fs::exists(example_server) || !fs::exists(example_client)) return std::nullopt;
    auto folder = fs::temp_directory_path() / ("qv-quic-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "key.pem") << pem("PRIVATE KEY", identity.key);
    std::ofstream(folder / "cert.pem") << pem("CERTIFICATE", identity.cert);
    const std::string port = std::to_string(free_udp_port());
    const std::string size = std::to_string(bytes);
    auto server = spawn({example_server, "-q", "--no-quic-dump", "--no-http-dump", "--max-dyn-length=" + size,
                         "127.0.0.1", port, (folder / "key.pem").string(), (folder / "cert.pem").string()});
    std::optional<double> mbps;
    if (server) {
        std::this_thread::sleep_for(500ms);
        auto start = Clock::now();
        auto client = spawn({example_client, "-q", "--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close",
                             "127.0.0.1", port, "https://127.0.0.1:" + port + "/" + size});
        int status = 1;
        if (client && waitpid(*client, &status, 0) == *client && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            mbps = static_cast<double>(bytes) / seconds / 1e6;
        }
        kill(*server, SIGTERM);
        waitpid(*server, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return mbps;
}

QuicEndpoint loopback_endpoint(asio::io_context& io, bool is_server) {
    asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto endpoint = make_endpoint(std::move(socket), is_server);
    if (!endpoint) {
        std::fprintf(stderr, "endpoint: %s\n", endpoint.error().display().c_str());
        std::exit(1);
    }
    return std::move(*endpoint);
}

asio::awaitable<std::pair<Connection, Connection>> connect_pair(QuicEndpoint& server, QuicEndpoint& client,
                                                                asio::ip::udp::endpoint server_address) {
    auto accepting = server.endpoint.accept();
    auto connecting = client.endpoint.connect(server_address, "quillvane", Clock::now() + 10s);
    auto both = std::move(accepting) && std::move(connecting);
    auto [accepted, connected] = co_await std::move(both);
    if (!accepted || !connected) {
        std::fprintf(stderr, "handshake failed\n");
        std::exit(1);
    }
    co_return std::pair{*accepted, *connected};
}

// Two endpoints on bridges joined by a loopback TCP connection.
asio::awaitable<std::pair<QuicOverTcp, QuicOverTcp>> bridged_endpoints(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket client_side(io);
    client_side.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server_side(io);
    acceptor.accept(server_side);
    auto server = co_await quic_over_tcp(std::move(server_side), true);
    auto client = co_await quic_over_tcp(std::move(client_side), false);
    if (!server || !client) {
        std::fprintf(stderr, "bridge failed\n");
        std::exit(1);
    }
    co_return std::pair{std::move(*server), std::move(*client)};
}

asio::awaitable<std::pair<double, double>> datagrams(Connection sender, Connection receiver, int count) {
    std::size_t size = std::min<std::size_t>(sender.max_datagram_size().value_or(1100), 1100);
    auto receive_side = [](Connection connection, std::size_t size, int count) -> asio::awaitable<std::size_t> {
        std::size_t got = 0;
        for (;;) {
            auto reading = connection.read_datagram();
            asio::steady_timer quiet(co_await asio::this_coro::executor, 300ms);
            auto waiting = quiet.async_wait(asio::use_awaitable);
            // This race runs inside a branch of the race below, whose
            // cancellation slot it hooks into: on the bench's two threads it
            // needs a strand of its own.
            auto first = race_on_strand(std::move(reading) || std::move(waiting));
            auto result = co_await std::move(first);
            if (result.index() != 0 || !std::get<0>(result)) break;
            got += 1;
            if (got == static_cast<std::size_t>(count)) break;
        }
        (void)size;
        co_return got;
    };
    auto send_side = [](Connection connection, std::size_t size, int count) -> asio::awaitable<void> {
        asio::steady_timer pace(co_await asio::this_coro::executor);
        for (int i = 0; i < count; ++i) {
            (void)connection.send_datagram(Bytes(size, 0x17));
            // A video sender hands over a frame's worth, then waits for the next one.
            if (i % 64 == 63) {
                pace.expires_after(1000us);
                co_await pace.async_wait(asio::use_awaitable);
            }
        }
    };
    auto start = Clock::now();
    auto receiving = receive_side(receiver, size, count);
    auto sending = send_side(sender, size, count);
    auto both = std::move(receiving) && std::move(sending);
    std::size_t received = co_await std::move(both);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_return std::pair{static_cast<double>(received * size) / seconds / 1e6,
                        100.0 * static_cast<double>(received) / count};
}

asio::awaitable<std::vector<double>> echo(Connection client, Connection server, int count) {
    auto echo_side = [](Connection connection, int count) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            auto datagram = co_await connection.read_datagram();
            if (!datagram) co_return;
            (void)connection.send_datagram(std::move(*datagram));
        }
    };
    auto ping_side = [](Connection connection, int count) -> asio::awaitable<std::vector<double>> {
        std::vector<double> samples;
        for (int i = 0; i < count; ++i) {
            auto start = Clock::now();
            (void)connection.send_datagram(Bytes(1000, static_cast<std::uint8_t>(i)));
            auto answer = co_await connection.read_datagram();
            if (!answer) break;
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        co_return samples;
    };
    auto echoing = echo_side(server, count);
    auto pinging = ping_side(client, count);
    auto both = std::move(echoing) && std::move(pinging);
    co_return co_await std::move(both);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto identity = generate_identity();
    if (!identity) return 1;
    install_server_identity(*identity);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    auto server = loopback_endpoint(io, true);
    auto client = loopback_endpoint(io, false);
    auto [server_conn, client_conn] =
        asio::co_spawn(io, connect_pair(server, client, server.endpoint.local_endpoint()), asio::use_future).get();
    // The host marks a viewer proven once its password is right, and a
    // session's bulk (files, clipboard) only flows after that: measured
    // before it, this would be the narrow window of a stranger.
    server_conn.mark_proven();

    constexpr std::size_t bulk_bytes = 1024u * 1024u * 1024u;
    // Each side twice, interleaved, the better run of each counting: the
    // machine's other load hits both alike.
    double mbps = 0;
    std::optional<double> example_mbps;
    for (int round = 0; round < 2; ++round) {
        if (auto example = example_bulk(*identity, bulk_bytes)) {
            example_mbps = std::max(example_mbps.value_or(0.0), *example);
        }
        mbps = std::max(
            mbps, asio::co_spawn(io, bench::bulk_mbps(client_conn, server_conn, bulk_bytes), asio::use_future).get());
    }
    std::printf("bulk stream, %zu MiB one way: %.1f MB/s\n", bulk_bytes >> 20, mbps);
    if (example_mbps) {
        std::printf("ngtcp2 example client/server, same download: %.1f MB/s; ratio %.2f\n", *example_mbps,
                    mbps / *example_mbps);
    } else {
        std::printf("ngtcp2 example client/server: not installed (%s, %s), no comparison\n", example_client,
                    example_server);
    }
    {
        auto [bridged_server, bridged_client] = asio::co_spawn(io, bridged_endpoints(io), asio::use_future).get();
        auto [accepted, connected] =
            asio::co_spawn(io, connect_pair(bridged_server.quic, bridged_client.quic, bridged_client.bridge_address),
                           asio::use_future)
                .get();
        accepted.mark_proven();
        double bridged_mbps =
            asio::co_spawn(io, bench::bulk_mbps(connected, accepted, bulk_bytes), asio::use_future).get();
        std::printf("bulk stream through the TCP bridge, %zu MiB one way: %.1f MB/s (direct UDP: %.1f MB/s)\n",
                    bulk_bytes >> 20, bridged_mbps, mbps);
        connected.close(0, "bye");
    }

    auto [dgram_mbps, delivered] =
        asio::co_spawn(io, datagrams(server_conn, client_conn, 200000), asio::use_future).get();
    std::printf(
        "datagrams, 200000 x up to 1100 bytes offered at about 70 MB/s: %.1f MB/s received (%.1f %% delivered)\n",
        dgram_mbps, delivered);

    auto samples = asio::co_spawn(io, echo(client_conn, server_conn, 1000), asio::use_future).get();
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        std::printf("1000-byte datagram echo, %zu round trips: median %.0f us, p99 %.0f us\n", samples.size(),
                    samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
    }
    auto stats = client_conn.stats();
    std::printf("client: %llu packets sent, %llu lost, %llu congestion events, srtt %.0f us\n",
                static_cast<unsigned long long>(stats.sent_packets),
                static_cast<unsigned long long>(stats.lost_packets),
                static_cast<unsigned long long>(stats.congestion_events),
                std::chrono::duration<double, std::micro>(stats.smoothed_rtt).count());

    client_conn.close(0, "bye");
    server.endpoint.close(0, "bye");
    std::this_thread::sleep_for(100ms);
    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return 0;
}
