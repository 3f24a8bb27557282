// A session that finds its host by connection code through a signalling
// server running beside this program (the test server, or the project's own
// under with_server.py --real): QUIC over the punched socket, and over the
// relay when relaying is forced.
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "held_until_host_closes.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/tcpbridge.hpp"
#include "qv/proto/code.hpp"
#include "qv/testing/environment.hpp"
#include "qv/testing/rendezvous_timings.hpp"
#include "qv/testing/signal_server.hpp"
#include "qv/testing/temp_folder.hpp"
#include "session/session.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

// Both ends start from this one value: run() derives the host's credential from it and gives the
// viewer the plain text, so neither side has to ask for a password.
constexpr std::string_view host_password = "tulp47";

// The host's end: the rendezvous as host, a server endpoint over what it
// found, one connection authenticated by the library, then "bye".
asio::awaitable<std::string> serve_by_code(signal::RendezvousArgs args, auth::Credential credential) {
    auto meeting = signal::rendezvous(std::move(args));
    auto met = co_await std::move(meeting);
    // A failure here doesn't fail the test directly. It comes back as text with the failed step in
    // front, the test prints it beside the viewer's error, and only "ok" means the host got
    // through.
    if (!met) co_return "rendezvous: " + met.error().error.display();
    net::QuicEndpoint endpoint;
    // Both roads fill the same endpoint: a punched UDP socket becomes a QUIC endpoint directly, a
    // relay stream goes through quic_over_tcp first. From accept() on, the code is the same for
    // both.
    if (auto* udp = std::get_if<signal::UdpOutcome>(&*met)) {
        auto made = net::make_endpoint(std::move(udp->socket), true);
        if (!made) co_return "endpoint: " + made.error().display();
        endpoint = std::move(*made);
    } else if (auto* relay = std::get_if<signal::RelayOutcome>(&*met)) {
        auto bridging = net::quic_over_tcp(std::move(relay->stream), true);
        auto bridged = co_await std::move(bridging);
        if (!bridged) co_return "bridge: " + bridged.error().display();
        endpoint = std::move(bridged->quic);
    } else {
        co_return "tcp outcome";
    }
    auto accepting = endpoint.endpoint.accept();
    auto connection = co_await std::move(accepting);
    if (!connection) co_return "accept: " + connection.error().display();
    auth::SharedLimiter limiter;
    const auto digest = net::identity_fingerprint(net::server_identity());
    auto checking = net::authenticate(*connection, auth::PasswordPolicy{credential}, limiter, digest);
    auto checked = co_await std::move(checking);
    if (!checked) co_return "auth: " + auth::display_auth_error(checked.error());
    connection->close(0, "bye");
    // The endpoint and connection are locals of this coroutine, so it waits for the close to
    // finish before returning destroys them.
    auto closing = connection->closed();
    co_await std::move(closing);
    co_return "ok";
}

