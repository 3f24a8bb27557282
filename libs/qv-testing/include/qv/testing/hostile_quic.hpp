#pragma once
// Connections that hold a place on a host without ever proving anything, as
// a stranger on the network makes them: handshakes that never finish (only
// Initials reach the host), connections that finish the handshake and stay
// silent, connections that open the authentication stream and say nothing
// more, or garbage that looks like an Initial and carries the token of the
// host's Retry (so that the host takes it for a client whose address is
// proved), or viewers that give a wrong password and leave as soon as they
// are answered, as the real viewer does (outside a lock-out each is counted
// as a wrong guess; during one each is refused at its hello). Each slot makes its connection again as soon as the host drops
// it (after `pause`, at once when it is zero), every time from a new port of
// the same source address.
// Header only: a test that uses it links qv-net.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/net/auth_over_quic.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"

namespace qv::testing {

enum class HostileMode { initials_only, silent, stream_without_proof, garbage_with_token, wrong_password };

inline std::string_view hostile_mode_name(HostileMode mode) {
    switch (mode) {
    case HostileMode::initials_only: return "initials_only";
    case HostileMode::silent: return "silent";
    case HostileMode::stream_without_proof: return "stream_without_proof";
    case HostileMode::garbage_with_token: return "garbage_with_token";
    case HostileMode::wrong_password: return "wrong_password";
    }
    return "?";
}

class HostilePeers {
public:
    HostilePeers(asio::any_io_executor executor, asio::ip::udp::endpoint target, asio::ip::address source,
                 HostileMode mode, int count, std::chrono::milliseconds pause = std::chrono::milliseconds(50))
        : strand_(asio::make_strand(executor)) {
        for (int slot = 0; slot < count; ++slot) {
            if (mode == HostileMode::garbage_with_token) {
                asio::co_spawn(strand_, send_garbage(state_, target, source), asio::detached);
            } else {
                asio::co_spawn(strand_, hold(state_, target, source, mode, pause), asio::detached);
            }
        }
    }
    ~HostilePeers() { stop(); }
    HostilePeers(const HostilePeers&) = delete;
    HostilePeers& operator=(const HostilePeers&) = delete;

    // The slots end at their next look (within a second or so); what they
    // hold closes as they end.
    void stop() { state_->stopping = true; }

    // Connections made so far, and how many of them finished the handshake.
    std::size_t attempts() const { return state_->attempts.load(); }
    std::size_t handshakes() const { return state_->handshakes.load(); }
    // Garbage sent with the token of a Retry the host had just sent.
    std::size_t tokens_used() const { return state_->tokens_used.load(); }
    // Connections of this kind open right now.
    std::size_t open_now() const { return state_->open_now.load(); }
    // Wrong passwords: the answers that named a lock-out.
    std::size_t locked_out() const { return state_->locked_out.load(); }

private:
    using udp = asio::ip::udp;
    struct State {
        std::atomic<bool> stopping{false};
        std::atomic<std::size_t> attempts{0};
        std::atomic<std::size_t> handshakes{0};
        std::atomic<std::size_t> open_now{0};
        std::atomic<std::size_t> tokens_used{0};
        std::atomic<std::size_t> locked_out{0};
    };

    // A wrong password from a viewer that proves nothing else, then gone.
    static asio::awaitable<void> guess_wrong(State& state, net::Connection connection) {
        auth::PasswordSource wrong = []() -> asio::awaitable<Result<std::optional<std::string>>> {
            co_return std::optional<std::string>("aaaaaa");
        };
        auto guessing = net::client_handshake(connection, net::Fingerprint{}, "0.0.0", std::move(wrong));
        const auto outcome = co_await std::move(guessing);
        if (!outcome && auth::display_auth_error(outcome.error()).find("尝试次数过多") != std::string::npos) {
            ++state.locked_out;
        }
    }

