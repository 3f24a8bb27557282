// UDP hole punching between real loopback sockets: two punching sides, and one
// punching side against a scripted peer that sends chosen datagrams.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/io_context.hpp>

#include "punch/punch_socket.hpp"
#include "qv/net/punch.hpp"

namespace qv::net {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr PunchToken token{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::string_view token_hex = "0123456789abcdef";

udp::endpoint loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
    return udp::endpoint(asio::ip::make_address(ip), port);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The far end of a punch, driven by the test.
struct ScriptedPeer {
    asio::io_context io;
    udp::socket socket{io};

    explicit ScriptedPeer(const char* ip = "127.0.0.1") {
        socket.open(udp::v4());
        socket.bind(loopback(0, ip));
    }
    udp::endpoint address() const { return socket.local_endpoint(); }

    std::optional<std::pair<std::string, udp::endpoint>> receive(std::chrono::milliseconds wait = 1000ms) {
        std::array<std::uint8_t, 2048> buffer{};
        const auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            if (!detail::wait_readable(socket.native_handle(), 20ms)) continue;
            auto got = detail::take_datagram(socket.native_handle(), buffer, false);
            if (got) return std::pair{std::string(buffer.begin(), buffer.begin() + got->size), got->from};
        }
        return std::nullopt;
    }
    // The next datagram that starts with `magic`, skipping others.
    std::optional<std::pair<std::string, udp::endpoint>> receive_kind(std::string_view magic,
                                                                      std::chrono::milliseconds wait = 1000ms) {
        const auto end = Clock::now() + wait;
        while (Clock::now() < end) {
            auto got = receive(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()));
            if (got && got->first.starts_with(magic)) return got;
        }
        return std::nullopt;
    }
    void send(std::string_view text, const udp::endpoint& to) {
        detail::send_datagram(socket.native_handle(), bytes_of(text), to);
    }
};

struct PunchSide {
    asio::io_context io;
    udp::socket socket;
    PunchSide() : socket(*bind_punch_socket(io.get_executor(), 0)) {}
    std::uint16_t port() const { return socket.local_endpoint().port(); }

    std::future<std::optional<PunchResult>> start(std::vector<udp::endpoint> targets, std::chrono::milliseconds timeout,
                                                  PunchOptions options = {}) {
        return std::async(std::launch::async, [this, targets = std::move(targets), timeout, options] {
            return udp_punch(socket.native_handle(), token, targets, timeout, options);
        });
    }
};

TEST(UdpPunch, TwoSidesOnLoopbackFindEachOther) {
    PunchSide a;
    PunchSide b;
    // Each side also names an address where nobody listens, as real candidate lists do.
    auto a_run = a.start({loopback(9, "127.0.0.3"), loopback(b.port())}, 3000ms);
    auto b_run = b.start({loopback(a.port()), loopback(9, "127.0.0.3")}, 3000ms);
    const auto a_result = a_run.get();
    const auto b_result = b_run.get();
    ASSERT_TRUE(a_result);
    ASSERT_TRUE(b_result);
    EXPECT_EQ(a_result->peer, loopback(b.port()));
    EXPECT_EQ(b_result->peer, loopback(a.port()));
    // At least one side answered a probe; a side that got a reply was answered by the other.
    EXPECT_TRUE(a_result->inbound || b_result->inbound);
    EXPECT_LT(a_result->elapsed, 3000ms);
}

TEST(UdpPunch, ProbeCarriesTokenAndFreshNonce) {
    ScriptedPeer peer;
    PunchSide side;
    auto run = side.start({peer.address()}, 400ms);
    auto probe = peer.receive_kind("QVP1");
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->first.size(), 30u);
    EXPECT_EQ(probe->first.substr(0, 22), "QVP1 " + std::string(token_hex) + " ");
    EXPECT_EQ(probe->first.substr(22).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(probe->second.port(), side.port());
    EXPECT_FALSE(run.get());
    while (peer.receive(50ms)) {
    }
    // Sweeps go out about every 100 ms: several within the 400 ms.
    auto second = side.start({peer.address()}, 400ms);
    int probes = 1;
    std::string first_nonce;
    while (auto got = peer.receive_kind("QVP1", 200ms)) {
        if (first_nonce.empty()) first_nonce = got->first.substr(22);
        ++probes;
    }
    EXPECT_FALSE(second.get());
    EXPECT_GE(probes, 3);
    EXPECT_NE(first_nonce, probe->first.substr(22));
}

