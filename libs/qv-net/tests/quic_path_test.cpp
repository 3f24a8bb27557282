// A viewer whose address changes under it (a NAT that maps it anew): the
// host follows it once the new address answers, stays on the working path
// when a packet of the connection comes from anywhere else, and while it
// closes answers only the peer's address.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/net/source_penalties.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/test_watchdog.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
using testing::sleep_for;

struct Traffic {
    std::size_t packets = 0;
    std::size_t bytes = 0;
    void count(std::size_t size) {
        ++packets;
        bytes += size;
    }
};

// Stands between a client and a host as a NAT does. The client sends to
// inside(); the host sees those packets come from the client's outside
// mapping, and what the host sends to that mapping goes back to the client,
// each packet `delay` late. A rebinding gives the client a new mapping: the
// old ones, like a stranger's socket, only count what still reaches them.
class Nat {
public:
    Nat(asio::io_context& io, const QuicEndpoint& host, const asio::ip::address& outside,
        std::chrono::milliseconds delay = 0ms)
        : state_(std::make_shared<State>(io, host.endpoint.local_endpoint(), delay)) {
        asio::co_spawn(state_->strand, from_client(state_), asio::detached);
        rebind(outside);
    }
    // Its sockets are cancelled, not closed under their receives: under Wine
    // a socket closed so while packets arrive (and the next sockets open) can
    // lose its receive's completion, and the io_context's end would wait for
    // it for ever. Each
    // receive comes back aborted and closes its socket; the cancel is
    // repeated until all did, within a limit past which they hang.
    ~Nat() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const std::string waiting = on_strand([state = state_] {
                state->closing = true;
                asio::error_code ignored;
                state->inside.cancel(ignored);
                for (auto* ports : {&state->mappings, &state->strangers}) {
                    for (auto& port : *ports) port->socket.cancel(ignored);
                }
                std::string names;
                for (const auto& name : state->receiving) names += (names.empty() ? "" : ", ") + name;
                return names;
            });
            if (waiting.empty()) return;
            if (std::chrono::steady_clock::now() >= until) {
                qv::testing::end_as_hang("the NAT's receives at " + waiting +
                                         " did not come back within 10 s of their cancel");
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    Nat(const Nat&) = delete;
    Nat& operator=(const Nat&) = delete;

    udp::endpoint inside() const { return state_->inside.local_endpoint(); }
    udp::endpoint mapping(std::size_t i) const {
        return on_strand([state = state_, i] { return state->mappings.at(i)->socket.local_endpoint(); });
    }
    // The client's packets leave from a new socket at `outside` from now on.
    void rebind(const asio::ip::address& outside) {
        on_strand([state = state_, outside] {
            state->mappings.push_back(open_port(state, outside, "mapping " + std::to_string(state->mappings.size())));
        });
    }
    // Someone else's socket at `address`, for sending the host what it
    // pleases: its number.
    std::size_t add_stranger(const asio::ip::address& address) {
        return on_strand([state = state_, address] {
            state->strangers.push_back(
                open_port(state, address, "stranger " + std::to_string(state->strangers.size())));
            return state->strangers.size() - 1;
        });
    }
    // The client's next 1-RTT packet reaches the host from stranger `s` too,
    // that copy first: someone who sees the packet and races it. Asked
    // again before that packet, the one after it gets the next copy.
    void copy_next_from(std::size_t s) {
        on_strand([state = state_, s] { state->copies.push_back(state->strangers.at(s)); });
    }
    // The same from old mapping `i`: a copy the NAT still had queued there.
    void copy_next_from_mapping(std::size_t i) {
        on_strand([state = state_, i] { state->copies.push_back(state->mappings.at(i)); });
    }
    // The client's next 1-RTT packet reaches the host from old mapping `i`
    // (late, as the NAT had it queued) or from stranger `s` instead, and
    // after it the client falls silent.
    void last_from_mapping(std::size_t i) {
        on_strand([state = state_, i] { state->last_from = state->mappings.at(i); });
    }
    void last_from_stranger(std::size_t s) {
        on_strand([state = state_, s] { state->last_from = state->strangers.at(s); });
    }
    // Each datagram the host sent to mapping `i`: its place among all that
    // the NAT heard from the host, and its size.
    std::vector<std::pair<std::size_t, std::size_t>> heard_at_mapping(std::size_t i) const {
        return on_strand([state = state_, i] { return state->mappings.at(i)->heard; });
    }
    // What the host sent to mapping `i` or to stranger `s`; what they sent it.
    Traffic to_mapping(std::size_t i) const {
        return on_strand([state = state_, i] { return state->mappings.at(i)->from_host; });
    }
    Traffic from_mapping(std::size_t i) const {
        return on_strand([state = state_, i] { return state->mappings.at(i)->to_host; });
    }
    Traffic to_stranger(std::size_t s) const {
        return on_strand([state = state_, s] { return state->strangers.at(s)->from_host; });
    }
    Traffic from_stranger(std::size_t s) const {
        return on_strand([state = state_, s] { return state->strangers.at(s)->to_host; });
    }
    // The newest 1-RTT packet the client sent.
    Bytes last_client_packet() const {
        return on_strand([state = state_] { return state->last_client_packet; });
    }
    // Sends `packet` to the host `times` over, at once, from mapping `i` or from stranger `s`.
    void send_from_mapping(std::size_t i, const Bytes& packet, int times = 1) {
        on_strand([state = state_, i, packet, times] {
            for (int n = 0; n < times; ++n) transmit(*state, state->mappings.at(i).get(), state->host, packet);
        });
    }
    void send_from_stranger(std::size_t s, const Bytes& packet, int times = 1) {
        on_strand([state = state_, s, packet, times] {
            for (int n = 0; n < times; ++n) transmit(*state, state->strangers.at(s).get(), state->host, packet);
        });
    }

private:
    struct Port {
        Port(udp::socket bound, std::string called) : socket(std::move(bound)), name(std::move(called)) {}
        udp::socket socket;
        std::string name;
        Traffic from_host;
        Traffic to_host;
        std::vector<std::pair<std::size_t, std::size_t>> heard;  // (place, size) of each from the host
    };
    struct State {
        State(asio::io_context& io, udp::endpoint host_address, std::chrono::milliseconds late)
            : strand(asio::make_strand(io)),
              host(host_address),
              delay(late),
              inside(strand, {asio::ip::make_address_v4("127.0.0.1"), 0}) {}
        asio::strand<asio::io_context::executor_type> strand;
        udp::endpoint host;
        std::chrono::milliseconds delay;
        udp::socket inside;
        std::optional<udp::endpoint> client;
        std::vector<std::shared_ptr<Port>> mappings;  // the last one is current
        std::vector<std::shared_ptr<Port>> strangers;
        std::deque<std::shared_ptr<Port>> copies;  // each next 1-RTT packet goes from the front one too
        std::shared_ptr<Port> last_from;
        bool client_silent = false;
        std::size_t heard_from_host = 0;
        Bytes last_client_packet;
        bool closing = false;
        std::multiset<std::string> receiving;  // the sockets whose receive is under way
    };

    // Runs `f` on the NAT's strand from a thread outside it: what it returns.
    template <class F>
    auto on_strand(F f, std::source_location caller = std::source_location::current()) const -> decltype(f()) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto done = task->get_future();
        asio::post(state_->strand, [task] { (*task)(); });
        return testing::wait_or_abort(done, 10s, std::string("the NAT's strand running ") + caller.function_name());
    }

