// stun_query against small STUN servers on loopback sockets of this test,
// each answering by a script: the edges a real server would hide.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>

#include "qv/net/stun.hpp"
#include "stun/stun_socket.hpp"

namespace qv::net {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

std::vector<std::uint8_t> success_for(const StunTransactionId& id, const udp::endpoint& mapped, bool xored,
                                      std::uint16_t type = stun_binding_success_type) {
    std::vector<std::uint8_t> out = {
        static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 12, 0x21, 0x12, 0xa4, 0x42};
    out.insert(out.end(), id.begin(), id.end());
    const auto ip = mapped.address().to_v4().to_bytes();
    std::uint16_t port = mapped.port();
    std::array<std::uint8_t, 4> address{ip[0], ip[1], ip[2], ip[3]};
    if (xored) {
        port ^= 0x2112;
        const std::uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
        for (int i = 0; i < 4; ++i) address[i] ^= cookie[i];
    }
    out.insert(out.end(), {0x00, static_cast<std::uint8_t>(xored ? 0x20 : 0x01), 0x00, 0x08, 0x00, 0x01,
                           static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
    out.insert(out.end(), address.begin(), address.end());
    return out;
}

// A loopback STUN server answering one request through `answer`, on a thread.
struct ScriptedServer {
    using Answer = std::function<void(udp::socket& self, const StunTransactionId& id, const udp::endpoint& from)>;

    asio::io_context io;
    udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::thread thread;

    explicit ScriptedServer(Answer answer) {
        thread = std::thread([this, answer] {
            std::array<std::uint8_t, 1500> buffer;
            udp::endpoint from;
            asio::error_code ec;
            const auto n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec || n != 20) return;
            StunTransactionId id;
            std::copy(buffer.begin() + 8, buffer.begin() + 20, id.begin());
            answer(socket, id, from);
        });
    }
    // Every case sends its request, so the thread always ends on its own.
    ~ScriptedServer() { thread.join(); }
    udp::endpoint address() const { return socket.local_endpoint(); }
};

struct Client {
    asio::io_context io;
    udp::socket socket{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

const udp::endpoint mapped(asio::ip::make_address("203.0.113.7"), 40001);

TEST(StunQuery, AnswersFromTheRightSourceCount) {
    struct Row {
        const char* name;
        ScriptedServer::Answer answer;
        bool expect_answer;
        std::uint16_t expected_port;
    };
    const Row rows[] = {
        {"xor-mapped",
         [](udp::socket& s, auto& id, auto& from) { s.send_to(asio::buffer(success_for(id, mapped, true)), from); },
         true, 40001},
        {"mapped only",
         [](udp::socket& s, auto& id, auto& from) { s.send_to(asio::buffer(success_for(id, mapped, false)), from); },
         true, 40001},
        {"port zero is still an answer",
         [](udp::socket& s, auto& id, auto& from) {
             s.send_to(asio::buffer(success_for(id, udp::endpoint(mapped.address(), 0), true)), from);
         },
         true, 0},
        {"late but within the time-out",
         [](udp::socket& s, auto& id, auto& from) {
             std::this_thread::sleep_for(200ms);
             s.send_to(asio::buffer(success_for(id, mapped, true)), from);
         },
         true, 40001},
        {"from another port",
         [](udp::socket&, auto& id, auto& from) {
             asio::io_context io;
             udp::socket other(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
             other.send_to(asio::buffer(success_for(id, mapped, true)), from);
         },
         false, 0},
        {"after the time-out",
         [](udp::socket& s, auto& id, auto& from) {
             std::this_thread::sleep_for(700ms);
             s.send_to(asio::buffer(success_for(id, mapped, true)), from);
         },
         false, 0},
        {"other transaction",
         [](udp::socket& s, auto id, auto& from) {
             id[0] ^= 1;
             s.send_to(asio::buffer(success_for(id, mapped, true)), from);
         },
         false, 0},
        {"error response",
         [](udp::socket& s, auto& id, auto& from) {
             s.send_to(asio::buffer(success_for(id, mapped, true, 0x0111)), from);
         },
         false, 0},
    };
    for (const auto& row : rows) {
        ScriptedServer server(row.answer);
        Client client;
        const udp::endpoint servers[] = {server.address()};
        const auto start = std::chrono::steady_clock::now();
        const auto answers = stun_query(client.socket.native_handle(), servers, 500ms);
        const auto took = std::chrono::steady_clock::now() - start;
        if (row.expect_answer) {
            ASSERT_EQ(answers.size(), 1u) << row.name;
            EXPECT_EQ(answers[0].mapped.address(), mapped.address()) << row.name;
            EXPECT_EQ(answers[0].mapped.port(), row.expected_port) << row.name;
            EXPECT_LT(took, 450ms) << row.name << ": the only pending request was answered";
        } else {
            EXPECT_TRUE(answers.empty()) << row.name;
            EXPECT_GE(took, 490ms) << row.name;
        }
    }
}

TEST(StunQuery, TwoServersInOrderOfArrivalAndTimeoutRestored) {
    ScriptedServer slow([](udp::socket& s, auto& id, auto& from) {
        std::this_thread::sleep_for(150ms);
        s.send_to(asio::buffer(success_for(id, udp::endpoint(mapped.address(), 1), true)), from);
    });
    ScriptedServer fast([](udp::socket& s, auto& id, auto& from) {
        s.send_to(asio::buffer(success_for(id, udp::endpoint(mapped.address(), 2), true)), from);
    });
    Client client;
    ASSERT_TRUE(detail::set_receive_timeout(client.socket.native_handle(), 2000ms));
    const udp::endpoint servers[] = {slow.address(), fast.address()};
    const auto answers = stun_query(client.socket.native_handle(), servers, 2000ms);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].mapped.port(), 2);
    EXPECT_EQ(answers[1].mapped.port(), 1);
    EXPECT_GE(answers[1].rtt, 140ms);
    EXPECT_EQ(detail::receive_timeout(client.socket.native_handle()), 2000ms);
}

TEST(StunQuery, NothingToAskReturnsAtOnce) {
    Client client;
    const auto answers = stun_query(client.socket.native_handle(), {}, 5000ms);
    EXPECT_TRUE(answers.empty());
}

TEST(StunServers, ResolvesInOrderAndDropsWhatDoesNotResolve) {
    const std::vector<std::string> endpoints = {"127.0.0.1:3478", "no-such-host.invalid:3478", "nonsense",
                                                "[::1]:19302"};
    const auto servers = resolve_stun_servers(endpoints, 3000ms);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], udp::endpoint(asio::ip::make_address("127.0.0.1"), 3478));
    EXPECT_EQ(servers[1], udp::endpoint(asio::ip::make_address("::1"), 19302));
}

TEST(StunServers, ANameThatHangsIsResolvedOnceAtATime) {
    // A resolver that hangs until released, as the system's does while DNS
    // does not answer: every rendezvous asks again, and each call must not
    // leave one more thread behind.
    struct Hanging {
        std::mutex mutex;
        std::condition_variable released_cv;
        bool released = false;
        int calls = 0;
    };
    auto hanging = std::make_shared<Hanging>();
    const StunResolver resolve = [hanging](const std::string&) -> std::optional<udp::endpoint> {
        std::unique_lock lock(hanging->mutex);
        ++hanging->calls;
        hanging->released_cv.wait(lock, [&] { return hanging->released; });
        return udp::endpoint(asio::ip::make_address("192.0.2.7"), 3478);
    };
    const std::vector<std::string> endpoints = {"hangs.test:3478", "hangs.test:3478"};
    for (int call = 0; call < 3; ++call) EXPECT_TRUE(resolve_stun_servers(endpoints, 20ms, resolve).empty());
    {
        std::lock_guard lock(hanging->mutex);
        EXPECT_EQ(hanging->calls, 1);
        hanging->released = true;
    }
    hanging->released_cv.notify_all();
    // The released lookup is done; the next call resolves anew, and in time.
    const auto servers = resolve_stun_servers(endpoints, 5000ms, resolve);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], udp::endpoint(asio::ip::make_address("192.0.2.7"), 3478));
    std::lock_guard lock(hanging->mutex);
    EXPECT_LE(hanging->calls, 2);
}

TEST(StunServers, BuiltInEndpointsAreHostAndPort) {
    // Every endpoint the build settings name (the build passes how many), none
    // lost and none empty, each a host and a port a socket can use.
    const auto endpoints = built_in_stun_endpoints();
    ASSERT_EQ(endpoints.size(), std::size_t{QV_TEST_STUN_ENDPOINT_COUNT});
    for (const auto& endpoint : endpoints) {
        const auto colon = endpoint.rfind(':');
        ASSERT_NE(colon, std::string::npos) << endpoint;
        EXPECT_GT(colon, 0u) << endpoint;
        unsigned port = 0;
        const char* const digits = endpoint.data() + colon + 1;
        const auto [end, fault] = std::from_chars(digits, endpoint.data() + endpoint.size(), port);
        EXPECT_TRUE(fault == std::errc{} && end == endpoint.data() + endpoint.size() && port >= 1 && port <= 65535)
            << endpoint;
    }
}

}  // namespace
}  // namespace qv::net