class SessionByCode : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = qv::testing::meeting_server_from_environment();
        // A fatal failure in SetUp makes googletest skip the test body, which is why run() can
        // dereference server_ without checking it.
        if (!server_) GTEST_FAIL() << "no signalling server beside the test: run it through with_server.py";
    }

    struct Run {
        Result<SessionEnd> viewer;
        std::string host;
        std::vector<std::string> lines;
    };

    Run run() {
        asio::io_context io;
        // Without this guard the workers' io.run() could return at once, since nothing has been
        // spawned yet when they start.
        auto guard = asio::make_work_guard(io);
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

        // Each run meets under a fresh code. The host takes it as generated, the viewer through
        // code_to_string.
        const std::string code = proto::new_connection_code();
        signal::RendezvousArgs host_args;
        host_args.server = server_->address;
        host_args.pins = {server_->pin};
        host_args.code = code;
        host_args.role = signal::Role::host;
        host_args.stun_servers = std::vector<asio::ip::udp::endpoint>{};
        host_args.timings = qv::testing::short_rendezvous_timings();

        // The print callbacks hold these by shared pointer, so they stay valid for as long as a
        // copy of the callbacks does.
        auto lines = std::make_shared<std::vector<std::string>>();
        auto mutex = std::make_shared<std::mutex>();
        SessionContext context;
        ViewerOptions options;
        options.window = false;
        context.options = std::make_shared<const ViewerOptions>(options);
        context.target = CodeTarget{proto::code_to_string(code)};
        context.password = std::make_shared<SharedPassword>(std::string(host_password));
        context.reach.server = host_args.server;
        context.reach.pins = host_args.pins;
        context.reach.stun_servers = std::vector<asio::ip::udp::endpoint>{};
        context.reach.rendezvous_timings = qv::testing::short_rendezvous_timings();
        context.reach.wait_for_peer = 10s;
        // folder_ belongs to the fixture, so the trust file written by the first run() is still
        // there for the second. The relayed half relies on this to be counted as connection 2.
        context.trust_path = folder_.path / "trust.json";
        context.last_code_file = folder_.path / "last-code.txt";
        context.out.print = [lines, mutex](std::string_view line) {
            std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        };
        context.out.eprint = context.out.print;
        // Calls run in place on an io worker here, so a slow one occupies one of the three
        // threads.
        context.blocking = [](std::function<void()> call) -> asio::awaitable<void> {
            call();
            co_return;
        };
        context.after_auth = held_until_host_closes;
        context.now = [] { return std::uint64_t{1000}; };

        const auto credential = auth::derive_credential(host_password).value();
        auto hosting = asio::co_spawn(io, serve_by_code(host_args, credential), asio::use_future);
        auto viewing = asio::co_spawn(io, run_session(context, false), asio::use_future);
        // The waits run in turn: up to 60 s for the viewer, then up to 30 s more for the host, so
        // 90 s at worst. If the viewer times out, the host isn't waited for.
        const bool ended =
            viewing.wait_for(60s) == std::future_status::ready && hosting.wait_for(30s) == std::future_status::ready;
        if (!ended) {
            ADD_FAILURE() << "the session or the host did not end";
            // Returning isn't possible here: the workers are still joinable, and the coroutines
            // may still be using this function's locals.
            std::abort();
        }
        Run result{viewing.get(), hosting.get(), {}};
        guard.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        // Read without the mutex, which is sound only after the joins, when no worker can print
        // any more.
        result.lines = *lines;
        return result;
    }

    // Matches any part of a line, so expected texts can leave out what varies, such as ports.
    static bool has(const std::vector<std::string>& lines, std::string_view part) {
        for (const auto& line : lines) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    qv::testing::TempFolder folder_;
    std::optional<qv::testing::MeetingServer> server_;
};

TEST_F(SessionByCode, PunchedThenRelayed) {
    {
        // An inherited QV_FORCE_RELAY would spoil the punching half, so it is overridden for this
        // block only.
        qv::testing::ScopedEnv unforced("QV_FORCE_RELAY", std::nullopt);
        auto punched = run();
        ASSERT_TRUE(punched.viewer) << punched.viewer.error().display() << "; host: " << punched.host;
        EXPECT_EQ(punched.viewer->kind, SessionEndKind::HostEnded);
        EXPECT_EQ(punched.host, "ok");
        EXPECT_TRUE(has(punched.lines, "直接公网打洞（跳过局域网探测）…"));
        EXPECT_TRUE(has(punched.lines, "P2P 直连已建立："));
        EXPECT_TRUE(has(punched.lines, "（打洞）"));
        EXPECT_TRUE(has(punched.lines, "访问密码：校验通过"));
    }
    {
        qv::testing::ScopedEnv forced("QV_FORCE_RELAY", "1");
        // Has to come second: the recognition check below needs the host already recorded by the
        // punched run.
        auto relayed = run();
        ASSERT_TRUE(relayed.viewer) << relayed.viewer.error().display() << "; host: " << relayed.host;
        EXPECT_EQ(relayed.host, "ok");
        EXPECT_TRUE(has(relayed.lines, "服务器中转已建立："));
        // The relay's address, not the loopback bridge's that QUIC talks to.
        const std::string relay = server_->address;
        EXPECT_TRUE(has(relayed.lines, "已连接：" + relay + "（服务器中转）")) << relay;
        // Same host, found again through another road: recognised, not new.
        EXPECT_TRUE(has(relayed.lines, "已识别这台被控端（第 2 次连接"));
    }
}

}  // namespace
}  // namespace qv::viewer