    static std::shared_ptr<Port> open_port(const std::shared_ptr<State>& state, const asio::ip::address& address,
                                           std::string name) {
        auto port = std::make_shared<Port>(udp::socket(state->strand, {address, 0}), std::move(name));
        asio::co_spawn(state->strand, from_host(state, port), asio::detached);
        return port;
    }

    // Sends from `port` to the host, or (no port) from inside to the client.
    static void transmit(State& state, Port* port, const udp::endpoint& to, const Bytes& packet) {
        asio::error_code ignored;
        (port ? port->socket : state.inside).send_to(asio::buffer(packet), to, 0, ignored);
        if (port) port->to_host.count(packet.size());
    }

    static asio::awaitable<void> transmit_later(std::shared_ptr<State> state, std::shared_ptr<Port> port,
                                                udp::endpoint to, Bytes packet) {
        asio::steady_timer timer(state->strand, state->delay);
        asio::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        transmit(*state, port.get(), to, packet);
    }

    static void pass(const std::shared_ptr<State>& state, std::shared_ptr<Port> port, const udp::endpoint& to,
                     Bytes packet) {
        if (state->delay == 0ms) {
            transmit(*state, port.get(), to, packet);
        } else {
            asio::co_spawn(state->strand, transmit_later(state, std::move(port), to, std::move(packet)),
                           asio::detached);
        }
    }

    struct Received {
        udp::endpoint from;
        Bytes packet;
    };
    // The next packet at `socket` (called `name`), or nothing once the NAT
    // closes: then the socket is closed, with no receive under way.
    static asio::awaitable<std::optional<Received>> next_packet(State& state, udp::socket& socket,
                                                                std::string name) {
        Bytes buffer(2048);
        for (;;) {
            asio::error_code ec;
            if (state.closing) {
                socket.close(ec);
                co_return std::nullopt;
            }
            Received received;
            auto receiving = socket.async_receive_from(asio::buffer(buffer), received.from,
                                                       asio::redirect_error(asio::use_awaitable, ec));
            const auto under_way = state.receiving.insert(name);
            const auto n = co_await std::move(receiving);
            state.receiving.erase(under_way);
            if (ec == asio::error::operation_aborted || state.closing) {
                socket.close(ec);
                co_return std::nullopt;
            }
            if (ec) continue;
            received.packet.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            co_return received;
        }
    }

    static asio::awaitable<void> from_client(std::shared_ptr<State> state) {
        for (;;) {
            auto receiving = next_packet(*state, state->inside, "inside");
            auto received = co_await std::move(receiving);
            if (!received) co_return;
            if (state->mappings.empty() || state->client_silent) continue;
            state->client = received->from;
            const Bytes& packet = received->packet;
            auto leaves_from = state->mappings.back();
            if (!packet.empty() && (packet[0] & 0x80) == 0) {
                state->last_client_packet = packet;
                if (!state->copies.empty()) {
                    transmit(*state, state->copies.front().get(), state->host, packet);
                    state->copies.pop_front();
                }
                if (state->last_from) {
                    leaves_from = std::exchange(state->last_from, nullptr);
                    state->client_silent = true;
                }
            }
            pass(state, std::move(leaves_from), state->host, std::move(received->packet));
        }
    }

    static asio::awaitable<void> from_host(std::shared_ptr<State> state, std::shared_ptr<Port> port) {
        for (;;) {
            auto receiving = next_packet(*state, port->socket, port->name);
            auto received = co_await std::move(receiving);
            if (!received) co_return;
            if (received->from != state->host) continue;
            port->from_host.count(received->packet.size());
            port->heard.emplace_back(state->heard_from_host++, received->packet.size());
            if (port == state->mappings.back() && state->client) {
                pass(state, nullptr, *state->client, std::move(received->packet));
            }
        }
    }

