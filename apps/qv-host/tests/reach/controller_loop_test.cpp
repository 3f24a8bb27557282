// The controller loop driven by a script: transports that appear (or never
// do) at given moments of a manual clock, endpoints whose connections arrive
// late or fail (or, where what the viewer is told matters, hand out a real
// loopback connection), and a fake authentication and session.
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quic_pair.hpp"
#include "qv/net/close_codes.hpp"
#include "reach/controller_loop.hpp"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = Result<signal::RendezvousOutcome, signal::RendezvousError>;

const Clock::time_point start_time = Clock::time_point{} + std::chrono::hours(1000);

// Time moves only when the loop sleeps; things scheduled for a moment run
// as soon as the clock has passed it.
class ManualClock final : public LoopClock {
public:
    Clock::time_point now() override { return now_; }
    asio::awaitable<void> sleep(std::chrono::milliseconds length) override {
        now_ += length;
        run_due();
        co_await yield();
    }
    // Completes once the clock has reached `moment`, or nothing when the
    // waiting operation is abandoned (cancelled) first.
    asio::awaitable<bool> until(Clock::time_point moment) {
        while (now_ < moment) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return false;
            co_await yield();
        }
        co_return true;
    }
    void at(std::chrono::milliseconds offset, std::function<void()> action) {
        due_.push_back({start_time + offset, std::move(action)});
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_time);
    }

private:
    static asio::awaitable<void> yield() {
        auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
    }
    void run_due() {
        for (auto& [moment, action] : due_) {
            if (action && moment <= now_) std::exchange(action, nullptr)();
        }
    }
    Clock::time_point now_ = start_time;
    std::vector<std::pair<Clock::time_point, std::function<void()>>> due_;
};

// One connection of an endpoint: when it arrives (ms after the endpoint was
// made) and what accept gives then: a failure, or the connection (an empty
// one unless the test hands it a real one).
struct Arrival {
    int at_ms;
    bool ok = true;
    net::Connection connection = {};
};

struct EndpointRecord {
    std::string kind;                 // "local", "punched", "tcp"
    int accept_calls = 0;             // while it waited for a controller
    bool refusing_newcomers = false;  // during a session, or once a fallback's pause is over
    int turned_away = 0;              // arrivals accepted while refusing newcomers
    std::vector<std::string> closes;
};

class ScriptedEndpoint final : public ControllerEndpoint {
public:
    ScriptedEndpoint(ManualClock& clock, std::deque<Arrival> arrivals, std::shared_ptr<EndpointRecord> record)
        : clock_(clock), born_(clock.now()), arrivals_(std::move(arrivals)), record_(std::move(record)) {}

    asio::awaitable<Result<net::Connection>> accept() override {
        if (!record_->refusing_newcomers) ++record_->accept_calls;
        while (!closed_) {
            if (!arrivals_.empty() && clock_.now() >= born_ + std::chrono::milliseconds(arrivals_.front().at_ms)) {
                const Arrival next = arrivals_.front();
                arrivals_.pop_front();
                if (record_->refusing_newcomers) ++record_->turned_away;
                if (!next.ok) co_return fail("接受 QUIC 连接失败", Error("handshake timed out"));
                co_return next.connection;
            }
            auto waiting = clock_.until(clock_.now() + std::chrono::milliseconds(1));
            co_await std::move(waiting);
        }
        co_return fail("endpoint 已关闭");
    }
    void close(std::uint64_t code, std::string_view reason) override {
        closed_ = true;
        record_->closes.push_back(fmt::format("{} {}", code, reason));
    }
    void refuse_newcomers() override { record_->refusing_newcomers = true; }
    std::uint16_t local_port() const override { return 47777; }

private:
    ManualClock& clock_;
    Clock::time_point born_;
    std::deque<Arrival> arrivals_;
    std::shared_ptr<EndpointRecord> record_;
    bool closed_ = false;
};

// One rendezvous: after `after_ms`, the outcome; never when there is none.
struct Meeting {
    int after_ms = 0;
    std::function<Outcome(asio::io_context&)> outcome;
};

class ScriptedTransports final : public TransportFactory {
public:
    ScriptedTransports(asio::io_context& io, ManualClock& clock) : io_(io), clock_(clock) {}

    asio::awaitable<Outcome> rendezvous(std::string code) override {
        codes.push_back(code);
        rendezvous_at_ms.push_back(clock_.elapsed().count());
        Meeting meeting = meetings.empty() ? Meeting{} : meetings.front();
        if (!meetings.empty()) meetings.pop_front();
        const auto moment =
            meeting.outcome ? clock_.now() + std::chrono::milliseconds(meeting.after_ms) : Clock::time_point::max();
        auto waiting = clock_.until(moment);
        const bool reached = co_await std::move(waiting);
        if (!reached) {
            ++abandoned;
            co_return std::unexpected(signal::RendezvousError{Error("abandoned"), false});
        }
        co_return meeting.outcome(io_);
    }
    asio::awaitable<Result<ControllerEndpointPtr>> bind_local(std::uint16_t port) override {
        bound_ports.push_back(port);
        held_ = taken_binds > 0;
        if (held_) {
            --taken_binds;
            co_return fail(fmt::format("绑定 UDP {} 失败", port), Error("Address already in use"));
        }
        co_return make("local");
    }
    asio::awaitable<bool> port_taken(std::uint16_t port) override {
        probed_ports.push_back(port);
        co_return held_;
    }
    Result<ControllerEndpointPtr> on_punched_socket(asio::ip::udp::socket) override { return make("punched"); }
    asio::awaitable<Result<ControllerEndpointPtr>> over_tcp(asio::ip::tcp::socket) override { co_return make("tcp"); }

