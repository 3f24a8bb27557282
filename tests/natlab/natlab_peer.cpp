// One side of a NAT lab case, run inside a network namespace (natively or
// under Wine): the real rendezvous against the signalling server in the lab's
// public segment (the test server or the project's own), whose STUN responder
// and relay it uses as well, then a
// QUIC connection over whatever the rendezvous found: the host presents its
// identity, the viewer pins it, and data moves both ways. Prints one
// "OUTCOME ..." line and exits 0 when it starts with --expect.
//
//   natlab_peer --role host|viewer --dir <shared folder> --code <code>
//               --expect <outcome prefix> [--no-relay]
//
// The server is found through QV_TEST_SIGNAL_CONTROL (the test server's
// control port) or QV_TEST_SIGNAL_SERVER and its neighbours (the project's
// server: qv::testing::meeting_server_from_environment); the
// shared folder only carries the host's fingerprint to the viewer, as a user
// would read it off the host's window. QV_FORCE_RELAY reaches the rendezvous
// from the environment.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "qv/net/identity.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/net/tcpbridge.hpp"
#include "qv/signal/rendezvous.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/signal_server.hpp"

namespace qv::natlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::udp;

void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

struct Options {
    std::string role;
    fs::path dir;
    std::string code;
    std::string expect;
    bool allow_relay = true;
    bool is_host() const { return role == "host"; }
};

// The viewer sends "ping from viewer" and reads "pong from host"; it accepts
// the connection only when the certificate seen is the host's identity.
asio::awaitable<Result<void>> prove_with_quic(const Options& options, net::QuicEndpoint quic, udp::endpoint peer) {
    if (options.is_host()) {
        auto connection = co_await quic.endpoint.accept();
        if (!connection) co_return fail("QUIC accept", connection.error());
        auto stream = co_await connection->accept_bidi();
        if (!stream) co_return fail("QUIC accept_bidi", stream.error());
        const Bytes got = co_await testing::read_to_end(*stream);
        if (std::string(got.begin(), got.end()) != "ping from viewer") co_return fail("host read the wrong bytes");
        const std::string pong = "pong from host";
        auto wrote = co_await stream->write_all(Bytes(pong.begin(), pong.end()));
        if (!wrote) co_return fail("QUIC write", wrote.error());
        auto finished = co_await stream->finish();
        if (!finished) co_return fail("QUIC finish", finished.error());
        auto closing = connection->closed();
        co_await std::move(closing);
        co_return Result<void>{};
    }
    std::string expected_text;
    std::ifstream(options.dir / "host.fp") >> expected_text;
    auto connecting =
        quic.endpoint.connect(peer, std::string(net::quic_server_name), std::chrono::steady_clock::now() + 10s);
    auto connection = co_await std::move(connecting);
    if (!connection) co_return fail("QUIC connect", connection.error().error);
    const auto seen = quic.seen->load();
    if (!seen || net::fingerprint_text(*seen) != expected_text) co_return fail("the host's identity did not come up");
    auto stream = co_await connection->open_bidi();
    if (!stream) co_return fail("QUIC open_bidi", stream.error());
    const std::string ping = "ping from viewer";
    auto wrote = co_await stream->write_all(Bytes(ping.begin(), ping.end()));
    if (!wrote) co_return fail("QUIC write", wrote.error());
    auto finished = co_await stream->finish();
    if (!finished) co_return fail("QUIC finish", finished.error());
    const Bytes got = co_await testing::read_to_end(*stream);
    if (std::string(got.begin(), got.end()) != "pong from host") co_return fail("viewer read the wrong bytes");
    connection->close(0, "bye");
    co_return Result<void>{};
}

// A TCP or relay stream carries QUIC through the loopback bridge, as the
// programs do it.
asio::awaitable<std::string> prove_over_stream(const Options& options, asio::ip::tcp::socket stream, std::string kind) {
    auto bridged = co_await net::quic_over_tcp(std::move(stream), options.is_host());
    if (!bridged) co_return "failed-bridge: " + bridged.error().display();
    auto proved = co_await prove_with_quic(options, std::move(bridged->quic), bridged->bridge_address);
    if (!proved) co_return "failed-quic: " + proved.error().display();
    co_return kind;
}