    std::shared_ptr<State> state_;
};

// Runs `task` unless `limit` passes first: whether it finished and said yes.
asio::awaitable<bool> in_time(asio::awaitable<bool> task, std::chrono::milliseconds limit) {
    auto raced = std::move(task) || sleep_for(limit);
    auto result = co_await std::move(raced);
    co_return result.index() == 0 && std::get<0>(result);
}

// The host echoes one stream while the viewer writes `total` bytes on it;
// `midway` runs once the first `midway_at` bytes came back. Whether all came back as sent.
asio::awaitable<bool> echo(Connection viewer, Connection host, std::size_t total, std::size_t midway_at,
                           std::function<void()> midway) {
    auto opened = co_await viewer.open_bidi();
    if (!opened) co_return false;
    QuicStream out = std::move(*opened);
    Bytes sent(total);
    for (std::size_t i = 0; i < total; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    auto write = [&]() -> asio::awaitable<bool> {
        constexpr std::size_t piece = 4096;
        for (std::size_t at = 0; at < total; at += piece) {
            auto wrote = co_await out.write_all(std::span(sent).subspan(at, std::min(piece, total - at)));
            if (!wrote) co_return false;
        }
        co_return static_cast<bool>(co_await out.finish());
    };
    auto answer = [&]() -> asio::awaitable<bool> {
        auto accepted = co_await host.accept_bidi();
        if (!accepted) co_return false;
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
            auto n = co_await accepted->read_some(std::span<std::uint8_t>(buffer));
            if (!n) co_return false;
            if (*n == 0) break;
            if (!co_await accepted->write_all(std::span<const std::uint8_t>(buffer.data(), *n))) co_return false;
        }
        co_return static_cast<bool>(co_await accepted->finish());
    };
    auto read_back = [&]() -> asio::awaitable<bool> {
        Bytes back = co_await qv::testing::read_exactly(out, midway_at);
        if (midway) midway();
        Bytes rest = co_await qv::testing::read_to_end(out);
        back.insert(back.end(), rest.begin(), rest.end());
        co_return back == sent;
    };
    auto all = write() && answer() && read_back();
    auto [written, answered, matched] = co_await std::move(all);
    const bool echoed = written && answered && matched;
    co_return echoed;
}

// The host writes to the viewer without pause on a stream the viewer
// opened, and the viewer reads it all, counting into `received`, until the
// connection ends.
void pour(asio::io_context& io, Connection viewer, Connection host,
          std::shared_ptr<std::atomic<std::size_t>> received) {
    asio::co_spawn(
        io,
        [viewer, host, received]() mutable -> asio::awaitable<void> {
            auto opened = co_await viewer.open_bidi();
            if (!opened) co_return;
            QuicStream in = std::move(*opened);
            const std::uint8_t hello = 1;
            if (!co_await in.write_all(std::span(&hello, 1))) co_return;
            auto write = [&]() -> asio::awaitable<void> {
                auto accepted = co_await host.accept_bidi();
                if (!accepted) co_return;
                const Bytes chunk(64 * 1024, 0x2a);
                while (co_await accepted->write_all(chunk)) {
                }
            };
            auto read = [&]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buffer(64 * 1024);
                for (;;) {
                    auto n = co_await in.read_some(std::span<std::uint8_t>(buffer));
                    if (!n || *n == 0) co_return;
                    *received += *n;
                }
            };
            auto both = write() && read();
            co_await std::move(both);
        },
        asio::detached);
}

// A datagram from `from` reaches `to`, sent again until one does.
asio::awaitable<bool> datagram_arrives(Connection from, Connection to) {
    const Bytes datagram{'q', 'v', 0x01, 0x02};
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (!from.send_datagram(datagram)) co_return false;
        auto reading = to.read_datagram();
        auto raced = std::move(reading) || sleep_for(250ms);
        auto result = co_await std::move(raced);
        if (result.index() == 0) co_return std::get<0>(result) && *std::get<0>(result) == datagram;
    }
    co_return false;
}

// Runs `f` with the connection's machinery on its strand: what it returns.
template <class F>
auto on_strand_of(const Connection& connection, F f) {
    auto impl = detail::ConnectionImpl::handle_of(connection)->impl;
    auto task = std::make_shared<std::packaged_task<decltype(f(*impl))()>>([impl, f] { return f(*impl); });
    auto done = task->get_future();
    asio::post(impl->strand(), [task] { (*task)(); });
    return testing::wait_or_abort(done, 10s, "the connection's strand");
}

// The address ngtcp2 sends the connection's packets to now.
udp::endpoint sending_to(const Connection& connection) {
    return on_strand_of(connection, [](detail::ConnectionImpl& impl) {
        const ngtcp2_addr& remote = ngtcp2_conn_get_path(impl.conn)->remote;
        udp::endpoint address;
        const std::size_t size = std::min<std::size_t>(remote.addrlen, address.capacity());
        std::memcpy(address.data(), remote.addr, size);
        address.resize(size);
        return address;
    });
}