// What the scripted peer sends once it has seen the side's probe, and whether
// the side must accept it. "{nonce}" stands for the side's own nonce.
struct DatagramCase {
    const char* name;
    std::string text;
    bool accepted;
    bool inbound;
    const char* expected_reply;  // the reply the peer must see, or null for none
};

std::string replace_nonce(std::string text, const std::string& nonce) {
    if (auto at = text.find("{nonce}"); at != std::string::npos) text.replace(at, 7, nonce);
    return text;
}

class UdpPunchDatagrams : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(UdpPunchDatagrams, AcceptsOnlyValidPunchTraffic) {
    const auto& c = GetParam();
    ScriptedPeer peer;
    PunchSide side;
    PunchOptions quick;
    quick.grace = 0ms;
    auto run = side.start({peer.address()}, 600ms, quick);
    auto probe = peer.receive_kind("QVP1");
    ASSERT_TRUE(probe);
    const std::string nonce = probe->first.substr(22);
    peer.send(replace_nonce(c.text, nonce), loopback(side.port()));
    const auto result = run.get();
    EXPECT_EQ(result.has_value(), c.accepted);
    if (result) {
        EXPECT_EQ(result->inbound, c.inbound);
        EXPECT_EQ(result->peer, peer.address());
    }
    auto reply = peer.receive_kind("QVP2", 150ms);
    if (c.expected_reply == nullptr) {
        EXPECT_FALSE(reply) << reply->first;
    } else {
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->first, c.expected_reply);
    }
}