    std::deque<Meeting> meetings;
    std::deque<std::deque<Arrival>> endpoint_scripts;
    std::vector<std::shared_ptr<EndpointRecord>> endpoints;
    std::vector<std::string> codes;
    std::vector<long long> rendezvous_at_ms;  // when each rendezvous began
    std::vector<std::uint16_t> bound_ports;
    std::vector<std::uint16_t> probed_ports;
    // The next binds of the local port that find it held by another program.
    int taken_binds = 0;
    int abandoned = 0;

private:
    bool held_ = false;  // the last bind found the port held
    ControllerEndpointPtr make(std::string kind) {
        auto record = std::make_shared<EndpointRecord>(EndpointRecord{std::move(kind)});
        endpoints.push_back(record);
        std::deque<Arrival> script;
        if (!endpoint_scripts.empty()) {
            script = std::move(endpoint_scripts.front());
            endpoint_scripts.pop_front();
        }
        return std::make_shared<ScriptedEndpoint>(clock_, std::move(script), record);
    }
    asio::io_context& io_;
    ManualClock& clock_;
};

// TCP simultaneous open comes only after the pairing, and fails marked so.
Outcome punch_failed() {
    signal::RendezvousError error{Error("TCP 打洞超时", Error("no candidate answered")), true};
    error.paired = true;
    return std::unexpected(error);
}
// A failure after the server had paired the host with a viewer.
Outcome peer_left() {
    signal::RendezvousError error{Error("对端断开：对方取消"), false};
    error.paired = true;
    return std::unexpected(error);
}
Outcome server_down() {
    return std::unexpected(signal::RendezvousError{Error("连接信令服务器失败", Error("connection refused")), false});
}

struct LoopRig {
    LoopRig() : transports(io, clock) {  // io is only stored here
        context.code_state = std::make_shared<CodeState>("abcdefghjk");
        context.listen_port = 47777;
        context.server = "signal.example:47900";
        context.deadline = start_time + std::chrono::seconds(20);
    }

    // Runs the loop to its end (the deadline at the latest) and returns its result.
    Result<void> run() {
        ControllerLoopServices services;
        services.transports = std::shared_ptr<TransportFactory>(&transports, [](TransportFactory*) {});
        services.clock = std::shared_ptr<LoopClock>(&clock, [](LoopClock*) {});
        services.output = HostOutput{[this](std::string_view l) { lines.push_back(fmt::format("out {}", l)); },
                                     [this](std::string_view l) { lines.push_back(fmt::format("err {}", l)); }};
        services.spawn_lan_responder = [this](std::uint16_t port) { responder_ports.push_back(port); };
        services.authenticate = [this](net::Connection, std::optional<asio::ip::udp::endpoint> far_end,
                                       auth::Admission claim,
                                       std::function<void()> began) -> asio::awaitable<std::optional<ControllerVisit>> {
            ++authentications;
            far_ends.push_back(far_end ? fmt::format("{}:{}", far_end->address().to_string(), far_end->port()) : "-");
            if (!exchanges_ms.empty()) {
                // A stranger that begins the exchange and stalls until the
                // host's limit refuses it.
                const auto lasts = std::chrono::milliseconds(exchanges_ms.front());
                exchanges_ms.pop_front();
                began();
                auto waiting = clock.until(clock.now() + lasts);
                if (!co_await std::move(waiting)) ++abandoned_authentications;
                co_return std::nullopt;
            }
            if (!stalled_authentications.empty() && stalled_authentications.front()) {
                // A peer that opens no stream (or, when told, a viewer that
                // began the exchange and whose user is still typing):
                // nothing ends this wait but the loop dropping it.
                stalled_authentications.pop_front();
                if (!began_exchanges.empty()) {
                    if (began_exchanges.front()) began();
                    began_exchanges.pop_front();
                }
                auto waiting = clock.until(Clock::time_point::max());
                (void)co_await std::move(waiting);
                ++abandoned_authentications;
                co_return std::nullopt;
            }
            if (!stalled_authentications.empty()) stalled_authentications.pop_front();
            const bool refuse = !refusals.empty() && refusals.front();
            if (!refusals.empty()) refusals.pop_front();
            if (refuse) {
                // A stranger that never spoke, or one refused for a lock-out,
                // from one of three addresses.
                if (turned_away) {
                    const auto last = static_cast<unsigned char>(1 + authentications % 3);
                    const asio::ip::address_v4 from({192, 0, 2, last});
                    if (lock_out_ends) {
                        (void)turned_away->tell_lock_refusal(from, *lock_out_ends);
                    } else {
                        turned_away->note(from);
                    }
                }
                co_return std::nullopt;
            }
            if (!claim()) co_return std::nullopt;
            co_return ControllerVisit{"192.0.2.7:5000", clock.now()};
        };
        services.run_session = [this](net::Connection, ControllerVisit) -> asio::awaitable<Result<void>> {
            if (++sessions == 1) first_session_ms = clock.elapsed().count();
            co_await clock.sleep(std::chrono::milliseconds(2000));
            if (!session_failures.empty() && session_failures.front()) {
                session_failures.pop_front();
                co_return fail("打开编码器失败", Error("no encoder"));
            }
            if (!session_failures.empty()) session_failures.pop_front();
            co_return Result<void>{};
        };
        // As the tray's end does in the program.
        services.end_program = [this] {
            ++ends;
            flags.request_exit();
        };
        services.turned_away = turned_away;
        services.note_in_connection_log = [this](std::string_view line) { connection_log.emplace_back(line); };
        std::optional<Result<void>> ended;
        asio::co_spawn(io, run_controller_loop(context, flags, std::move(services)),
                       [&ended](std::exception_ptr, Result<void> result) { ended = std::move(result); });
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (!ended && Clock::now() < limit) io.run_one_for(std::chrono::milliseconds(100));
        // What the loop abandoned last gets a moment to unwind; the rest goes with the runtime.
        for (int i = 0; i < 1000; ++i) io.poll_one();
        io.stop();
        if (!ended) {
            ADD_FAILURE() << "the loop did not end";
            return fail("not ended");
        }
        return *ended;
    }