// Asks the host every 2 ms where its peer is, on a thread of its own, and
// keeps every answer: an address reported for a moment counts too.
class AddressWatch {
public:
    explicit AddressWatch(Connection host)
        : thread_([this, host] {
              while (!stopped_) {
                  const auto address = host.remote_address();
                  {
                      std::lock_guard lock(mutex_);
                      seen_.insert(address);
                  }
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~AddressWatch() { stop(); }
    AddressWatch(const AddressWatch&) = delete;
    AddressWatch& operator=(const AddressWatch&) = delete;

    // Stops watching: every address reported meanwhile.
    std::set<udp::endpoint> stop() {
        stopped_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::set<udp::endpoint> seen_;
    std::thread thread_;
};

class QuicPath : public testing::QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        // Under Wine every loopback peer arrives as 127.0.0.1: there a new
        // mapping differs from the old one by its port alone.
        spread = testing::loopback_keeps_its_source("127.0.0.2");
    }

    asio::ip::address outside(const char* address) const {
        return asio::ip::make_address_v4(spread ? address : "127.0.0.1");
    }

    // The host and a viewer connected through `nat`: both ends.
    std::pair<Connection, Connection> connect_through(Nat& nat) {
        return run(accept_and_connect(server, client, nat.inside()));
    }

    // An echo of `total` bytes and a datagram each way, in time.
    bool session_goes_on(Connection& viewer, Connection& host, std::size_t total = 64 * 1024, std::size_t midway_at = 0,
                         std::function<void()> midway = {}) {
        return run([&]() -> asio::awaitable<bool> {
            auto echoing = in_time(echo(viewer, host, total, midway_at, std::move(midway)), 20s);
            const bool echoed = co_await std::move(echoing);
            EXPECT_TRUE(echoed) << "the stream echo did not come back";
            auto upwards = datagram_arrives(viewer, host);
            const bool up = co_await std::move(upwards);
            EXPECT_TRUE(up) << "no datagram reached the host";
            auto downwards = datagram_arrives(host, viewer);
            const bool down = co_await std::move(downwards);
            EXPECT_TRUE(down) << "no datagram reached the viewer";
            const bool going_on = echoed && up && down;
            co_return going_on;
        }());
    }

    static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Waits until `count` stays the same for `spell` (read anew as it waits),
    // at most `limit`.
    static bool goes_quiet(const std::function<Traffic()>& count,
                           const std::function<std::chrono::milliseconds()>& spell, std::chrono::milliseconds limit) {
        auto last = count().packets;
        auto since = std::chrono::steady_clock::now();
        return eventually(
            [&] {
                const auto now = count().packets;
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since >= spell();
            },
            limit);
    }
    static bool goes_quiet(const std::function<Traffic()>& count, std::chrono::milliseconds spell) {
        return goes_quiet(count, [spell] { return spell; }, 10s);
    }

    // Waits until the host's checks of an address (one it left, or one a
    // packet came from) are over, at most 20 s: `count` stays the same for
    // three of the host's PTOs, at least 1.5 s. The checks take about a
    // second; a loaded machine, its PTO grown, spaces them further apart.
    static bool checks_end(const Connection& host, const std::function<Traffic()>& count) {
        auto spell = [&host] {
            const auto pto = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(
                on_strand_of(host, [](detail::ConnectionImpl& impl) -> ngtcp2_duration {
                    return impl.conn ? ngtcp2_conn_get_pto(impl.conn) : 0;
                })));
            return std::max<std::chrono::milliseconds>(1500ms, 3 * pto);
        };
        return goes_quiet(count, spell, 20s);
    }

    QuicEndpoint server;
    QuicEndpoint client;
    bool spread = true;
};

// After the NAT maps the viewer anew, the session goes on over the new
// mapping and the old one hears nothing more: at the password prompt (the
// handshake done, nothing proven, nothing sent yet) and in a proven session
// with a stream in full flow when the mapping changes. Only the few checks
// that the old path is gone (RFC 9000, 9.3.3) still go there, for a second.
TEST_F(QuicPath, TheHostFollowsAViewerWhoseNatMapsItAnew) {
    struct Case {
        const char* what;
        bool proven;
    };
    for (const Case c : {Case{"at the password prompt", false}, Case{"in a proven session", true}}) {
        SCOPED_TRACE(c.what);
        server = make(true);
        client = make(false);
        Nat nat(io, server, outside("127.0.0.2"));
        auto [host, viewer] = connect_through(nat);
        ASSERT_TRUE(host.valid() && viewer.valid());
        EXPECT_EQ(host.remote_address(), nat.mapping(0));
        Traffic old_at_rebinding;
        auto rebind = [&] {
            old_at_rebinding = nat.to_mapping(0);
            nat.rebind(outside("127.0.0.3"));
        };
        if (c.proven) {
            host.mark_proven();
            ASSERT_TRUE(session_goes_on(viewer, host, 1024 * 1024, 64 * 1024, rebind));
        } else {
            rebind();
            ASSERT_TRUE(session_goes_on(viewer, host));
        }
        const auto new_mapping = nat.mapping(1);
        EXPECT_TRUE(eventually([&] { return host.remote_address() == new_mapping; }))
            << "the host reports " << host.remote_address() << ", not the new mapping " << new_mapping;

        ASSERT_TRUE(checks_end(host, [&] { return nat.to_mapping(0); })) << "the host keeps sending to the old mapping";
        const Traffic old_after = nat.to_mapping(0);
        const Traffic new_after = nat.to_mapping(1);
        ASSERT_TRUE(session_goes_on(viewer, host));
        EXPECT_EQ(nat.to_mapping(0).packets, old_after.packets) << "the host still sends to the old mapping";
        EXPECT_GT(nat.to_mapping(1).packets, new_after.packets);
        const std::string key = c.proven ? "proven" : "unproven";
        RecordProperty(key + "_old_mapping_packets_after_rebinding",
                       std::to_string(old_after.packets - old_at_rebinding.packets));
        RecordProperty(key + "_old_mapping_bytes_after_rebinding",
                       std::to_string(old_after.bytes - old_at_rebinding.bytes));
        RecordProperty(key + "_new_mapping_packets", std::to_string(nat.to_mapping(1).packets));
    }
}

// Someone who sees a packet of the connection and races a copy to the host
// from a third address moves nothing: the host checks that address (which
// never answers, and hears at most three times what it sent), stays with the
// viewer, and the session goes on. The host never reports that address as
// its peer's, not even while it checks it. A packet that the connection's
// keys do not open is not even answered.
TEST_F(QuicPath, APacketFromAThirdAddressDoesNotMoveTheHost) {
    server = make(true);
    client = make(false);
    Nat nat(io, server, outside("127.0.0.2"));
    auto [host, viewer] = connect_through(nat);
    ASSERT_TRUE(host.valid() && viewer.valid());
    host.mark_proven();
    AddressWatch watch(host);
    ASSERT_TRUE(session_goes_on(viewer, host));
    const auto working = nat.mapping(0);
    const auto forger = nat.add_stranger(outside("127.0.0.5"));
    const auto third = nat.add_stranger(outside("127.0.0.4"));

    // The host reads the forged packets before the viewer's that follow
    // them; whether it answered them is asked again at the end, so that a
    // late answer counts as well.
    Bytes forged = nat.last_client_packet();
    ASSERT_FALSE(forged.empty());
    forged.back() ^= 0x5a;  // its authentication tag no longer fits
    nat.send_from_stranger(forger, forged, 20);
    ASSERT_TRUE(session_goes_on(viewer, host));
    EXPECT_EQ(nat.to_stranger(forger).packets, 0u) << "a packet that does not open was answered";
    EXPECT_EQ(host.remote_address(), working);

    // A lone packet from a quiet viewer (a datagram), raced: the host
    // handles the copy alone and answers where it came from first.
    const Traffic forged_sent = nat.from_stranger(third);
    ASSERT_TRUE(goes_quiet([&] { return nat.from_mapping(0); }, 300ms));
    nat.copy_next_from(third);
    ASSERT_TRUE(viewer.send_datagram(Bytes{'r', 'a', 'c', 'e', 'd'}));
    ASSERT_TRUE(eventually([&] { return nat.to_stranger(third).packets > 0; }, 5s))
        << "the host did not check the third address";
    ASSERT_GT(nat.from_stranger(third).packets, forged_sent.packets);
    auto raced_datagram = run(host.read_datagram());
    ASSERT_TRUE(raced_datagram);
    EXPECT_EQ(*raced_datagram, (Bytes{'r', 'a', 'c', 'e', 'd'}));
    ASSERT_TRUE(session_goes_on(viewer, host));
    ASSERT_TRUE(checks_end(host, [&] { return nat.to_stranger(third); }));
    const std::size_t raced = nat.from_stranger(third).bytes - forged_sent.bytes;
    EXPECT_LE(nat.to_stranger(third).bytes, 3 * raced);
    EXPECT_EQ(host.remote_address(), working);

    const Traffic third_after = nat.to_stranger(third);
    const Traffic working_after = nat.to_mapping(0);
    ASSERT_TRUE(session_goes_on(viewer, host));
    EXPECT_EQ(nat.to_stranger(third).packets, third_after.packets);
    EXPECT_GT(nat.to_mapping(0).packets, working_after.packets);
    EXPECT_EQ(nat.to_stranger(forger).packets, 0u) << "a packet that does not open was answered late";
    EXPECT_EQ(watch.stop(), std::set<udp::endpoint>{working}) << "the host reported another address as its peer's";
    RecordProperty("third_address_packets", std::to_string(third_after.packets));
    RecordProperty("third_address_bytes", std::to_string(third_after.bytes));
    RecordProperty("raced_bytes", std::to_string(raced));
}

// A connection the host closed answers late packets with its close again,
// but only those from its peer: its checked address, and the address the
// close was written for (a new mapping still being checked). Not a
// stranger's, and after a rebinding not the old mapping's, whatever ID they
// carry. A live (proven) connection answers so itself while it closes; one
// closed unproven leaves that to the record the endpoint keeps of it.
TEST_F(QuicPath, AClosingConnectionAnswersOnlyItsPeer) {
    enum class Move { None, Checked, Unchecked };
    struct Case {
        const char* what;
        bool proven;
        Move move;
    };
    for (const Case c :
         {Case{"a live connection", true, Move::None}, Case{"a live connection after a rebinding", true, Move::Checked},
          Case{"an unproven one after a rebinding", false, Move::Checked},
          Case{"a live connection whose new mapping is still unchecked", true, Move::Unchecked}}) {
        SCOPED_TRACE(c.what);
        server = make(true);
        client = make(false);
        // Round trips of 300 ms: the closing period (three PTOs) outlasts
        // what the test sends into it by far, and the check of a new
        // mapping takes that long.
        Nat nat(io, server, outside("127.0.0.2"), 150ms);
        auto [host, viewer] = connect_through(nat);
        ASSERT_TRUE(host.valid() && viewer.valid());
        if (c.proven) host.mark_proven();
        ASSERT_TRUE(session_goes_on(viewer, host, 4096));
        if (c.move == Move::Checked) {
            nat.rebind(outside("127.0.0.3"));
            ASSERT_TRUE(session_goes_on(viewer, host, 4096));
            ASSERT_TRUE(eventually([&] { return host.remote_address() == nat.mapping(1); }));
            ASSERT_TRUE(checks_end(host, [&] { return nat.to_mapping(0); }));
        }
        const auto rtt = host.stats().smoothed_rtt;
        if (c.move == Move::Unchecked) {
            // A first packet there big enough that the check and the close
            // both fit in what the host may send to an unchecked address.
            ASSERT_TRUE(goes_quiet([&] { return nat.from_mapping(0); }, 300ms));
            nat.rebind(outside("127.0.0.3"));
            ASSERT_TRUE(viewer.send_datagram(Bytes(1000, 0x6e)));
            ASSERT_TRUE(eventually([&] { return nat.to_mapping(1).packets > 0; }))
                << "the host did not check the new mapping";
        }
        const std::size_t peer = c.move == Move::None ? 0 : 1;
        const auto stranger = nat.add_stranger(outside("127.0.0.4"));
        const Bytes packet = nat.last_client_packet();
        ASSERT_FALSE(packet.empty());

        // The closing period: three PTOs, each at most the smoothed round
        // trip, four times its variation (at most half the first sample's)
        // and the peer's acknowledgement delay.
        const auto closing_period = 3 * (3 * rtt + 25ms);
        host.close(0, "bye");
        const auto closed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return host.close_reason().has_value(); }, 5s));
        if (c.move == Move::Unchecked) {
            ASSERT_EQ(host.remote_address(), nat.mapping(0)) << "the new mapping answered before the close";
        }
        // The close itself is no answer: counting starts once it arrived.
        ASSERT_TRUE(eventually([&] { return viewer.close_reason().has_value(); }, 5s)) << "the viewer heard nothing";
        const Traffic old_before = nat.to_mapping(0);
        const Traffic peer_before = nat.to_mapping(peer);
        nat.send_from_stranger(stranger, packet, 40);
        if (c.move == Move::Checked) nat.send_from_mapping(0, packet, 40);
        nat.send_from_mapping(peer, packet, 40);
        // The peer's packets, sent last, were answered: the host read the
        // others before them. An answer to those may still come until the
        // closing period is over.
        ASSERT_TRUE(eventually([&] { return nat.to_mapping(peer).packets > peer_before.packets; }, 5s))
            << "the peer's late packets were not answered";
        auto others_heard = [&] {
            return nat.to_stranger(stranger).packets > 0 ||
                   (c.move == Move::Checked && nat.to_mapping(0).packets > old_before.packets);
        };
        while (std::chrono::steady_clock::now() < closed_at + closing_period && !others_heard()) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(nat.to_stranger(stranger).packets, 0u) << "a stranger was answered";
        if (c.move == Move::Checked) {
            EXPECT_EQ(nat.to_mapping(0).packets, old_before.packets) << "the old mapping was answered";
        }
    }
}