std::string padded_probe(std::size_t total) {
    std::string text = "QVP1 0123456789abcdef 0a0b0c0d";
    text.resize(total, ' ');
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpPunchDatagrams,
    ::testing::Values(
        DatagramCase{"probe", "QVP1 0123456789abcdef 0a0b0c0d", true, true, "QVP2 0a0b0c0d"},
        DatagramCase{"upper_case_hex", "QVP1 0123456789ABCDEF 0A0B0C0D", true, true, "QVP2 0a0b0c0d"},
        DatagramCase{"tabs_and_newline", " \tQVP1\t0123456789abcdef \t 0a0b0c0d\n", true, true, "QVP2 0a0b0c0d"},
        DatagramCase{"ideographic_space", "QVP1\u30000123456789abcdef 0a0b0c0d", true, true, "QVP2 0a0b0c0d"},
        DatagramCase{"exactly_256_bytes", padded_probe(256), true, true, "QVP2 0a0b0c0d"},
        DatagramCase{"257_bytes", padded_probe(257), false, false, nullptr},
        DatagramCase{"other_token", "QVP1 0123456789abcdee 0a0b0c0d", false, false, nullptr},
        DatagramCase{"nonce_3_bytes", "QVP1 0123456789abcdef 0a0b0c", false, false, nullptr},
        DatagramCase{"nonce_5_bytes", "QVP1 0123456789abcdef 0a0b0c0d0e", false, false, nullptr},
        DatagramCase{"fourth_field", "QVP1 0123456789abcdef 0a0b0c0d x", false, false, nullptr},
        DatagramCase{"lower_case_magic", "qvp1 0123456789abcdef 0a0b0c0d", false, false, nullptr},
        DatagramCase{"invalid_utf8", "QVP1 0123456789abcdef 0a0b0c0d\xff", false, false, nullptr},
        DatagramCase{"own_probe_echoed", "QVP1 0123456789abcdef {nonce}", false, false, nullptr},
        DatagramCase{"reply_to_us", "QVP2 {nonce}", true, false, nullptr},
        DatagramCase{"reply_other_nonce", "QVP2 0a0b0c0d", false, false, nullptr},
        DatagramCase{"reply_extra_field", "QVP2 {nonce} x", false, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpPunch, TakesPunchTrafficFromAddressesOutsideTheTargets) {
    // The only target is on 127.0.0.2; the peer's traffic arrives from another
    // address (a pooling NAT, or a peer whose STUN was blocked).
    ScriptedPeer target("127.0.0.2");
    ScriptedPeer elsewhere;
    PunchSide side;
    PunchOptions quick;
    quick.grace = 0ms;
    auto answered = side.start({target.address()}, 1000ms, quick);
    ASSERT_TRUE(target.receive_kind("QVP1"));
    elsewhere.send("QVP1 0123456789abcdef 01020304", loopback(side.port()));
    const auto inbound = answered.get();
    ASSERT_TRUE(inbound);
    EXPECT_TRUE(inbound->inbound);
    EXPECT_EQ(inbound->peer, elsewhere.address());
    EXPECT_TRUE(elsewhere.receive_kind("QVP2"));

    auto replied = side.start({target.address()}, 1000ms, quick);
    auto probe = target.receive_kind("QVP1");
    ASSERT_TRUE(probe);
    elsewhere.send("QVP2 " + probe->first.substr(22), loopback(side.port()));
    const auto outbound = replied.get();
    ASSERT_TRUE(outbound);
    EXPECT_FALSE(outbound->inbound);
    EXPECT_EQ(outbound->peer, elsewhere.address());
}

TEST(UdpPunch, GracePeriodAnswersRepeatedProbesAndRepeatsTheReply) {
    ScriptedPeer peer;
    PunchSide side;
    PunchOptions options;
    options.grace = 400ms;
    options.reply_repeats = 3;
    auto run = side.start({peer.address()}, 3000ms, options);
    ASSERT_TRUE(peer.receive_kind("QVP1"));
    peer.send("QVP1 0123456789abcdef 0a0b0c0d", loopback(side.port()));
    // Our reply "got lost": the peer probes again with its next sweep.
    std::this_thread::sleep_for(120ms);
    peer.send("QVP1 0123456789abcdef 11223344", loopback(side.port()));
    int first = 0;
    int second = 0;
    while (auto got = peer.receive_kind("QVP2", 300ms)) {
        if (got->first == "QVP2 0a0b0c0d") ++first;
        if (got->first == "QVP2 11223344") ++second;
    }
    const auto result = run.get();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->inbound);
    EXPECT_GE(first, 3);  // the answer plus its repeats
    EXPECT_EQ(second, 1);
}

TEST(UdpPunch, GraceEndsAtThePeersFirstOtherDatagramAndLeavesItQueued) {
    ScriptedPeer peer;
    PunchSide side;
    PunchOptions options;
    options.grace = 5000ms;
    auto run = side.start({peer.address()}, 3000ms, options);
    ASSERT_TRUE(peer.receive_kind("QVP1"));
    peer.send("QVP1 0123456789abcdef 0a0b0c0d", loopback(side.port()));
    ASSERT_TRUE(peer.receive_kind("QVP2"));
    const std::string quic_initial(1200, '\xc3');
    const auto sent_at = Clock::now();
    peer.send(quic_initial, loopback(side.port()));
    ASSERT_TRUE(run.get());
    EXPECT_LT(Clock::now() - sent_at, 1000ms);
    std::array<std::uint8_t, 2048> buffer{};
    ASSERT_TRUE(detail::wait_readable(side.socket.native_handle(), 100ms));
    auto queued = detail::take_datagram(side.socket.native_handle(), buffer, false);
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->size, quic_initial.size());
}