    // Each rendezvous (which takes 100 ms to fail) was followed by the given
    // pause, give or take the ticks, before the next began.
    void expect_pauses_between_rendezvous(std::span<const long long> pauses) const {
        ASSERT_GT(transports.rendezvous_at_ms.size(), pauses.size());
        for (std::size_t i = 0; i < pauses.size(); ++i) {
            const long long gap = transports.rendezvous_at_ms.at(i + 1) - transports.rendezvous_at_ms.at(i);
            const bool within = gap >= pauses[i] + 100 && gap <= pauses[i] + 100 + 2 * loop_tick.count();
            EXPECT_TRUE(within) << "pause " << i + 1 << " (after rendezvous " << i + 1 << " of "
                                << transports.rendezvous_at_ms.size() << "): expected " << pauses[i]
                                << " ms, the next rendezvous began " << gap - 100 << " ms after this one failed";
        }
    }

    // 400 strangers in 40 s, one every 100 ms from three addresses, each
    // refused, and the loop's first 150 s: its lines that sum them up.
    std::vector<std::string> summaries_of_refused_strangers() {
        context.no_server = true;
        context.deadline = start_time + std::chrono::seconds(150);
        turned_away = std::make_shared<TurnedAwayTally>();
        std::deque<Arrival> strangers;
        for (int i = 1; i <= 400; ++i) strangers.push_back({i * 100});
        refusals.assign(400, true);
        transports.endpoint_scripts = {strangers};
        EXPECT_TRUE(run());
        EXPECT_EQ(authentications, 400);
        std::vector<std::string> summaries;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(summaries),
                     [](const std::string& line) { return line.starts_with("out 最近一分钟"); });
        return summaries;
    }

    int count(std::string_view line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }
    bool has_line_starting(std::string_view prefix) const {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    }

    ManualClock clock;
    ScriptedTransports transports;
    LoopContext context;
    HostFlags flags;
    std::vector<std::string> lines;
    std::vector<std::uint16_t> responder_ports;
    std::deque<bool> refusals;                       // true: refuse that authentication
    std::deque<bool> session_failures;               // true: that session cannot start
    std::deque<bool> stalled_authentications;        // true: that authentication never ends by itself
    std::deque<bool> began_exchanges;                // true: that stalled one's viewer has begun the exchange
    std::deque<int> exchanges_ms;                    // begun at once and refused after that long, before the above
    std::shared_ptr<TurnedAwayTally> turned_away;    // refusals are noted here when set
    std::optional<Clock::time_point> lock_out_ends;  // set: the refusals are for this lock-out
    std::vector<std::string> connection_log;
    int authentications = 0;
    std::vector<std::string> far_ends;  // what each authentication was told of the peer, "-" for nothing
    int abandoned_authentications = 0;
    int sessions = 0;
    long long first_session_ms = -1;
    int ends = 0;
    // Last, so that it goes first: the coroutines it still holds use the members above.
    asio::io_context io;
};

class ControllerLoopTest : public ::testing::Test, public LoopRig {};

TEST_F(ControllerLoopTest, LocalWaitServesOneControllerPerEndpoint) {
    context.no_server = true;
    transports.endpoint_scripts = {{{300}}, {}};
    ASSERT_TRUE(run());

    EXPECT_EQ(lines.front(), "out 已禁用信令（--no-server）：只在局域网内等待直连（UDP 47777）");
    EXPECT_EQ(lines.at(1), "out 等待控制端连接 UDP 47777 …") << "no relay without signalling";
    EXPECT_EQ(transports.bound_ports, (std::vector<std::uint16_t>{47777, 47777})) << "a new endpoint per controller";
    EXPECT_EQ(responder_ports, (std::vector<std::uint16_t>{47777, 0, 47777, 0}))
        << "the bound port is advertised while its endpoint listens";
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(transports.endpoints.at(0)->closes, (std::vector<std::string>{"0 bye"}));
    EXPECT_EQ(transports.endpoints.at(1)->closes, (std::vector<std::string>{"0 bye"})) << "closed at the deadline";
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(transports.codes.empty()) << "no signalling with --no-server";
}