// The host closes while the viewer's new mapping is still being checked
// and ngtcp2 has sent there all that it may (three times what came from
// it): the close waits, goes out there as soon as the viewer's next packets
// make room, and the viewer hears "bye" rather than waiting for its idle
// time-out. Nothing goes there beyond three times what came from it. A close
// that happened to fit at once shows none of this: the session is set up
// again until one has to wait.
TEST_F(QuicPath, TheCloseReachesAViewerWhoseNewMappingIsStillUnchecked) {
    if (!spread) {
        // A new port on the same address is a rebinding to ngtcp2: it keeps
        // the congestion window, full of the stream's data in flight, so the
        // host has little to send to the new mapping and the close fits.
        GTEST_SKIP() << "this system gives every loopback peer the address 127.0.0.1, so here the new mapping differs "
                        "by its port alone and the close never has to wait";
    }
    bool held_back = false;
    int attempts = 0;
    while (!held_back && attempts < 5) {
        ++attempts;
        SCOPED_TRACE(::testing::Message() << "attempt " << attempts);
        server = make(true);
        client = make(false);
        // Round trips of 200 ms: the check of the new mapping takes that long.
        Nat nat(io, server, outside("127.0.0.2"), 100ms);
        auto [host, viewer] = connect_through(nat);
        ASSERT_TRUE(host.valid() && viewer.valid());
        host.mark_proven();
        // The host has always more to send, so it spends each allowance at once.
        auto received = std::make_shared<std::atomic<std::size_t>>(0);
        pour(io, viewer, host, received);
        ASSERT_TRUE(eventually([&] { return received->load() >= 256 * 1024; })) << "the host sent too little";
        nat.rebind(outside("127.0.0.3"));
        ASSERT_TRUE(eventually([&] { return nat.to_mapping(1).packets > 0; }))
            << "the host did not move to the new mapping";
        host.close(0, "bye");
        const auto closed_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return host.close_reason().has_value(); }, 5s));
        held_back = on_strand_of(host, [](detail::ConnectionImpl& impl) { return impl.close_was_held_back(); });
        if (!held_back) continue;
        ASSERT_TRUE(eventually([&] { return viewer.close_reason().has_value(); }, 10s)) << "the viewer heard nothing";
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed_at);
        const auto reason = *viewer.close_reason();
        EXPECT_EQ(reason.kind, CloseReason::Kind::PeerApplication) << reason.display();
        EXPECT_EQ(reason.code, 0u);
        EXPECT_EQ(reason.reason, "bye");
        ASSERT_TRUE(checks_end(host, [&] { return nat.to_mapping(1); }));
        EXPECT_LE(nat.to_mapping(1).bytes, 3 * nat.from_mapping(1).bytes);
        RecordProperty("viewer_heard_the_close_ms", std::to_string(took.count()));
    }
    ASSERT_TRUE(held_back) << "in " << attempts << " attempts the close never had to wait for room";
    RecordProperty("attempts_until_the_close_waited", std::to_string(attempts));
}

