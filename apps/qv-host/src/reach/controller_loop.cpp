#include "reach/controller_loop.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "qv/core/log.hpp"
#include "qv/net/address.hpp"
#include "qv/net/close_codes.hpp"

namespace qv::host {

namespace {

using asio::experimental::awaitable_operators::operator||;

constexpr std::string_view code_changed_line = "连接码已更换，重新建立信道 …";

std::string tcp_peer_text(const asio::ip::tcp::endpoint& peer) {
    return peer_text(asio::ip::udp::endpoint(peer.address(), peer.port()));
}

long long whole_ms(std::chrono::steady_clock::duration length) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(length).count();
}

// The outcome of an operation that goes on while the loop ticks. The loop
// looks at it on every tick and when it is told that the outcome is in; it
// never restarts the operation because a tick came first.
// Wakes the loop when an outcome it waits for is in; several operations may
// share one, so that the loop waits for the first of them.
class Wake {
public:
    explicit Wake(const asio::any_io_executor& executor) : ready_(executor, 1) {}
    void poke() { ready_.try_send(asio::error_code{}, true); }
    // Returns when poked (or poked since the last wait), or after a tick.
    asio::awaitable<void> wait_tick(LoopClock& clock) {
        auto receiving = ready_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        auto ticking = clock.sleep(loop_tick);
        co_await (std::move(receiving) || std::move(ticking));
        // A wake that was already in completes at once, inside the caller's
        // stack: a loop woken over and over would only ever go deeper.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

private:
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> ready_;
};

template <class T>
class Pending {
public:
    explicit Pending(const asio::any_io_executor& executor) : wake_(std::make_shared<Wake>(executor)) {}
    explicit Pending(std::shared_ptr<Wake> wake) : wake_(std::move(wake)) {}

    void put(T value) {
        {
            std::lock_guard lock(mutex_);
            value_.emplace(std::move(value));
        }
        wake_->poke();
    }
    std::optional<T> take() {
        std::lock_guard lock(mutex_);
        std::optional<T> taken = std::move(value_);
        value_.reset();
        return taken;
    }
    // Drops the operation (its sockets close as it unwinds); its outcome, if
    // one still comes, is thrown away with this object.
    void abandon() { cancel_.emit(asio::cancellation_type::terminal); }

    // The outcome, or nothing when the tick came first.
    asio::awaitable<std::optional<T>> wait_tick(LoopClock& clock) {
        if (auto early = take()) co_return early;
        auto waiting = wake_->wait_tick(clock);
        co_await std::move(waiting);
        co_return take();
    }

    asio::cancellation_slot slot() { return cancel_.slot(); }

private:
    std::mutex mutex_;
    std::optional<T> value_;
    std::shared_ptr<Wake> wake_;
    asio::cancellation_signal cancel_;
};

// An operation that throws (a thread or a pool that cannot be created, no
// memory) still gives the loop an outcome: an error it prints before the next
// attempt, instead of a wait that never ends.
template <class T>
asio::awaitable<void> fill(std::shared_ptr<Pending<T>> pending, asio::awaitable<T> operation) {
    std::optional<T> outcome;
    std::string failure = "unknown exception";
    try {
        auto value = co_await std::move(operation);
        outcome.emplace(std::move(value));
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
    }
    if (!outcome) outcome.emplace(fail("任务异常结束", failure));
    pending->put(std::move(*outcome));
}

// Runs `operation` beside the loop on `executor` (the loop's strand, so that
// abandoning it happens where it runs).
template <class T>
std::shared_ptr<Pending<T>> start(const asio::any_io_executor& executor, asio::awaitable<T> operation,
                                  std::shared_ptr<Wake> wake = nullptr) {
    auto pending = wake ? std::make_shared<Pending<T>>(std::move(wake)) : std::make_shared<Pending<T>>(executor);
    asio::co_spawn(executor, fill(pending, std::move(operation)),
                   asio::bind_cancellation_slot(pending->slot(), [pending](std::exception_ptr) {}));
    return pending;
}

// Who an attempt's endpoint is for, which decides when the attempt ends
// without a session.
enum class Reach {
    Local,      // --no-server: the port stays open for the next caller
    Fallback,   // the local network in place of signalling, for a while
    Signalled,  // the peer the rendezvous named
};

struct ReadyEndpoint {
    ControllerEndpointPtr endpoint;
    Reach reach = Reach::Local;
    // The peer the rendezvous named, where strangers can reach the endpoint
    // too (the punched socket is bound on every interface). Nothing on a TCP
    // stream, where every connection is the peer's.
    std::optional<asio::ip::udp::endpoint> named_peer;
    // The relay or the peer behind a TCP stream's loopback bridge.
    std::optional<asio::ip::udp::endpoint> far_end;
};

// What an attempt's set-up came to, and the pause of the local network's
// turn when it fell back on it.
struct SetUp {
    SetUp(Result<ReadyEndpoint> ready, std::optional<std::chrono::milliseconds> fallback_pause = std::nullopt)
        : ready(std::move(ready)), fallback_pause(fallback_pause) {}
    // A set-up that broke (it threw) gives its error.
    SetUp(std::unexpected<Error> failed) : ready(std::move(failed)) {}