TEST_F(ControllerLoopTest, CodeChangeWhileWaitingInSignallingRegistersAgain) {
    clock.at(std::chrono::milliseconds(600), [this] {
        context.code_state->set("mnpqrstuvw");
        flags.mark_code_changed();
    });
    ASSERT_TRUE(run());

    EXPECT_EQ(transports.abandoned, 2) << "the first registration and the last (at the deadline) are dropped";
    ASSERT_EQ(transports.codes.size(), 2u);
    EXPECT_EQ(transports.codes.at(0), "abcdefghjk");
    EXPECT_EQ(transports.codes.at(1), "mnpqrstuvw");
    EXPECT_EQ(count("out 连接码已更换，重新建立信道 …"), 1);
    EXPECT_EQ(lines.size(), 1u) << "the deadline ends the program without a line";
    EXPECT_EQ(ends, 1);
    EXPECT_LE(clock.elapsed(), std::chrono::milliseconds(20250)) << "ended at the first tick past the deadline";
}

TEST_F(ControllerLoopTest, CodeChangeWhileAcceptingClosesTheEndpoint) {
    context.no_server = true;
    clock.at(std::chrono::milliseconds(1000), [this] { flags.mark_code_changed(); });
    ASSERT_TRUE(run());

    ASSERT_GE(transports.endpoints.size(), 2u);
    EXPECT_EQ(transports.endpoints.at(0)->closes, (std::vector<std::string>{"0 bye"}));
    EXPECT_EQ(count("out 连接码已更换，重新建立信道 …"), 1);
    EXPECT_EQ(transports.endpoints.size(), 2u) << "one change, one new attempt";
}