// ngtcp2 checks the viewer's new mapping twice when the viewer's first
// packet there was small: its first check had to be small too. A packet
// from the old mapping before the second answer takes ngtcp2 back there,
// and so does the failed check of a third address that a packet came from
// meanwhile, and a packet from the old mapping after a copy from a third
// address cut the second check short: the host's peer address goes back
// with it, where it sends, and is never the third address.
TEST_F(QuicPath, ThePeerAddressGoesBackWithTheHost) {
    enum class Order { LateFromOld, FromThird, CopyFromThirdThenLateFromOld };
    struct Case {
        const char* what;
        Order order;
    };
    for (const Case c : {Case{"a late packet from the old mapping", Order::LateFromOld},
                         Case{"a packet from a third address that never answers", Order::FromThird},
                         Case{"a copy from a third address, then a late packet from the old mapping",
                              Order::CopyFromThirdThenLateFromOld}}) {
        SCOPED_TRACE(c.what);
        server = make(true);
        client = make(false);
        // Round trips of 200 ms: the second check of the new mapping takes that long.
        Nat nat(io, server, outside("127.0.0.2"), 100ms);
        auto [host, viewer] = connect_through(nat);
        ASSERT_TRUE(host.valid() && viewer.valid());
        host.mark_proven();
        ASSERT_TRUE(session_goes_on(viewer, host, 4096));
        ASSERT_TRUE(goes_quiet([&] { return nat.from_mapping(0); }, 300ms));
        nat.rebind(outside("127.0.0.3"));
        ASSERT_TRUE(viewer.send_datagram(Bytes{'n', 'e', 'w'}));
        ASSERT_TRUE(eventually([&] { return host.remote_address() == nat.mapping(1); }));
        AddressWatch watch(host);
        std::optional<std::size_t> third;
        switch (c.order) {
        case Order::LateFromOld: nat.last_from_mapping(0); break;
        case Order::FromThird: nat.last_from_stranger(nat.add_stranger(outside("127.0.0.4"))); break;
        case Order::CopyFromThirdThenLateFromOld:
            // The copy comes at once, the packet itself through the NAT later:
            // ngtcp2 leaves the new mapping's check for the third address,
            // with the old mapping still its way back.
            third = nat.add_stranger(outside("127.0.0.4"));
            nat.copy_next_from(*third);
            ASSERT_TRUE(viewer.send_datagram(Bytes{'t', 'h', 'i', 'r', 'd'}));
            ASSERT_TRUE(eventually([&] { return nat.from_stranger(*third).packets > 0; }));
            nat.last_from_mapping(0);
            break;
        }
        const Traffic old_before = nat.to_mapping(0);
        ASSERT_TRUE(viewer.send_datagram(Bytes{'l', 'a', 's', 't'}));
        EXPECT_TRUE(eventually([&] { return nat.to_mapping(0).packets > old_before.packets + 2; }))
            << "the host did not go back to the old mapping";
        EXPECT_TRUE(eventually([&] { return host.remote_address() == nat.mapping(0); }))
            << "the host reports " << host.remote_address() << ", not the old mapping " << nat.mapping(0);
        EXPECT_EQ(sending_to(host), host.remote_address());
        EXPECT_EQ(watch.stop(), (std::set<udp::endpoint>{nat.mapping(0), nat.mapping(1)}))
            << "the host reported an address that never answered";
        if (third) {
            const Traffic checked = nat.to_stranger(*third);
            std::printf("[ figures ] the third address got %zu bytes in %zu packets\n", checked.bytes, checked.packets);
        }
    }
}

