// The bridge pumps against a hand-driven far end of the TCP stream and a
// plain UDP socket standing in for the QUIC endpoint.
#include <cstring>
#include <numeric>
#include <string>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "qv/core/bytes.hpp"
#include "tcpbridge/tcpbridge_pumps.hpp"
#include "tcpbridge_fixture.hpp"

namespace qv::net {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
    return data;
}

Bytes frame_of(const Bytes& datagram) {
    Bytes frame;
    put_u32_be(frame, static_cast<std::uint32_t>(datagram.size()));
    frame.insert(frame.end(), datagram.begin(), datagram.end());
    return frame;
}

class BridgePumps : public ::testing::Test, protected testing::BridgeIo {
protected:
    BridgePumps() : quic_side(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)), theirs(io) {
        auto pair = testing::loopback_tcp_pair(io);
        theirs = std::move(pair.theirs);
        auto bridge = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
        bridge_address = bridge->local_endpoint();
        bridge_watch = bridge;
        control = detail::start_bridge(std::move(pair.ours), std::move(bridge), quic_side.local_endpoint());
    }

    Bytes read_far(std::size_t count) {
        Bytes data(count);
        asio::read(theirs, asio::buffer(data));
        return data;
    }

    Bytes receive_on_quic_side() {
        Bytes data(65536);
        udp::endpoint from;
        std::size_t n = quic_side.receive_from(asio::buffer(data), from);
        EXPECT_EQ(from, bridge_address);
        data.resize(n);
        return data;
    }

    bool far_sees_end() { return run(testing::stream_ends(theirs, 20s)); }

    // Both pumps hold the bridge socket; it goes when both have ended.
    bool pumps_released() {
        for (int i = 0; i < 2000 && !bridge_watch.expired(); ++i) std::this_thread::sleep_for(10ms);
        return bridge_watch.expired();
    }

    udp::socket quic_side;
    asio::ip::tcp::socket theirs;
    udp::endpoint bridge_address;
    std::weak_ptr<udp::socket> bridge_watch;
    std::shared_ptr<detail::BridgeControl> control;
};

TEST_F(BridgePumps, DatagramFromQuicSideBecomesOneLengthPrefixedFrame) {
    auto datagram = pattern(1200, 3);
    quic_side.send_to(asio::buffer(datagram), bridge_address);
    auto header = read_far(4);
    EXPECT_EQ(header, (Bytes{0x00, 0x00, 0x04, 0xB0}));
    EXPECT_EQ(read_far(1200), datagram);
}

TEST_F(BridgePumps, DatagramsFromOtherSourcesAreNotForwarded) {
    udp::socket stranger(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    stranger.send_to(asio::buffer(pattern(100, 9)), bridge_address);
    std::this_thread::sleep_for(50ms);  // let the stranger's datagram reach the bridge first
    auto datagram = pattern(300, 1);
    quic_side.send_to(asio::buffer(datagram), bridge_address);
    EXPECT_EQ(read_far(4 + 300), frame_of(datagram));
}

TEST_F(BridgePumps, LargestUdpPayloadPassesBothWays) {
    auto outgoing = pattern(65507, 5);
    quic_side.send_to(asio::buffer(outgoing), bridge_address);
    EXPECT_EQ(read_far(4 + 65507), frame_of(outgoing));

    auto incoming = pattern(65507, 11);
    asio::write(theirs, asio::buffer(frame_of(incoming)));
    EXPECT_EQ(receive_on_quic_side(), incoming);
}

TEST_F(BridgePumps, FramesCoalescedOrSplitAcrossSegmentsArriveWholeAndInOrder) {
    auto first = pattern(40, 1);
    auto second = pattern(1350, 2);
    auto both = frame_of(first);
    auto tail = frame_of(second);
    both.insert(both.end(), tail.begin(), tail.end());
    asio::write(theirs, asio::buffer(both));
    EXPECT_EQ(receive_on_quic_side(), first);
    EXPECT_EQ(receive_on_quic_side(), second);

    // One frame in pieces: inside the length field, then inside the datagram.
    auto third = pattern(1000, 3);
    auto frame = frame_of(third);
    for (auto [from, to] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 500}, {500, frame.size()}}) {
        asio::write(theirs, asio::buffer(frame.data() + from, to - from));
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(receive_on_quic_side(), third);
}

struct EndingCase {
    std::string name;
    Bytes incoming;
    bool far_finishes;  // the far end shuts down its sending side after the bytes
};

class BridgeEnding : public BridgePumps, public ::testing::WithParamInterface<EndingCase> {};

// Whatever ends the incoming direction ends the whole bridge: our sending
// side is shut down and both pumps let go of their sockets.
TEST_P(BridgeEnding, EndsTheWholeBridge) {
    const auto& param = GetParam();
    if (!param.incoming.empty()) asio::write(theirs, asio::buffer(param.incoming));
    if (param.far_finishes) theirs.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_TRUE(far_sees_end());
    EXPECT_TRUE(pumps_released());
}

Bytes with_more(Bytes head) {
    auto more = frame_of(pattern(10, 0));
    head.insert(head.end(), more.begin(), more.end());
    return head;
}

INSTANTIATE_TEST_SUITE_P(Cases, BridgeEnding,
                         ::testing::Values(EndingCase{"PeerFinished", {}, true},
                                           EndingCase{"ZeroLength", with_more({0, 0, 0, 0}), false},
                                           EndingCase{"LengthAbove65535", with_more({0, 1, 0, 0}), false},
                                           EndingCase{"CutInsideLength", {0, 0}, true},
                                           EndingCase{"CutInsideDatagram", {0, 0, 0, 16, 1, 2, 3, 4, 5}, true},
                                           EndingCase{"DatagramTooLargeForUdp", frame_of(pattern(65508, 0)), false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(BridgePumps, FramesBeforeTheEndAreStillDelivered) {
    auto datagram = pattern(500, 4);
    auto bytes = frame_of(datagram);
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    asio::write(theirs, asio::buffer(bytes));
    EXPECT_EQ(receive_on_quic_side(), datagram);
    EXPECT_TRUE(far_sees_end());
}

// The endpoint's last datagrams are on the bridge socket when it goes: they
// still become frames, and then the far end reads the end of the stream.
TEST_F(BridgePumps, DatagramsSentBeforeTheQuicSideWentAreForwardedThenTheStreamEnds) {
    const Bytes last[] = {pattern(1200, 1), pattern(60000, 2), pattern(40, 3)};
    for (const auto& datagram : last) quic_side.send_to(asio::buffer(datagram), bridge_address);
    control->quic_side_gone();
    control.reset();
    for (const auto& datagram : last) EXPECT_EQ(read_far(4 + datagram.size()), frame_of(datagram));
    EXPECT_TRUE(far_sees_end());
    EXPECT_TRUE(pumps_released());
}

}  // namespace
}  // namespace qv::net