TEST_F(ControllerLoopTest, ExitRequestAbandonsTheSetUpAndEndsTheProgram) {
    clock.at(std::chrono::milliseconds(900), [this] { flags.request_exit(); });
    ASSERT_TRUE(run());
    EXPECT_EQ(transports.abandoned, 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(ends, 1);
    EXPECT_LE(clock.elapsed(), std::chrono::milliseconds(1000));
}

TEST_F(ControllerLoopTest, NamedServerDownIsRetriedEverySecondWithoutFallingBack) {
    context.server_explicit = "signal.example:47900";
    context.deadline = start_time + std::chrono::milliseconds(3500);
    for (int i = 0; i < 5; ++i) transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    ASSERT_TRUE(run());

    const std::string failure =
        "err 建立通道失败（1 秒后重试）：信令建连失败（指定的 signal.example:47900）: 连接信令服务器失败: connection refused";
    EXPECT_EQ(count(failure), 3);
    EXPECT_TRUE(transports.bound_ports.empty()) << "a named server never falls back to the local network";
    EXPECT_TRUE(responder_ports.empty());
}

TEST_F(ControllerLoopTest, BuiltInServerDownFallsBackToTheLocalNetworkForOneAttempt) {
    transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    transports.endpoint_scripts = {{{200}}};
    ASSERT_TRUE(run());

    EXPECT_EQ(lines.at(0), "err 信令暂不可用（连接信令服务器失败）");
    EXPECT_EQ(lines.at(1), "out 本次退回纯局域网：同网段的控制端仍可用连接码直连");
    EXPECT_EQ(lines.at(2), "out 等待控制端连接 UDP 47777 …") << "no relay on the local network";
    EXPECT_EQ(responder_ports, (std::vector<std::uint16_t>{47777, 0})) << "named only while the endpoint listens";
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(transports.codes.size(), 2u) << "the next attempt tries signalling again";
}

// A build that names no server has no signalling to go back to: it says so
// once and waits on the local network for as long as the attempt lasts.
TEST_F(ControllerLoopTest, WithoutAnyServerTheLocalNetworkIsTheOnlyWayAndNotRetried) {
    context.server_known = false;
    context.deadline = start_time + std::chrono::seconds(90);
    ASSERT_TRUE(run());
    EXPECT_TRUE(transports.codes.empty()) << "no rendezvous without a server";
    EXPECT_EQ(lines.at(0), "err 信令暂不可用（本构建没有内置信令服务器）");
    EXPECT_EQ(count("out 本次退回纯局域网：同网段的控制端仍可用连接码直连"), 1);
    EXPECT_EQ(responder_ports, (std::vector<std::uint16_t>{47777, 0})) << "the endpoint closed at the deadline";
}

// While the built-in server stays down, each fallback waits on the local
// network twice as long as the one before, up to a minute, and then tries
// signalling again; a server that answers starts the pauses short again.
TEST_F(ControllerLoopTest, FallbacksTrySignallingAgainAfterAGrowingPause) {
    context.deadline = start_time + std::chrono::seconds(300);
    for (int i = 0; i < 6; ++i) transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    transports.meetings.push_back({100, [](asio::io_context& io) -> Outcome {
                                       return signal::UdpOutcome{asio::ip::udp::socket(io), {}, "p2p-in"};
                                   }});
    transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    ASSERT_TRUE(run());

    ASSERT_GE(transports.rendezvous_at_ms.size(), 9u);
    const long long pauses[] = {5000, 10000, 20000, 40000, 60000, 60000};
    expect_pauses_between_rendezvous(pauses);
    // After the rendezvous that met a peer (and its 15 s without a
    // handshake), the next fallback waits 5 s again.
    const long long after_success = transports.rendezvous_at_ms.at(8) - transports.rendezvous_at_ms.at(7);
    EXPECT_LE(after_success, 5100 + 2 * loop_tick.count());
    EXPECT_EQ(count("out 本次退回纯局域网：同网段的控制端仍可用连接码直连"), 7);
    for (const auto& endpoint : transports.endpoints) {
        if (endpoint->kind == "local") EXPECT_EQ(endpoint->closes, (std::vector<std::string>{"0 bye"}));
    }
}

// The pause never cuts a viewer on the local network that has begun giving
// the password (its user may still be typing): signalling waits until it is
// done.
TEST_F(ControllerLoopTest, FallbackWaitOutlastsAnAuthenticationUnderWay) {
    context.deadline = start_time + std::chrono::seconds(30);
    transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    transports.endpoint_scripts = {{{4000}}};
    stalled_authentications = {true};
    began_exchanges = {true};
    ASSERT_TRUE(run());
    EXPECT_EQ(transports.codes.size(), 1u);
    EXPECT_EQ(abandoned_authentications, 1) << "dropped only at the deadline";
}

// Connections of the pause that never begin the exchange (their users may
// still be at the prompts) hold the host for the grace after it and no
// longer: strangers that keep some open do not keep it off its server.
// Meanwhile nobody new is let in, nor sent there by the LAN responder.
TEST_F(ControllerLoopTest, FallbackWaitGivesTheSilentConnectionsOfItsPauseTheGraceOnly) {
    context.deadline = start_time + std::chrono::seconds(60);
    transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    transports.endpoint_scripts = {{{1000}, {3000}, {4500}, {8000}}};
    stalled_authentications = {true, true, true};
    ASSERT_TRUE(run());
    ASSERT_EQ(transports.codes.size(), 2u) << "signalling was never tried again";
    const long long grace_over = 100 + fallback_wait_first.count() + fallback_begin_grace.count();
    EXPECT_GE(transports.rendezvous_at_ms.at(1), grace_over) << "the silent ones were cut before the grace ran out";
    EXPECT_LE(transports.rendezvous_at_ms.at(1), grace_over + 2 * loop_tick.count());
    EXPECT_EQ(abandoned_authentications, 3);
    EXPECT_EQ(authentications, 3) << "a newcomer after the pause was let in";
    const EndpointRecord& lan = *transports.endpoints.at(0);
    EXPECT_EQ(lan.turned_away, 1);
    EXPECT_EQ(lan.closes, (std::vector<std::string>{"0 bye"}));
    EXPECT_EQ(responder_ports, (std::vector<std::uint16_t>{47777, 0, 0})) << "the port is named until the pause ends";
}

// The loop on a real connection between two loopback endpoints (`host`,
// `viewer`); both bases have an `io` and a `run`: the loop's are LoopRig's.
class ControllerLoopOnQuic : public testing::QuicPair, public LoopRig {};

// A handshake under way when the turn's pause ends (a silent connection of
// the pause keeps the turn open) completes into a connection that is not
// served: its viewer is told that the host went back to its server, with
// the busy code, not that anything failed.
TEST_F(ControllerLoopOnQuic, AHandshakeCompletedAfterThePauseIsToldTheHostWentBackToItsServer) {
    context.deadline = start_time + std::chrono::seconds(30);
    transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    transports.endpoint_scripts = {{{1000}, {static_cast<int>(fallback_wait_first.count()) + 2000, true, host}}};
    stalled_authentications = {true};
    ASSERT_TRUE(LoopRig::run());
    EXPECT_EQ(authentications, 1) << "the connection that came after the pause was authenticated";
    EXPECT_EQ(transports.endpoints.at(0)->turned_away, 1);
    for (int i = 0; i < 250 && !viewer.close_reason(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto closed = viewer.close_reason();
    ASSERT_TRUE(closed) << "the host never closed the connection";
    EXPECT_EQ(closed->kind, net::CloseReason::Kind::PeerApplication);
    EXPECT_EQ(closed->code, net::close_code_busy);
    EXPECT_EQ(closed->reason, net::close_reason_back_to_server);
}

// Strangers who begin the exchange and stall, one after another through the
// fallback, hold the host on the local network only until the exchanges
// begun within its pause are over: newcomers after it are told it is busy.
TEST_F(ControllerLoopTest, FallbackWaitEndsOnceTheExchangesBegunWithinThePauseAreOver) {
    context.deadline = start_time + std::chrono::seconds(40);
    transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    constexpr int exchange_ms = 6000;
    std::deque<Arrival> chain;
    for (int at = 500; at <= 28500; at += 2000) {
        chain.push_back({at});
        exchanges_ms.push_back(exchange_ms);
    }
    transports.endpoint_scripts = {chain};
    ASSERT_TRUE(run());

    ASSERT_GE(transports.rendezvous_at_ms.size(), 2u) << "signalling was never tried again";
    // Those that came at 500, 2500 and 4500 ms began within the pause.
    EXPECT_EQ(authentications, 3);
    EXPECT_LE(transports.rendezvous_at_ms.at(1), 100 + 4500 + exchange_ms + 2 * loop_tick.count());
    const EndpointRecord& lan = *transports.endpoints.at(0);
    EXPECT_TRUE(lan.refusing_newcomers);
    EXPECT_GE(lan.turned_away, 2) << "those who came after the pause were not told the host is busy";
    EXPECT_EQ(lan.closes, (std::vector<std::string>{"0 bye"}));
}

// Every failure after the server paired the host with a viewer (the peer's
// bye, a TCP punch failure) shows the server works: the fallback count starts
// again, and the host is back in signalling after the shortest pause. A punch
// failure is still retried after a second. (The pauses of every sequence of
// ends are FallbackPauses' table; here the loop serves them.)
TEST_F(ControllerLoopTest, APairingBetweenServerFailuresStartsThePausesShortAgain) {
    context.deadline = start_time + std::chrono::seconds(60);
    const std::function<Outcome(asio::io_context&)> down = [](asio::io_context&) { return server_down(); };
    const std::function<Outcome(asio::io_context&)> left = [](asio::io_context&) { return peer_left(); };
    const std::function<Outcome(asio::io_context&)> punch = [](asio::io_context&) { return punch_failed(); };
    for (const auto& outcome : {down, down, left, down, down, punch, down})
        transports.meetings.push_back({100, outcome});
    ASSERT_TRUE(run());

    // The punch failure's pause is the set-up's retry, a second.
    const long long pauses[] = {5000, 10000, 5000, 5000, 10000, 1000, 5000};
    expect_pauses_between_rendezvous(pauses);
}

// A viewer that leaves after the pairing is no failure of the server: the
// host says what happened and how long it waits on the local network, and
// waits that long.
TEST_F(ControllerLoopTest, AViewerLeavingAfterThePairingIsReportedAsSuch) {
    transports.meetings.push_back({100, [](asio::io_context&) { return peer_left(); }});
    context.deadline = start_time + std::chrono::seconds(8);
    ASSERT_TRUE(run());
    const long long pauses[] = {5000};
    expect_pauses_between_rendezvous(pauses);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.at(0), "err 本次配对中断：对端断开：对方取消");
    EXPECT_EQ(lines.at(1), "out 先在局域网等 5 秒（同网段的控制端仍可用连接码直连），再回到信令重新排队");
    EXPECT_EQ(lines.at(2), "out 等待控制端连接 UDP 47777 …");
    EXPECT_FALSE(has_line_starting("err 信令暂不可用"));
    EXPECT_EQ(responder_ports, (std::vector<std::uint16_t>{47777, 0})) << "the local network is served meanwhile";
}

TEST_F(ControllerLoopTest, PunchFailureGoesBackToSignalling) {
    transports.meetings.push_back({100, [](asio::io_context&) { return punch_failed(); }});
    ASSERT_TRUE(run());
    EXPECT_EQ(lines.at(0), "err 本次打洞失败：TCP 打洞超时");
    EXPECT_EQ(lines.at(1), "out 回到信令重新排队，等下一个控制端（可能是对方的网络组合打不通）");
    EXPECT_EQ(lines.at(2), "err 建立通道失败（1 秒后重试）：打洞失败: TCP 打洞超时: no candidate answered");
    EXPECT_EQ(transports.codes.size(), 2u);
}

TEST_F(ControllerLoopTest, SetUpThatThrowsIsReportedAndRetried) {
    transports.meetings.push_back(
        {100, [](asio::io_context&) -> Outcome { throw std::runtime_error("no thread for the blocking pool"); }});
    ASSERT_TRUE(run());
    EXPECT_EQ(lines.at(0), "err 建立通道失败（1 秒后重试）：任务异常结束: no thread for the blocking pool");
    EXPECT_EQ(transports.codes.size(), 2u);
}

// Over a TCP stream the connection's own address is the loopback bridge's:
// the authentication is told the relay's or the peer's instead.
TEST(ControllerLoop, EachOutcomeGetsItsEndpointAndLines) {
    const asio::ip::address peer = asio::ip::make_address("198.51.100.4");
    struct Case {
        std::function<Outcome(asio::io_context&)> outcome;
        std::string kind;
        std::vector<std::string> lines;
        std::string far_end;
    };
    const std::vector<Case> cases = {
        {[peer](asio::io_context& io) -> Outcome {
             return signal::UdpOutcome{asio::ip::udp::socket(io), {peer, 40000}, "p2p-out"};
         },
         "punched",
         {"out P2P 直连已建立：198.51.100.4:40000（p2p-out），信令 signal.example:47900"},
         "-"},
        {[peer](asio::io_context& io) -> Outcome {
             return net::TcpPunchResult{
                 asio::ip::tcp::socket(io), "tcp", std::chrono::milliseconds(1234), {peer, 41000}};
         },
         "tcp",
         {"out TCP 直连已建立：198.51.100.4:41000（tcp，打洞 1234ms，L6），信令 signal.example:47900",
          "out TCP 通道已就绪（QUIC 承载），等待控制端完成握手 …"},
         "198.51.100.4:41000"},
        {[peer](asio::io_context& io) -> Outcome {
             return signal::RelayOutcome{asio::ip::tcp::socket(io), {peer, 47900}, std::chrono::milliseconds(87)};
         },
         "tcp",
         {"out 服务器中转已建立：198.51.100.4:47900（87ms），信令 signal.example:47900",
          "out 中继通道已就绪（QUIC 承载），等待控制端完成握手 …"},
         "198.51.100.4:47900"},
    };
    for (const auto& c : cases) {
        LoopRig rig;
        rig.context.deadline = start_time + std::chrono::seconds(2);
        rig.transports.meetings.push_back({50, c.outcome});
        rig.transports.endpoint_scripts = {{{100}}};
        rig.refusals = {true};
        ASSERT_TRUE(rig.run());
        ASSERT_EQ(rig.transports.endpoints.size(), 1u);
        EXPECT_EQ(rig.transports.endpoints.at(0)->kind, c.kind);
        std::vector<std::string> expected = c.lines;
        expected.push_back("out 等待控制端连接（UDP 47777 或服务器中继）…");
        EXPECT_EQ(rig.lines, expected);
        EXPECT_EQ(rig.far_ends, std::vector<std::string>{c.far_end});
    }
}

TEST_F(ControllerLoopTest, AcceptErrorsPauseAndKeepTheEndpoint) {
    context.no_server = true;
    transports.endpoint_scripts = {{{100, false}, {200, false}, {1500}}};
    ASSERT_TRUE(run());
    EXPECT_EQ(count("err 接受连接失败（继续等待下一个控制端）：接受 QUIC 连接失败"), 2);
    EXPECT_EQ(transports.endpoints.at(0)->accept_calls, 3);
    EXPECT_EQ(sessions, 1) << "the connection after the errors is served on the same endpoint";
}

TEST_F(ControllerLoopTest, HandshakeSlowerThanATickIsNotStartedOver) {
    transports.meetings.push_back({100, [](asio::io_context& io) -> Outcome {
                                       return signal::RelayOutcome{asio::ip::tcp::socket(io), {}, {}};
                                   }});
    transports.endpoint_scripts = {{{1900}}};
    ASSERT_TRUE(run());
    EXPECT_EQ(transports.endpoints.at(0)->accept_calls, 1);
    EXPECT_EQ(authentications, 1);
    EXPECT_EQ(sessions, 1);
}

TEST_F(ControllerLoopTest, NoHandshakeAfterARendezvousGoesBackToSignalling) {
    context.deadline = start_time + std::chrono::seconds(40);
    transports.meetings.push_back({100, [](asio::io_context& io) -> Outcome {
                                       return signal::UdpOutcome{asio::ip::udp::socket(io), {}, "p2p-in"};
                                   }});
    ASSERT_TRUE(run());
    EXPECT_EQ(transports.endpoints.at(0)->closes, (std::vector<std::string>{"0 bye"}));
    EXPECT_EQ(count("err 15 秒内没有控制端完成 QUIC 握手，回到信令重新排队"), 1);
    ASSERT_EQ(transports.codes.size(), 2u);
    EXPECT_EQ(authentications, 0);
}

// A plain local port stays open after a refusal: the next caller is served
// on it (rebinding would cut off whoever is in the middle of a handshake).
TEST_F(ControllerLoopTest, RefusedControllerLeavesTheLocalPortOpenForTheNext) {
    context.no_server = true;
    refusals = {true};
    transports.endpoint_scripts = {{{100}, {200}}};
    ASSERT_TRUE(run());
    EXPECT_EQ(transports.bound_ports.size() - 1, static_cast<std::size_t>(sessions))
        << "a new port only after the session";
    EXPECT_EQ(authentications, 2);
    EXPECT_EQ(sessions, 1);
}

// Strangers turned away before they spoke are told as one line a minute:
// how many, from how many addresses; a minute without any prints nothing.
TEST_F(ControllerLoopTest, StrangersTurnedAwayAreSummedUpOnceAMinute) {
    EXPECT_EQ(summaries_of_refused_strangers(),
              (std::vector<std::string>{"out 最近一分钟拒绝了 400 个连接，来自 3 个地址"}));
    EXPECT_TRUE(connection_log.empty()) << connection_log.front();
}

// Refusals during a lock-out beyond the first from each address are told as
// one line a minute, in the connection log too.
TEST_F(ControllerLoopTest, RefusalsDuringALockOutAreSummedUpOnceAMinute) {
    lock_out_ends = start_time + std::chrono::seconds(1800);
    const std::string summary = "最近一分钟锁定期间又拒绝了 397 个连接，来自 3 个地址（尝试次数过多，未逐条记下）";
    EXPECT_EQ(summaries_of_refused_strangers(), std::vector<std::string>{"out " + summary});
    EXPECT_EQ(connection_log, std::vector<std::string>{summary});
}

// Authentications run side by side: one that never ends holds nobody up,
// the first to prove itself wins, and the one still under way is dropped.
TEST_F(ControllerLoopTest, AStalledAuthenticationDoesNotHoldUpTheNextCaller) {
    context.no_server = true;
    stalled_authentications = {true, false};
    transports.endpoint_scripts = {{{100}, {300}}};
    ASSERT_TRUE(run());
    EXPECT_EQ(authentications, 2);
    EXPECT_EQ(sessions, 1);
    EXPECT_LT(first_session_ms, 1000) << "the second caller waited for the first";
    EXPECT_EQ(abandoned_authentications, 1);
}

TEST(ControllerLoop, ExitOrDeadlineDuringAnAuthenticationEndsTheProgramAtTheNextTick) {
    struct Case {
        const char* name;
        std::function<void(LoopRig&)> arrange;
        std::chrono::milliseconds ends_by;
    };
    const Case cases[] = {
        {"exit requested",
         [](LoopRig& rig) { rig.clock.at(std::chrono::milliseconds(1000), [&rig] { rig.flags.request_exit(); }); },
         std::chrono::milliseconds(1250)},
        {"deadline", [](LoopRig& rig) { rig.context.deadline = start_time + std::chrono::seconds(2); },
         std::chrono::milliseconds(2250)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        rig.context.no_server = true;
        rig.transports.endpoint_scripts = {{{100}}};
        rig.stalled_authentications = {true};
        c.arrange(rig);
        ASSERT_TRUE(rig.run());
        EXPECT_EQ(rig.abandoned_authentications, 1);
        EXPECT_EQ(rig.sessions, 0);
        EXPECT_EQ(rig.transports.endpoints.at(0)->closes, (std::vector<std::string>{"0 bye"}));
        EXPECT_EQ(rig.ends, 1);
        EXPECT_LE(rig.clock.elapsed(), c.ends_by);
    }
}

TEST_F(ControllerLoopTest, CodeChangeDuringAnAuthenticationGoesBackToSignalling) {
    transports.meetings.push_back({100, [](asio::io_context& io) -> Outcome {
                                       return signal::UdpOutcome{asio::ip::udp::socket(io), {}, "p2p-in"};
                                   }});
    transports.endpoint_scripts = {{{100}}};
    stalled_authentications = {true};
    clock.at(std::chrono::milliseconds(1000), [this] {
        context.code_state->set("mnpqrstuvw");
        flags.mark_code_changed();
    });
    ASSERT_TRUE(run());
    EXPECT_EQ(abandoned_authentications, 1);
    EXPECT_EQ(transports.endpoints.at(0)->closes, (std::vector<std::string>{"0 bye"}));
    EXPECT_EQ(count("out 连接码已更换，重新建立信道 …"), 1);
    ASSERT_EQ(transports.codes.size(), 2u);
    EXPECT_EQ(transports.codes.at(1), "mnpqrstuvw");
}

TEST_F(ControllerLoopTest, SessionThatCannotStartCostsTheVisitNotTheHost) {
    context.no_server = true;
    session_failures = {true, false};
    transports.endpoint_scripts = {{{100}}, {{100}}};
    ASSERT_TRUE(run());
    EXPECT_EQ(transports.endpoints.at(0)->closes, (std::vector<std::string>{"0 bye"}));
    EXPECT_EQ(sessions, 2) << "the next controller is served";
}

TEST_F(ControllerLoopTest, ACallerDuringASessionIsTurnedAwayWithoutAnAuthentication) {
    context.no_server = true;
    transports.endpoint_scripts = {{{100}, {1000}}};
    ASSERT_TRUE(run());
    const EndpointRecord& first = *transports.endpoints.at(0);
    EXPECT_TRUE(first.refusing_newcomers);
    EXPECT_EQ(first.turned_away, 1) << "the caller that came during the session was not turned away then";
    EXPECT_EQ(authentications, 1);
    EXPECT_EQ(sessions, 1);
    EXPECT_EQ(first.closes, (std::vector<std::string>{"0 bye"}));
}

// The relay is named only where signalling serves the endpoint: never on the
// local network (--no-server, no server, a fallback).
TEST_F(ControllerLoopTest, WaitingLineFollowsTheSettings) {
    EXPECT_EQ(waiting_line(context, true), "等待控制端连接（UDP 47777 或服务器中继）…");
    EXPECT_EQ(waiting_line(context, false), "等待控制端连接 UDP 47777 …");
    context.relay_allowed = false;
    EXPECT_EQ(waiting_line(context, true), "等待控制端连接 UDP 47777 …");
    context.tcp = true;
    EXPECT_EQ(waiting_line(context, true), "等待控制端完成 QUIC 握手（TCP 打洞通道）…");
    EXPECT_EQ(waiting_line(context, false), "等待控制端连接 UDP 47777 …");
}

// A port another program holds is named once, with what to do; the host
// tries again quietly and waits as usual once it is let go. A run that never
// got it ends with an error at its time limit; one that listened ends well.
TEST(ControllerLoopPort, HeldElsewhereItIsSaidOnceAndARunThatNeverGotItFails) {
    const std::string taken = "err " + port_taken_line(47777);
    EXPECT_NE(taken.find("--listen"), std::string::npos);
    for (const bool no_server : {true, false}) {
        SCOPED_TRACE(no_server ? "--no-server" : "no server known");
        LoopRig rig;
        rig.context.no_server = no_server;
        rig.context.server_known = false;
        rig.context.deadline = start_time + std::chrono::seconds(5);
        rig.transports.taken_binds = 1000;
        const auto ended = rig.run();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error(), port_never_held_error(47777));
        EXPECT_EQ(rig.count(taken), 1) << ::testing::PrintToString(rig.lines);
        EXPECT_EQ(rig.lines.size(), no_server ? 2u : 3u)
            << "each set-up's lines once: " << ::testing::PrintToString(rig.lines);
        EXPECT_GE(rig.transports.bound_ports.size(), 4u) << "tried again every second";
        EXPECT_EQ(rig.transports.probed_ports, rig.transports.bound_ports);
        EXPECT_FALSE(rig.has_line_starting("err 建立通道失败"));
        EXPECT_EQ(rig.ends, 1);
    }
}

TEST(ControllerLoopPort, LetGoItIsWaitedOnAndTheRunEndsWell) {
    LoopRig rig;
    rig.context.no_server = true;
    rig.transports.taken_binds = 3;
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.count("err " + port_taken_line(47777)), 1);
    EXPECT_EQ(rig.count("out 已禁用信令（--no-server）：只在局域网内等待直连（UDP 47777）"), 1);
    EXPECT_EQ(rig.count("out 等待控制端连接 UDP 47777 …"), 1);
    EXPECT_EQ(rig.transports.endpoints.size(), 1u);

    // A failure that is not the port is said as before, every time, and ends nothing.
    LoopRig named;
    named.context.server_explicit = "signal.example:47900";
    named.context.deadline = start_time + std::chrono::milliseconds(2500);
    for (int i = 0; i < 5; ++i) {
        named.transports.meetings.push_back({100, [](asio::io_context&) { return server_down(); }});
    }
    ASSERT_TRUE(named.run());
    EXPECT_EQ(named.transports.probed_ports.size(), 2u);
    EXPECT_TRUE(named.has_line_starting("err 建立通道失败（1 秒后重试）：信令建连失败"));
}

}  // namespace
}  // namespace qv::host