// Once the viewer answered at its new mapping and the host's checks of the
// old one are over, a copy of the viewer's packet from a third address and
// then one from the old mapping (both never answer again) each make the
// host check that address. Neither is ever reported as the peer's, and when
// the checks end (the viewer's next packets come from its new mapping
// again, or it falls silent and the last check fails) the host reports the
// address it sends on: the new mapping.
TEST_F(QuicPath, ThePeerAddressIsWhereTheHostSendsOnceTheChecksEnd) {
    struct Case {
        const char* what;
        bool falls_silent;
    };
    for (const Case c : {Case{"the viewer goes on at its new mapping", false}, Case{"the viewer falls silent", true}}) {
        SCOPED_TRACE(c.what);
        server = make(true);
        client = make(false);
        Nat nat(io, server, outside("127.0.0.2"), 50ms);
        auto [host, viewer] = connect_through(nat);
        ASSERT_TRUE(host.valid() && viewer.valid());
        host.mark_proven();
        ASSERT_TRUE(session_goes_on(viewer, host, 4096));
        nat.rebind(outside("127.0.0.3"));
        ASSERT_TRUE(session_goes_on(viewer, host, 4096));
        const auto new_mapping = nat.mapping(1);
        ASSERT_TRUE(eventually([&] { return host.remote_address() == new_mapping; }));
        ASSERT_TRUE(checks_end(host, [&] { return nat.to_mapping(0); })) << "the host keeps checking the old mapping";
        const auto third = nat.add_stranger(outside("127.0.0.4"));
        AddressWatch watch(host);

        ASSERT_TRUE(goes_quiet([&] { return nat.from_mapping(1); }, 300ms));
        nat.copy_next_from(third);
        ASSERT_TRUE(viewer.send_datagram(Bytes{'t', 'h', 'i', 'r', 'd'}));
        ASSERT_TRUE(eventually([&] { return nat.to_stranger(third).packets > 0; }))
            << "the host did not check the third address";
        EXPECT_EQ(run(host.read_datagram()), (Bytes{'t', 'h', 'i', 'r', 'd'}));
        const Traffic old_before = nat.to_mapping(0);
        if (c.falls_silent) {
            nat.last_from_mapping(0);
        } else {
            nat.copy_next_from_mapping(0);
        }
        ASSERT_TRUE(viewer.send_datagram(Bytes{'o', 'l', 'd'}));
        ASSERT_TRUE(eventually([&] { return nat.to_mapping(0).packets > old_before.packets; }))
            << "the host did not check the old mapping";
        EXPECT_EQ(run(host.read_datagram()), (Bytes{'o', 'l', 'd'}));
        if (!c.falls_silent) ASSERT_TRUE(session_goes_on(viewer, host, 4096));
        ASSERT_TRUE(checks_end(host, [&] { return nat.to_mapping(0); }));
        ASSERT_TRUE(checks_end(host, [&] { return nat.to_stranger(third); }));
        // Its checks failed: ngtcp2 is back on the new mapping, where the
        // keep-alives go.
        const Traffic new_before = nat.to_mapping(1);
        ASSERT_TRUE(eventually([&] { return nat.to_mapping(1).packets > new_before.packets; }, 5s))
            << "the host sends nothing to the new mapping";
        const auto seen = watch.stop();
        EXPECT_EQ(sending_to(host), new_mapping);
        EXPECT_EQ(host.remote_address(), new_mapping);
        EXPECT_EQ(seen, std::set<udp::endpoint>{new_mapping}) << "the host reported an address that never answered";
    }
}

