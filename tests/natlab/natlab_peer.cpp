// One side of a NAT lab case, run inside a network namespace: learn the
// mapped address from the test server's STUN responder, swap candidates with the other
// side, punch UDP (8 s), fall back to TCP simultaneous open, and prove the
// path with a QUIC connection that presents the host's identity and carries
// data both ways. Prints one "OUTCOME ..." line and exits 0 when it matches
// --expect.
//
//   natlab_peer peer --role host|viewer --dir <shared folder> --lan <own ip>
//                    --stun <ip:port> --expect udp|tcp|failed [--no-tcp]
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>

#include "file_signalling.hpp"
#include "punch/punch_socket.hpp"
#include "qv/net/identity.hpp"
#include "qv/net/punch.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/net/stun.hpp"
#include "qv/net/tcpbridge.hpp"
#include "qv/net/tcppunch.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::natlab {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr net::PunchToken lab_token{0x51, 0x56, 0x4c, 0x41, 0x42, 0x30, 0x30, 0x31};

void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

udp::endpoint parse_endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    return {asio::ip::make_address(text.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))};
}

// The mapping of the punch socket through the router, as the project's STUN
// client learns it from the test server's STUN responder.
std::optional<udp::endpoint> mapped_address(net::NativeSocket socket, const udp::endpoint& stun_server) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto answers = net::stun_query(socket, std::span(&stun_server, 1), 800ms);
        for (const auto& answer : answers) {
            if (answer.mapped.port() != 0) return answer.mapped;
        }
    }
    return std::nullopt;
}

struct Options {
    std::string role;
    fs::path dir;
    std::string lan;
    udp::endpoint stun;
    std::string expect;
    bool tcp = true;
    bool is_host() const { return role == "host"; }
    std::string peer_role() const { return is_host() ? "viewer" : "host"; }
};

// QUIC over whatever the rendezvous found: the viewer pins the host's
// fingerprint, sends "ping from viewer", and reads "pong from host".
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
    auto host_fp = std::ifstream(options.dir / "host.fp");
    std::string expected_text;
    host_fp >> expected_text;
    auto connecting = quic.endpoint.connect(peer, std::string(net::quic_server_name), std::chrono::steady_clock::now() + 10s);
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

asio::awaitable<std::string> tcp_then_quic(const Options& options, std::optional<asio::ip::address_v4> public_ip) {
    FileSignalling signalling(options.dir / (options.role + ".tcp"), options.dir / (options.peer_role() + ".tcp"));
    net::TcpPunchArgs args;
    args.public_address = public_ip;
    args.side = options.is_host() ? net::TcpPunchSide::Host : net::TcpPunchSide::Viewer;
    const auto lan = asio::ip::make_address_v4(options.lan);
    args.gather = [lan](const std::optional<asio::ip::address_v4>& public_address, std::span<const std::uint16_t> ports) {
        std::vector<Candidate> list;
        if (public_address) {
            for (auto port : ports) list.push_back({"tcp-srflx", public_address->to_string(), port, 0x64C350FF});
        }
        for (auto port : ports) list.push_back({"tcp-host", lan.to_string(), port, 0x7EEA60FF});
        return list;
    };
    auto punched = co_await net::tcp_punch(signalling, std::move(args));
    if (!punched) {
        co_return std::string(punched.error().punch_failed ? "failed-punch: " : "failed-signalling: ") +
            punched.error().display();
    }
    auto bridged = co_await net::quic_over_tcp(std::move(punched->stream), options.is_host());
    if (!bridged) co_return "failed-bridge: " + bridged.error().display();
    auto proved = co_await prove_with_quic(options, std::move(bridged->quic), bridged->bridge_address);
    if (!proved) co_return "failed-quic: " + proved.error().display();
    co_return "tcp";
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
        const bool matched = outcome.starts_with(options.expect);
        return matched ? 0 : 1;
    };

    if (options.is_host()) {
        auto identity = net::generate_identity();
        if (!identity) return finish("failed-identity: " + identity.error().display());
        net::install_server_identity(*identity);
        std::ofstream(options.dir / "host.fp") << net::fingerprint_text(net::identity_fingerprint(*identity)) << "\n";
    }

    auto socket = net::bind_punch_socket(io.get_executor(), options.is_host() ? 47700 : 0);
    if (!socket) return finish("failed-bind: " + socket.error().display());
    const auto port = socket->local_endpoint().port();
    const auto mapped = mapped_address(socket->native_handle(), options.stun);
    say("mapped " + (mapped ? mapped->address().to_string() + ":" + std::to_string(mapped->port()) : "none"));

    std::vector<Candidate> ours{{"host", options.lan, port, 0x7EEA60FF}};
    if (mapped) ours.push_back({"srflx", mapped->address().to_string(), mapped->port(), 0x64C350FF});
    write_candidates(options.dir / (options.role + ".udp"), ours);
    const auto theirs = wait_for_candidates(options.dir / (options.peer_role() + ".udp"), 20s);
    if (!theirs) return finish("failed-exchange");
    std::vector<udp::endpoint> targets;
    for (const auto& c : *theirs) targets.emplace_back(asio::ip::make_address(c.addr), c.port);

    auto duplicate = net::duplicate_socket(*socket);
    if (!duplicate) return finish("failed-duplicate: " + duplicate.error().display());
    const auto punched = net::udp_punch(duplicate->get(), lab_token, targets, 8000ms);
    *duplicate = net::SocketDuplicate();

    std::optional<asio::ip::address_v4> public_ip;
    if (mapped && mapped->address().is_v4()) public_ip = mapped->address().to_v4();

    std::future<std::string> outcome;
    if (punched) {
        const auto peer = punched->peer;
        say(std::string("punched ") + (punched->inbound ? "p2p-in " : "p2p-out ") + peer.address().to_string() + ":" +
            std::to_string(peer.port()));
        auto quic = net::make_endpoint(std::move(*socket), options.is_host());
        if (!quic) return finish("failed-endpoint: " + quic.error().display());
        outcome = asio::co_spawn(
            io,
            [&options, quic = std::move(*quic), peer]() mutable -> asio::awaitable<std::string> {
                auto proved = co_await prove_with_quic(options, std::move(quic), peer);
                co_return proved ? std::string("udp") : "failed-quic: " + proved.error().display();
            },
            asio::use_future);
    } else if (!options.tcp) {
        return finish("failed-udp");
    } else {
        socket->close();
        say("UDP punch failed; TCP simultaneous open");
        outcome = asio::co_spawn(io, tcp_then_quic(options, public_ip), asio::use_future);
    }
    if (outcome.wait_for(60s) != std::future_status::ready) return finish("failed-timeout");
    return finish(outcome.get());
}

}  // namespace
}  // namespace qv::natlab

int main(int argc, char** argv) {
    using namespace qv::natlab;
    if (argc < 2 || std::string(argv[1]) != "peer") {
        std::fprintf(stderr, "usage: natlab_peer peer --role ... (see the source)\n");
        return 2;
    }
    std::map<std::string, std::string> values;
    Options options;
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        if (key == "--no-tcp") {
            options.tcp = false;
        } else if (i + 1 < argc) {
            values[key] = argv[++i];
        }
    }
    options.role = values["--role"];
    options.dir = values["--dir"];
    options.lan = values["--lan"];
    options.stun = parse_endpoint(values["--stun"]);
    options.expect = values["--expect"];
    if (options.role != "host" && options.role != "viewer") return 2;
    return run_peer(options);
}