asio::awaitable<std::string> meet_and_prove(const Options& options, testing::MeetingServer server) {
    signal::RendezvousArgs args;
    args.server = server.address;
    args.pins = {server.pin};
    args.code = options.code;
    args.role = options.is_host() ? signal::Role::host : signal::Role::viewer;
    // The host on its QUIC port with a bounded wait (a lab case must end);
    // the viewer on a system port with its own 15 s.
    args.punch_port = options.is_host() ? 47700 : 0;
    args.wait_for_peer = options.is_host() ? 60s : 15s;
    args.allow_relay = options.allow_relay;
    args.stun_servers = std::vector<udp::endpoint>{server.stun};

    auto meeting = signal::rendezvous(std::move(args));
    auto met = co_await std::move(meeting);
    if (!met) {
        co_return std::string(met.error().punch_failed ? "failed-punch: " : "failed-rendezvous: ") +
            met.error().display();
    }
    if (auto* punched = std::get_if<signal::UdpOutcome>(&*met)) {
        const auto peer = punched->peer;
        const std::string kind = "udp " + punched->path;
        auto quic = net::make_endpoint(std::move(punched->socket), options.is_host());
        if (!quic) co_return "failed-endpoint: " + quic.error().display();
        auto proved = co_await prove_with_quic(options, std::move(*quic), peer);
        co_return proved ? kind : "failed-quic: " + proved.error().display();
    }
    if (auto* tcp = std::get_if<net::TcpPunchResult>(&*met)) {
        auto proving = prove_over_stream(options, std::move(tcp->stream), "tcp");
        co_return co_await std::move(proving);
    }
    auto& relay = std::get<signal::RelayOutcome>(*met);
    auto proving = prove_over_stream(options, std::move(relay.stream), "relay");
    co_return co_await std::move(proving);
}

int run_peer(const Options& options) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    auto finish = [&](const std::string& outcome) {
        say("OUTCOME " + outcome);
        // Dropped endpoints close their sockets on the pool: let that finish.
        guard.reset();
        for (int i = 0; i < 500 && !io.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io.stop();
        for (auto& t : threads) t.join();
        return outcome.starts_with(options.expect) ? 0 : 1;
    };

    std::optional<testing::MeetingServer> server;
    try {
        server = testing::meeting_server_from_environment();
    } catch (const std::exception& error) {
        return finish(std::string("failed-server: ") + error.what());
    }
    if (!server) return finish("failed-server: neither QV_TEST_SIGNAL_CONTROL nor QV_TEST_SIGNAL_SERVER is set");

    if (options.is_host()) {
        auto identity = net::generate_identity();
        if (!identity) return finish("failed-identity: " + identity.error().display());
        net::install_server_identity(*identity);
        const fs::path partial = options.dir / "host.fp.partial";
        std::ofstream(partial) << net::fingerprint_text(net::identity_fingerprint(*identity)) << "\n";
        fs::rename(partial, options.dir / "host.fp");  // the viewer never reads half of it
    }

    auto outcome = asio::co_spawn(io, meet_and_prove(options, *server), asio::use_future);
    // The rendezvous's own limits end it well before this; the wait only
    // keeps a hung case from hiding behind the test's time-out.
    if (outcome.wait_for(100s) != std::future_status::ready) return finish("failed-timeout");
    return finish(outcome.get());
}

}  // namespace
}  // namespace qv::natlab

int main(int argc, char** argv) {
    using namespace qv::natlab;
    std::map<std::string, std::string> values;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--no-relay") {
            options.allow_relay = false;
        } else if (i + 1 < argc) {
            values[key] = argv[++i];
        }
    }
    options.role = values["--role"];
    options.dir = values["--dir"];
    options.code = values["--code"];
    options.expect = values["--expect"];
    if ((options.role != "host" && options.role != "viewer") || options.dir.empty() || options.expect.empty()) {
        std::fprintf(stderr,
                     "usage: natlab_peer --role host|viewer --dir <folder> --code <code> --expect <outcome>"
                     " [--no-relay]\n");
        return 2;
    }
    return run_peer(options);
}