// Once the viewer answered at its new mapping, the host checks that the old
// one is gone (RFC 9000, 9.3.3) while it goes on sending on the new one, in
// the same write. Each packet goes on the path ngtcp2 wrote it for: from the
// host's first packet to the new mapping on, the old one hears nothing but
// those checks, each padded to 1200 bytes.
TEST_F(QuicPath, EachPacketGoesOnThePathItWasWrittenFor) {
    server = make(true);
    client = make(false);
    Nat nat(io, server, outside("127.0.0.2"), 50ms);
    auto [host, viewer] = connect_through(nat);
    ASSERT_TRUE(host.valid() && viewer.valid());
    host.mark_proven();
    ASSERT_TRUE(session_goes_on(viewer, host, 4096));
    ASSERT_TRUE(goes_quiet([&] { return nat.to_mapping(0); }, 300ms));
    nat.rebind(outside("127.0.0.3"));
    ASSERT_TRUE(viewer.send_datagram(Bytes{'n', 'e', 'w'}));
    ASSERT_TRUE(eventually([&] { return nat.to_mapping(1).packets > 0; }))
        << "the host did not move to the new mapping";
    // Datagrams from the host, faster than its window lets them go, so that
    // some always wait when it writes its checks of the old mapping: one to
    // a packet, each shorter than a check, so that a packet for the new
    // mapping can follow a check in one run for the socket.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        io,
        [host, stop]() mutable -> asio::awaitable<void> {
            while (!*stop) {
                (void)host.send_datagram(Bytes(1000, 0x11));
                co_await sleep_for(1ms);
            }
        },
        asio::detached);
    const bool followed = eventually([&] { return host.remote_address() == nat.mapping(1); });
    const bool checks_over = followed && checks_end(host, [&] { return nat.to_mapping(0); });
    *stop = true;
    ASSERT_TRUE(followed) << "the host did not follow the viewer";
    ASSERT_TRUE(checks_over);
    const auto new_heard = nat.heard_at_mapping(1);
    ASSERT_FALSE(new_heard.empty());
    std::size_t checks = 0;
    for (const auto& [place, size] : nat.heard_at_mapping(0)) {
        if (place < new_heard.front().first) continue;
        EXPECT_EQ(size, 1200u) << "datagram " << place << " to the old mapping is no path check";
        ++checks;
    }
    EXPECT_GT(checks, 0u) << "the host did not check the old mapping";
}

// A viewer at the password prompt whose NAT maps it anew is held to the
// address it came from: when it leaves without a proof, that address earns
// the penalty, and the new one nothing.
TEST_F(QuicPath, AnUnprovenViewerThatMovedIsChargedWhereItCameFrom) {
    if (!spread) {
        GTEST_SKIP()
            << "this system gives every loopback peer the address 127.0.0.1, so two addresses cannot be had here";
    }
    const auto frozen = std::chrono::steady_clock::now();
    auto penalties = std::make_shared<SourcePenalties>([frozen] { return frozen; });
    auto guarded = make_guarded_endpoint(testing::loopback_socket(io), penalties);
    ASSERT_TRUE(guarded) << guarded.error().display();
    server = std::move(*guarded);
    detail::EndpointImpl::impl_of(server.endpoint)->proof_limit = 3s;
    client = make(false);
    Nat nat(io, server, outside("127.0.0.2"));
    auto [host, viewer] = connect_through(nat);
    ASSERT_TRUE(host.valid() && viewer.valid());
    nat.rebind(outside("127.0.0.3"));
    ASSERT_TRUE(session_goes_on(viewer, host, 4096));
    ASSERT_TRUE(eventually([&] { return host.remote_address() == nat.mapping(1); }));
    ASSERT_TRUE(eventually([&] { return viewer.close_reason().has_value(); })) << "the proof limit did not end it";
    EXPECT_EQ(penalties->remaining(outside("127.0.0.2")), first_source_penalty);
    EXPECT_EQ(penalties->remaining(outside("127.0.0.3")), std::nullopt);
}

}  // namespace
}  // namespace qv::net