    static asio::awaitable<void> pause(std::chrono::milliseconds length) {
        asio::steady_timer timer(co_await asio::this_coro::executor, length);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }

    // Passes what the client sends to the host from `back`, whose port the
    // host sees; the host's answers go nowhere.
    static asio::awaitable<void> forward_one_way(std::shared_ptr<udp::socket> front, std::shared_ptr<udp::socket> back,
                                                 udp::endpoint target) {
        std::array<std::uint8_t, 2048> buffer{};
        for (;;) {
            udp::endpoint sender;
            auto [ec, n] = co_await front->async_receive_from(asio::buffer(buffer), sender,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::error_code ignored;
            back->send_to(asio::buffer(buffer.data(), n), target, 0, ignored);
        }
    }

    static asio::awaitable<void> hold(std::shared_ptr<State> state, udp::endpoint target, asio::ip::address source,
                                      HostileMode mode, std::chrono::milliseconds again) {
        const auto executor = co_await asio::this_coro::executor;
        const auto loopback = asio::ip::make_address_v4("127.0.0.1");
        while (!state->stopping) {
            asio::error_code ec;
            udp::socket socket(executor);
            socket.open(udp::v4(), ec);
            if (!ec) socket.bind(udp::endpoint(mode == HostileMode::initials_only ? loopback : source, 0), ec);
            if (ec) co_return;
            auto made = net::make_endpoint(std::move(socket), false);
            if (!made) co_return;
            udp::endpoint to = target;
            std::shared_ptr<udp::socket> front;
            std::shared_ptr<udp::socket> back;
            if (mode == HostileMode::initials_only) {
                front = std::make_shared<udp::socket>(executor, udp::endpoint(loopback, 0));
                back = std::make_shared<udp::socket>(executor, udp::endpoint(source, 0));
                to = front->local_endpoint();
                asio::co_spawn(executor, forward_one_way(front, back, target), asio::detached);
            }
            ++state->attempts;
            // Initials only: the client re-sends its Initial until this
            // deadline, then a new one starts.
            const auto limit = mode == HostileMode::initials_only ? std::chrono::seconds(3) : std::chrono::seconds(10);
            auto connecting = made->endpoint.connect(to, std::string(net::quic_server_name),
                                                     std::chrono::steady_clock::now() + limit);
            auto connected = co_await std::move(connecting);
            if (connected) {
                ++state->handshakes;
                ++state->open_now;
                net::Connection connection = *connected;
                if (mode == HostileMode::wrong_password) co_await guess_wrong(*state, connection);
                std::optional<net::QuicStream> stream;
                if (mode == HostileMode::stream_without_proof) {
                    auto opening = connection.open_bidi();
                    auto opened = co_await std::move(opening);
                    if (opened) {
                        static constexpr std::uint8_t tag[] = {'Q', 'V', 'A', '1'};
                        auto writing = opened->write_all(tag);
                        (void)co_await std::move(writing);
                        stream = std::move(*opened);
                    }
                }
                // Churning slots look more often, so that they come back at once.
                const auto look = std::chrono::milliseconds(again.count() > 0 ? 100 : 5);
                while (mode != HostileMode::wrong_password && !state->stopping && !connection.close_reason()) {
                    co_await pause(look);
                }
                --state->open_now;
                connection.close(0, "bye");
            }
            if (front) {
                asio::error_code ignored;
                front->close(ignored);
                back->close(ignored);
            }
            made->endpoint.close(0, "bye");
            if (again.count() > 0) co_await pause(again);
        }
    }

    // A datagram the host reads as a QUIC v1 Initial (a long header that
    // ngtcp2 accepts, padded to 1250 bytes) whose protected part is random.
    static std::vector<std::uint8_t> garbage_initial(std::span<const std::uint8_t> dcid,
                                                     std::span<const std::uint8_t> scid,
                                                     std::span<const std::uint8_t> token, std::mt19937& random) {
        constexpr std::size_t size = 1250;
        std::vector<std::uint8_t> packet{0xc3, 0, 0, 0, 1};
        packet.push_back(static_cast<std::uint8_t>(dcid.size()));
        packet.insert(packet.end(), dcid.begin(), dcid.end());
        packet.push_back(static_cast<std::uint8_t>(scid.size()));
        packet.insert(packet.end(), scid.begin(), scid.end());
        packet.push_back(static_cast<std::uint8_t>(0x40 | (token.size() >> 8)));  // two-byte varints
        packet.push_back(static_cast<std::uint8_t>(token.size() & 0xff));
        packet.insert(packet.end(), token.begin(), token.end());
        const std::size_t rest = size - packet.size() - 2;
        packet.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
        packet.push_back(static_cast<std::uint8_t>(rest & 0xff));
        while (packet.size() < size) packet.push_back(static_cast<std::uint8_t>(random()));
        return packet;
    }

    struct RetryFields {
        std::vector<std::uint8_t> scid;  // the ID the client is to write to next
        std::vector<std::uint8_t> token;
    };

    // The ID and token of a QUIC v1 Retry; nothing for any other packet.
    static std::optional<RetryFields> parse_retry(std::span<const std::uint8_t> packet) {
        constexpr std::size_t integrity_tag = 16;
        if (packet.size() < 7 || (packet[0] & 0xf0) != 0xf0) return std::nullopt;
        std::size_t at = 5;
        const std::size_t dcid_length = packet[at++];
        at += dcid_length;
        if (at >= packet.size()) return std::nullopt;
        const std::size_t scid_length = packet[at++];
        if (at + scid_length + integrity_tag > packet.size()) return std::nullopt;
        RetryFields fields;
        fields.scid.assign(packet.begin() + at, packet.begin() + at + scid_length);
        at += scid_length;
        fields.token.assign(packet.begin() + at, packet.end() - integrity_tag);
        if (fields.token.empty()) return std::nullopt;
        return fields;
    }

    // Garbage Initials: the first without a token; when the host answers it
    // with a Retry, another with that Retry's token, from the same port.
    static asio::awaitable<void> send_garbage(std::shared_ptr<State> state, udp::endpoint target,
                                              asio::ip::address source) {
        const auto executor = co_await asio::this_coro::executor;
        std::mt19937 random(std::random_device{}());
        auto some_id = [&random](std::size_t length) {
            std::vector<std::uint8_t> id(length);
            for (auto& byte : id) byte = static_cast<std::uint8_t>(random());
            return id;
        };
        while (!state->stopping) {
            asio::error_code ec;
            auto socket = std::make_shared<udp::socket>(executor);
            socket->open(udp::v4(), ec);
            if (!ec) socket->bind(udp::endpoint(source, 0), ec);
            if (ec) co_return;
            ++state->attempts;
            const auto scid = some_id(8);
            auto first = garbage_initial(some_id(16), scid, {}, random);
            socket->send_to(asio::buffer(first), target, 0, ec);
            // The answer, if one comes soon: a Retry, a refusal, or nothing.
            std::array<std::uint8_t, 2048> answer{};
            udp::endpoint from;
            asio::steady_timer limit(executor, std::chrono::milliseconds(300));
            limit.async_wait([socket](asio::error_code waited) {
                asio::error_code ignored;
                if (!waited) socket->cancel(ignored);
            });
            auto [received, n] = co_await socket->async_receive_from(asio::buffer(answer), from,
                                                                     asio::experimental::as_tuple(asio::use_awaitable));
            limit.cancel();
            if (!received) {
                if (auto retry = parse_retry({answer.data(), n})) {
                    auto second = garbage_initial(retry->scid, scid, retry->token, random);
                    socket->send_to(asio::buffer(second), target, 0, ec);
                    ++state->tokens_used;
                }
            }
            asio::error_code ignored;
            socket->close(ignored);
            co_await pause(std::chrono::milliseconds(20));
        }
    }

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv::testing