TEST(UdpPunch, StopsWithoutTargetsOrAtTimeOutOrWhenCancelled) {
    PunchSide side;
    ScriptedPeer peer;
    const auto t0 = Clock::now();
    EXPECT_FALSE(udp_punch(side.socket.native_handle(), token, {}, 8000ms));
    const std::vector<udp::endpoint> unusable{loopback(5000, "255.255.255.255"), loopback(5000, "224.0.0.1"),
                                              loopback(5000, "0.0.0.0"), loopback(0)};
    EXPECT_FALSE(udp_punch(side.socket.native_handle(), token, unusable, 8000ms));
    EXPECT_LT(Clock::now() - t0, 100ms);

    const auto t1 = Clock::now();
    EXPECT_FALSE(side.start({peer.address()}, 500ms).get());
    const auto took = Clock::now() - t1;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 1500ms);

    std::stop_source stop;
    PunchOptions options;
    options.stop = stop.get_token();
    auto run = side.start({peer.address()}, 8000ms, options);
    std::this_thread::sleep_for(100ms);
    const auto t2 = Clock::now();
    stop.request_stop();
    EXPECT_FALSE(run.get());
    EXPECT_LT(Clock::now() - t2, 1000ms);
}

TEST(UdpPunch, TargetsAreDeduplicatedFilteredAndCapped) {
    std::vector<udp::endpoint> candidates{loopback(1000),
                                          loopback(1000),
                                          loopback(0),
                                          loopback(7, "0.0.0.0"),
                                          loopback(7, "255.255.255.255"),
                                          loopback(7, "239.1.2.3"),
                                          udp::endpoint(asio::ip::make_address("ff02::1"), 7),
                                          udp::endpoint(asio::ip::make_address("::"), 7),
                                          udp::endpoint(asio::ip::make_address("::ffff:255.255.255.255"), 7),
                                          udp::endpoint(asio::ip::make_address("2001:db8::1"), 7),
                                          // The directed broadcast of one of our own networks, plain and mapped.
                                          loopback(7, "192.168.1.255"),
                                          udp::endpoint(asio::ip::make_address("::ffff:192.168.1.255"), 7)};
    for (std::uint16_t port = 2000; port < 2030; ++port) candidates.push_back(loopback(port, "192.0.2.1"));
    const std::vector<asio::ip::address_v4> own_broadcasts{asio::ip::make_address_v4("10.255.255.255"),
                                                           asio::ip::make_address_v4("192.168.1.255")};
    const auto targets = usable_punch_targets(candidates, own_broadcasts);
    ASSERT_EQ(targets.size(), max_punch_targets);
    EXPECT_EQ(targets[0], loopback(1000));
    EXPECT_EQ(targets[1], udp::endpoint(asio::ip::make_address("2001:db8::1"), 7));
    EXPECT_EQ(targets[2], loopback(2000, "192.0.2.1"));
    EXPECT_EQ(targets.back(), loopback(2013, "192.0.2.1"));
    // Another network's last address is an ordinary host to us.
    EXPECT_TRUE(is_punch_target(loopback(7, "192.168.2.255"), own_broadcasts));
}

TEST(PunchHex, RoundTripAndRefusals) {
    EXPECT_EQ(to_hex(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(from_hex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
    EXPECT_EQ(from_hex(""), Bytes{});
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    EXPECT_FALSE(from_hex("0x"));
}

TEST(PunchSocket, DuplicateOutlivesNothingAndBindReportsBusyPort) {
    asio::io_context io;
    auto socket = bind_punch_socket(io.get_executor(), 0);
    ASSERT_TRUE(socket);
    const auto port = socket->local_endpoint().port();
    EXPECT_FALSE(bind_punch_socket(io.get_executor(), port));
    {
        auto copy = duplicate_socket(*socket);
        ASSERT_TRUE(copy);
        EXPECT_TRUE(*copy);
    }
    // Closing the duplicate left the original working.
    ScriptedPeer peer;
    peer.send("hello", loopback(port));
    std::array<std::uint8_t, 64> buffer{};
    ASSERT_TRUE(detail::wait_readable(socket->native_handle(), 1000ms));
    auto got = detail::take_datagram(socket->native_handle(), buffer, false);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 5u);
}

}  // namespace
}  // namespace qv::net