    Result<ReadyEndpoint> ready;
    std::optional<std::chrono::milliseconds> fallback_pause;
};

// Whether a connection on a signalled endpoint is the named peer's.
bool from_named_peer(const ReadyEndpoint& ready, const net::Connection& connection) {
    if (ready.reach != Reach::Signalled) return false;
    if (!ready.named_peer) return true;
    const auto remote = connection.remote_address();
    return remote.port() == ready.named_peer->port() &&
           net::unmapped(remote.address()) == net::unmapped(ready.named_peer->address());
}

// What the set-up needs, copied: an abandoned set-up may still be unwinding
// after the loop has moved on.
struct SetupSettings {
    std::uint16_t port = 0;
    std::string server;
    bool server_named = false;
    bool no_server = false;
    bool server_known = true;
    // Retrying for a port something else holds, which has been said: the
    // set-up's lines would repeat every second.
    bool quiet = false;
};

using Services = std::shared_ptr<ControllerLoopServices>;

// An abandoned set-up stops at its next step instead of carrying on (falling
// back to the local network, printing lines for an attempt nobody serves).
asio::awaitable<bool> abandoned() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

Error abandoned_error() { return Error("已放弃本次建立通道"); }

asio::awaitable<Result<ReadyEndpoint>> local_endpoint(Services services, std::uint16_t port, Reach reach) {
    auto binding = services->transports->bind_local(port);
    auto bound = co_await std::move(binding);
    const bool dropped = co_await abandoned();
    if (dropped) co_return std::unexpected(abandoned_error());
    if (!bound) co_return fail(fmt::format("绑定 QUIC 端口 {} 失败", port), bound.error());
    // The port the endpoint really has: a reply carrying 0 would read as no port at all.
    services->spawn_lan_responder((*bound)->local_port());
    co_return ReadyEndpoint{std::move(*bound), reach};
}

asio::awaitable<Result<ReadyEndpoint>> endpoint_over_tcp(Services services, asio::ip::tcp::socket stream,
                                                         asio::ip::tcp::endpoint far_end, std::string failure_context,
                                                         std::string_view ready_line) {
    auto bridging = services->transports->over_tcp(std::move(stream));
    auto bridged = co_await std::move(bridging);
    const bool dropped = co_await abandoned();
    if (dropped) co_return std::unexpected(abandoned_error());
    if (!bridged) co_return fail(std::move(failure_context), bridged.error());
    services->output.print(ready_line);
    co_return ReadyEndpoint{std::move(*bridged), Reach::Signalled, std::nullopt,
                            asio::ip::udp::endpoint(far_end.address(), far_end.port())};
}

// The endpoint that a rendezvous yields, or the local network's in place of
// a server that failed.
asio::awaitable<Result<ReadyEndpoint>> endpoint_after(Services services, const SetupSettings& settings,
                                                      Result<signal::RendezvousOutcome, signal::RendezvousError> met,
                                                      std::chrono::milliseconds fallback_pause) {
    const HostOutput& output = services->output;
    if (!met) {
        const Error& error = met.error().error;
        if (met.error().punch_failed) {
            output.eprint(fmt::format("本次打洞失败：{}", error.message()));
            output.print("回到信令重新排队，等下一个控制端（可能是对方的网络组合打不通）");
            co_return fail("打洞失败", error);
        }
        if (settings.server_named) co_return fail(fmt::format("信令建连失败（指定的 {}）", settings.server), error);
        if (met.error().paired) {
            // The server works: the viewer left or could not be reached.
            output.eprint(fmt::format("本次配对中断：{}", error.message()));
            output.print(fmt::format("先在局域网等 {} 秒（同网段的控制端仍可用连接码直连），再回到信令重新排队",
                                     fallback_pause.count() / 1000));
        } else if (!settings.quiet) {
            output.eprint(fmt::format("信令暂不可用（{}）", error.message()));
            output.print("本次退回纯局域网：同网段的控制端仍可用连接码直连");
        }
        co_return co_await local_endpoint(services, settings.port, Reach::Fallback);
    }
    if (auto* udp = std::get_if<signal::UdpOutcome>(&*met)) {
        output.print(
            fmt::format("P2P 直连已建立：{}（{}），信令 {}", peer_text(udp->peer), udp->path, settings.server));
        auto endpoint = services->transports->on_punched_socket(std::move(udp->socket));
        if (!endpoint) co_return fail("接管打洞 socket 失败", endpoint.error());
        co_return ReadyEndpoint{std::move(*endpoint), Reach::Signalled, udp->peer};
    }
    if (auto* tcp = std::get_if<net::TcpPunchResult>(&*met)) {
        output.print(fmt::format("TCP 直连已建立：{}（{}，打洞 {}ms，L6），信令 {}", tcp_peer_text(tcp->peer),
                                 tcp->path, whole_ms(tcp->elapsed), settings.server));
        co_return co_await endpoint_over_tcp(services, std::move(tcp->stream), tcp->peer,
                                             "在 TCP 通道上建立 QUIC 端点失败",
                                             "TCP 通道已就绪（QUIC 承载），等待控制端完成握手 …");
    }
    auto& relay = std::get<signal::RelayOutcome>(*met);
    output.print(fmt::format("服务器中转已建立：{}（{}ms），信令 {}", tcp_peer_text(relay.addr), whole_ms(relay.rtt),
                             settings.server));
    co_return co_await endpoint_over_tcp(services, std::move(relay.stream), relay.addr,
                                         "在中继通道上建立 QUIC 端点失败",
                                         "中继通道已就绪（QUIC 承载），等待控制端完成握手 …");
}

// `fallbacks` is the loop's: the set-up runs on the loop's strand and counts
// each rendezvous that ended, so that the pause it prints is the one served.
asio::awaitable<SetUp> set_up(Services services, SetupSettings settings, std::string code,
                              std::shared_ptr<FallbackPauses> fallbacks) {
    const HostOutput& output = services->output;
    if (settings.no_server) {
        if (!settings.quiet) {
            output.print(fmt::format("已禁用信令（--no-server）：只在局域网内等待直连（UDP {}）", settings.port));
        }
        co_return co_await local_endpoint(services, settings.port, Reach::Local);
    }
    if (!settings.server_known) {
        // Nothing to go back to: the local network is this build's only way,
        // for as long as the attempt lasts.
        if (!settings.quiet) {
            output.eprint(fmt::format("信令暂不可用（{}）", no_built_in_server_text));
            output.print("本次退回纯局域网：同网段的控制端仍可用连接码直连");
        }
        co_return co_await local_endpoint(services, settings.port, Reach::Local);
    }
    auto meeting = services->transports->rendezvous(std::move(code));
    auto met = co_await std::move(meeting);
    const bool dropped = co_await abandoned();
    if (dropped) co_return std::unexpected(abandoned_error());
    // Counted whatever the set-up comes to: a punch failure that is retried
    // after a second followed a pairing as well.
    const std::chrono::milliseconds pause = fallbacks->after(met ? SignallingEnd::Met : signalling_end(met.error()));
    auto preparing = endpoint_after(services, settings, std::move(met), pause);
    co_return SetUp(co_await std::move(preparing), pause);
}

asio::awaitable<Result<net::Connection>> accept_on(ControllerEndpointPtr endpoint) {
    auto accepting = endpoint->accept();
    co_return co_await std::move(accepting);
}

// The visit, or nothing when the controller was refused.
using Authenticated = Result<std::optional<ControllerVisit>>;

asio::awaitable<Authenticated> authenticate_on(Services services, net::Connection connection,
                                               std::optional<asio::ip::udp::endpoint> far_end, auth::Admission claim,
                                               std::shared_ptr<std::atomic<bool>> began) {
    auto authenticating = services->authenticate(std::move(connection), far_end, std::move(claim),
                                                 [began = std::move(began)] { began->store(true); });
    std::optional<ControllerVisit> arrival = co_await std::move(authenticating);
    co_return arrival;
}

enum class Leave { EndProgram, CodeChanged, NoHandshake, FallbackOver, NextAttempt };

// The one visit an endpoint serves: the first right proof to claim it is the
// only one told that it passed. A claimant that then fails gives it back.
class VisitClaim {
public:
    auth::Admission for_check(std::uint64_t check) {
        return [holder = holder_, check] {
            std::uint64_t free = 0;
            return holder->compare_exchange_strong(free, check);
        };
    }
    void give_back(std::uint64_t check) {
        std::uint64_t held = check;
        holder_->compare_exchange_strong(held, 0);
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> holder_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

class Loop {
public:
    Loop(const LoopContext& context, HostFlags& flags, Services services, asio::any_io_executor session_executor)
        : context_(context),
          flags_(flags),
          services_(std::move(services)),
          clock_(*services_->clock),
          output_(services_->output),
          session_executor_(std::move(session_executor)) {}

    asio::awaitable<Result<void>> run() {
        const auto strand = co_await asio::this_coro::executor;
        for (;;) {
            if (ending()) break;
            auto attempt = co_await attempt_once(strand);
            if (attempt == Leave::EndProgram) break;
        }
        // The run-time limit passed without the host ever waiting on its
        // port: a script must not read that as a run that served. Decided
        // before the tray is closed, whose end raises the exit flag too.
        const bool never_held = port_taken_ && !listened_ && !flags_.exit_was_requested();
        services_->end_program();
        if (never_held) co_return std::unexpected(port_never_held_error(context_.port()));
        co_return Result<void>{};
    }

private:
    bool ending() { return flags_.exit_was_requested() || context_.deadline_reached(clock_.now()); }

    // Closes the endpoint with "bye". When the program is about to end, the
    // goodbye must be on the wire first: a viewer still at its password
    // prompt would otherwise hear nothing and time out.
    asio::awaitable<void> say_goodbye(ControllerEndpoint& endpoint) {
        if (!ending()) {
            endpoint.close(net::close_code_bye, net::close_reason_bye);
            co_return;
        }
        auto closing = endpoint.close_and_flush(net::close_code_bye, net::close_reason_bye, goodbye_limit);
        co_await std::move(closing);
    }

    // The period's lines of the strangers turned away. Those refused during
    // a lock-out are told where each first refusal from an address was.
    void tell_turned_away(const TurnedAwayTally::Lines& lines) {
        if (lines.turned_away) output_.print(*lines.turned_away);
        if (!lines.locked_out) return;
        output_.print(*lines.locked_out);
        log::event(log::Level::Warn, log_targets::host, "锁定期间拒绝连接", {{"summary", *lines.locked_out}});
        if (services_->note_in_connection_log) services_->note_in_connection_log(*lines.locked_out);
    }

    // Closes a connection the host turns away without judging it (busy, back
    // to the server) and counts it for the minute's line.
    void turn_away(net::Connection& connection, std::string_view reason) {
        connection.close(net::close_code_busy, reason);
        count_turned_away(connection);
    }
    void count_turned_away(const net::Connection& connection) {
        if (!services_->turned_away) return;
        services_->turned_away->note(far_end_.value_or(connection.remote_address()).address());
    }

    SetupSettings setup_settings() const {
        return SetupSettings{context_.port(),    context_.server,       context_.server_explicit.has_value(),
                             context_.no_server, context_.server_known, port_taken_};
    }

    asio::awaitable<Leave> attempt_once(const asio::any_io_executor& strand) {
        auto setup = start(strand, set_up(services_, setup_settings(), context_.code_state->get(), fallbacks_));
        std::optional<SetUp> done;
        while (!done) {
            done = co_await setup->wait_tick(clock_);
            if (done) break;
            if (flags_.exit_was_requested()) {
                setup->abandon();
                co_return Leave::EndProgram;
            }
            if (flags_.take_code_changed()) {
                setup->abandon();
                output_.print(code_changed_line);
                co_return Leave::CodeChanged;
            }
            if (context_.deadline_reached(clock_.now())) {
                setup->abandon();
                co_return Leave::EndProgram;
            }
        }
        const std::optional<std::chrono::milliseconds> fallback_pause = done->fallback_pause;
        Result<ReadyEndpoint>& ready = done->ready;
        if (!ready) {
            const Error& error = ready.error();
            log::event(log::Level::Error, log_targets::host, "建立通道失败，1 秒后重试", {{"error", error.display()}});
            auto probing = services_->transports->port_taken(context_.port());
            const bool taken = co_await std::move(probing);
            // A port held by something else is said once, in words the user
            // can act on; the attempts go on quietly until it is let go.
            if (taken && !port_taken_) output_.eprint(port_taken_line(context_.port()));
            if (!taken) output_.eprint(fmt::format("建立通道失败（1 秒后重试）：{}", error.display()));
            port_taken_ = taken;
            co_await clock_.sleep(setup_retry_pause);
            co_return Leave::NextAttempt;
        }
        listened_ = true;
        port_taken_ = false;
        // Nothing listens on the local port once its endpoint is gone: the
        // LAN responder stops naming it until the next local endpoint.
        const bool on_local_port = ready->reach != Reach::Signalled;
        const Leave leave = co_await serve_endpoint(strand, std::move(*ready), fallback_pause);
        if (on_local_port) services_->spawn_lan_responder(0);
        co_return leave;
    }

    // One authentication under way beside the loop.
    struct Check {
        net::Connection connection;
        std::shared_ptr<Pending<Authenticated>> outcome;
        std::uint64_t id = 0;
        bool from_peer = false;  // the peer the rendezvous named
        // The viewer has begun the password exchange: a stranger that never
        // does holds only its own place.
        std::shared_ptr<std::atomic<bool>> began = std::make_shared<std::atomic<bool>>(false);
    };
    struct Winner {
        net::Connection connection;
        ControllerVisit visit;
    };

    // Looks at the authentications that ended: a refusal of the named peer
    // is noted (each refused one has printed and closed itself), the first
    // that proved the password is the winner.
    std::optional<Winner> take_finished(std::vector<Check>& checks, VisitClaim& claim, bool& peer_refused) {
        std::optional<Winner> winner;
        for (auto it = checks.begin(); it != checks.end();) {
            std::optional<Authenticated> done = it->outcome->take();
            if (!done) {
                ++it;
                continue;
            }
            const bool refused = !*done || !**done;
            if (!*done) {
                // The authentication itself broke (it threw): the connection
                // is refused like any other that proved nothing.
                log::event(log::Level::Error, log_targets::host, "认证异常结束", {{"error", done->error().display()}});
                it->connection.close(net::close_code_auth_failed, net::close_reason_auth_failed);
                count_turned_away(it->connection);
            }
            if (refused) {
                claim.give_back(it->id);
                if (it->from_peer) peer_refused = true;
            } else if (!winner) {
                winner = Winner{it->connection, ***done};
            } else {
                turn_away(it->connection, net::close_reason_busy);
            }
            it = checks.erase(it);
        }
        return winner;
    }

    // The connections of a turn's pause that had not begun the exchange when
    // its grace ran out: their viewers are told the host went back to its
    // server, not that something failed.
    void cut_off(std::vector<Check>& checks, VisitClaim& claim, const std::vector<std::uint64_t>& ids,
                 const LanTurn& turn) {
        for (auto it = checks.begin(); it != checks.end();) {
            if (std::ranges::find(ids, it->id) == ids.end()) {
                ++it;
                continue;
            }
            log::info(log_targets::host, "{} 在局域网等待结束后 {} 秒内没有开始认证，已断开",
                      peer_text(it->connection.remote_address()), turn.grace().count() / 1000);
            turn_away(it->connection, net::close_reason_back_to_server);
            it->outcome->abandon();
            claim.give_back(it->id);
            it = checks.erase(it);
        }
    }

    // Every connection that arrives is authenticated at once, beside the
    // others: one that proves nothing (no stream, no answer) holds only its
    // own place, never the host. The first valid proof wins the visit; the
    // rest are turned away as busy. The tick keeps an exit request, the
    // deadline and a new code in force throughout. A fallback's endpoint
    // takes its turn on the local network with `fallback_pause`.
    asio::awaitable<Leave> serve_endpoint(const asio::any_io_executor& strand, ReadyEndpoint ready,
                                          std::optional<std::chrono::milliseconds> fallback_pause) {
        log::info(log_targets::host, "传输通道已就绪，等待控制端连接");
        output_.print(waiting_line(context_, ready.reach == Reach::Signalled));
        ControllerEndpointPtr endpoint = std::move(ready.endpoint);
        far_end_ = ready.far_end;
        const auto since = clock_.now();
        std::optional<LanTurn> turn;
        if (ready.reach == Reach::Fallback && fallback_pause) {
            turn.emplace(since, *fallback_pause, services_->fallback_grace);
        }
        bool refusing_newcomers = false;
        auto wake = std::make_shared<Wake>(strand);
        std::shared_ptr<Pending<Result<net::Connection>>> accepting;
        std::vector<Check> checks;
        VisitClaim claim;
        std::uint64_t checks_started = 0;
        bool peer_arrived = false;
        const auto drop_all = [&] {
            for (auto& check : checks) check.outcome->abandon();
            checks.clear();
            if (accepting) accepting->abandon();
            accepting.reset();
        };
        Leave leave = Leave::NextAttempt;
        for (;;) {
            if (ending()) {
                leave = Leave::EndProgram;
                break;
            }
            if (flags_.take_code_changed()) {
                leave = Leave::CodeChanged;
                break;
            }
            if (services_->turned_away) tell_turned_away(services_->turned_away->take_lines(clock_.now()));
            // Strangers do not count: only the named peer's connection keeps
            // the host off signalling past the limit.
            if (ready.reach == Reach::Signalled && !peer_arrived && clock_.now() - since >= first_handshake_limit) {
                leave = Leave::NoHandshake;
                break;
            }
            bool peer_refused = false;
            if (auto winner = take_finished(checks, claim, peer_refused)) {
                // One controller at a time: whoever else is still proving
                // itself is turned away.
                for (auto& check : checks) turn_away(check.connection, net::close_reason_busy);
                for (auto& check : checks) check.outcome->abandon();
                checks.clear();
                // The accept under way goes on in the session: whoever it
                // brings is turned away there.
                co_return co_await serve_controller(strand, endpoint, std::move(winner->connection),
                                                    std::move(winner->visit), wake, std::move(accepting));
            }
            // A signalled endpoint served the one peer it was for: back to
            // signalling once that peer was refused and is not trying again.
            // A stranger's refusal ends nothing: the peer may still arrive.
            const bool peer_checking = std::ranges::any_of(checks, [](const Check& c) { return c.from_peer; });
            if (peer_refused && !peer_checking) {
                drop_all();
                co_return Leave::NextAttempt;
            }
            // The local network's turn after a fallback never cuts a viewer
            // that has begun giving the password, nor one that connected
            // within its pause and whose user is still at the prompts (for
            // the grace). From the end of the pause on nobody new comes in:
            // strangers who connect and stall one after another would
            // otherwise keep the host off its server. Its worst case is the
            // pause, the grace and one exchange's limits.
            if (turn) {
                std::vector<LanTurn::Exchange> under_way;
                for (const Check& check : checks) under_way.push_back({check.id, check.began->load()});
                const LanTurn::Verdict verdict = turn->look(clock_.now(), under_way);
                if (!verdict.cut_off.empty()) cut_off(checks, claim, verdict.cut_off, *turn);
                if (verdict.step == LanTurn::Step::Over) {
                    leave = Leave::FallbackOver;
                    break;
                }
                if (verdict.step == LanTurn::Step::Closing && !refusing_newcomers) {
                    log::info(log_targets::host,
                              "局域网等待 {} 秒已到，不再接受新连接，等已开始的认证结束，未开始的再等 {} 秒",
                              turn->pause().count() / 1000, turn->grace().count() / 1000);
                    endpoint->refuse_newcomers();
                    // Discovery must not send anyone to a door that is closing.
                    services_->spawn_lan_responder(0);
                    refusing_newcomers = true;
                }
            }
            // An accept (with the handshake behind it) already under way is
            // kept: a handshake slower than a tick is not started over.
            if (!accepting) accepting = start(strand, accept_on(endpoint), wake);
            if (auto arrived = accepting->take()) {
                accepting.reset();
                if (!*arrived) {
                    output_.eprint(fmt::format("接受连接失败（继续等待下一个控制端）：{}", arrived->error().message()));
                    co_await clock_.sleep(accept_error_pause);
                    continue;
                }
                net::Connection connection = std::move(**arrived);
                if (refusing_newcomers) {
                    // Its handshake was under way when the turn's pause ended.
                    turn_away(connection, net::close_reason_back_to_server);
                    continue;
                }
                const bool from_peer = from_named_peer(ready, connection);
                if (from_peer) peer_arrived = true;
                const std::uint64_t id = ++checks_started;
                auto began = std::make_shared<std::atomic<bool>>(false);
                auto checking = start(
                    strand, authenticate_on(services_, connection, ready.far_end, claim.for_check(id), began), wake);
                checks.push_back(Check{std::move(connection), std::move(checking), id, from_peer, std::move(began)});
                continue;
            }
            auto waiting = wake->wait_tick(clock_);
            co_await std::move(waiting);
        }
        drop_all();
        auto closing = say_goodbye(*endpoint);
        co_await std::move(closing);
        if (leave == Leave::CodeChanged) output_.print(code_changed_line);
        if (leave == Leave::NoHandshake) {
            output_.eprint(
                fmt::format("{} 秒内没有控制端完成 QUIC 握手，回到信令重新排队", first_handshake_limit.count() / 1000));
        }
        if (leave == Leave::FallbackOver) {
            log::info(log_targets::host, "局域网等待 {} 秒已到，重新尝试信令", turn->pause().count() / 1000);
        }
        co_return leave;
    }

    // How a session ended: its result, or what it threw.
    struct SessionOutcome {
        std::exception_ptr thrown;
        Result<void> ended;
    };

    // One controller at a time: while the session runs on the runtime's
    // workers, a newcomer is told the host is busy at once, at no cost to its
    // address, instead of waiting unclaimed until the session ends or its
    // proof limit runs out. The endpoint refuses new ones at their first
    // packet; the loop goes on accepting those that were already on their
    // way and closes them with the busy close.
    asio::awaitable<Leave> serve_controller(const asio::any_io_executor& strand, const ControllerEndpointPtr& endpoint,
                                            net::Connection connection, ControllerVisit arrival,
                                            std::shared_ptr<Wake> wake,
                                            std::shared_ptr<Pending<Result<net::Connection>>> accepting) {
        // Held until the endpoint's close below: dropping the last handle
        // would close the connection first, without the "bye".
        const net::Connection held = connection;
        endpoint->refuse_newcomers();
        auto session_done = std::make_shared<Pending<SessionOutcome>>(wake);
        // The session's tasks belong on the runtime's workers, not on the
        // loop's strand.
        asio::co_spawn(session_executor_, services_->run_session(std::move(connection), std::move(arrival)),
                       [session_done](std::exception_ptr thrown, Result<void> ended) {
                           session_done->put(SessionOutcome{thrown, std::move(ended)});
                       });
        std::optional<SessionOutcome> over;
        while (!(over = session_done->take())) {
            if (!accepting) accepting = start(strand, accept_on(endpoint), wake);
            if (auto arrived = accepting->take()) {
                accepting.reset();
                // A failed handshake needs no answer, and no line in the
                // session's console.
                if (*arrived) turn_away(arrived->value(), net::close_reason_busy);
                continue;
            }
            // Strangers keep calling during a session too: their minute's line.
            if (services_->turned_away) tell_turned_away(services_->turned_away->take_lines(clock_.now()));
            auto waiting = wake->wait_tick(clock_);
            co_await std::move(waiting);
        }
        if (accepting) accepting->abandon();
        // A session that could not start (encoder or capture) has reported
        // itself, told the viewer and closed what it opened: it costs this
        // visit, not the host, and the loop goes back to waiting.
        if (over->thrown) std::rethrow_exception(over->thrown);
        auto closing = say_goodbye(*endpoint);
        co_await std::move(closing);
        co_return Leave::NextAttempt;
    }

    const LoopContext& context_;
    HostFlags& flags_;
    Services services_;
    LoopClock& clock_;
    const HostOutput& output_;
    asio::any_io_executor session_executor_;
    // Shared with the set-ups, which count on it.
    std::shared_ptr<FallbackPauses> fallbacks_ = std::make_shared<FallbackPauses>();
    // The last set-up failed for a port that something else holds.
    bool port_taken_ = false;
    // Some attempt got its endpoint: the host waited for controllers.
    bool listened_ = false;
    // Who the current endpoint's connections are when they come through the
    // relay or a TCP stream (their own address is the loopback bridge's).
    std::optional<asio::ip::udp::endpoint> far_end_;
};

asio::awaitable<Result<void>> run_loop(const LoopContext& context, HostFlags& flags, Services services,
                                       asio::any_io_executor session_executor) {
    Loop loop(context, flags, std::move(services), std::move(session_executor));
    co_return co_await loop.run();
}

}  // namespace

asio::awaitable<void> SteadyLoopClock::sleep(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    auto waiting = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
}

std::string port_taken_line(std::uint16_t port) {
    return fmt::format(
        "UDP 端口 {} 已被别的程序占用（也许是另一个被控端），或被系统保留：控制端连不进来。"
        "请关掉占用它的程序，或用 --listen <端口> 换一个端口；这里每秒再试一次，端口空出来就照常等待",
        port);
}

Error port_never_held_error(std::uint16_t port) {
    return Error(
        fmt::format("UDP 端口 {} 一直被别的程序占用，这次运行没能等待控制端：请关掉占用它的程序，"
                    "或用 --listen <端口> 换一个端口",
                    port));
}

std::string waiting_line(const LoopContext& context, bool signalled) {
    if (signalled && context.tcp) return "等待控制端完成 QUIC 握手（TCP 打洞通道）…";
    if (signalled && context.relay_allowed) return fmt::format("等待控制端连接（UDP {} 或服务器中继）…", context.port());
    return fmt::format("等待控制端连接 UDP {} …", context.port());
}

asio::awaitable<Result<void>> run_controller_loop(const LoopContext& context, HostFlags& flags,
                                                  ControllerLoopServices services) {
    const auto executor = co_await asio::this_coro::executor;
    // The loop and the operations it runs beside its tick share one strand,
    // so that abandoning one never races with it.
    const asio::any_io_executor strand = asio::make_strand(executor);
    auto shared = std::make_shared<ControllerLoopServices>(std::move(services));
    auto looping = asio::co_spawn(strand, run_loop(context, flags, std::move(shared), executor), asio::use_awaitable);
    co_return co_await std::move(looping);
}

}  // namespace qv::host
