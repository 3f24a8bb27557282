// Gathering against the STUN responder of the test signalling server.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "qv/net/gather.hpp"
#include "qv/testing/signal_server.hpp"

namespace qv::net {
namespace {

using asio::ip::udp;

TEST(GatherUdpCandidates, StunMappingFromTheTestServer) {
    auto server = testing::SignalTestServer::from_environment();
    ASSERT_TRUE(server) << "QV_TEST_SIGNAL_CONTROL is not set: run through tests/signal-server/with_server.py";
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = socket.local_endpoint().port();
    const udp::endpoint stun(asio::ip::address_v4::loopback(), server->stun_port());
    // A second endpoint nobody answers on: the query still ends with the one answer.
    udp::socket silent(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const udp::endpoint servers[] = {stun, silent.local_endpoint()};

    ::testing::internal::CaptureStdout();
    const auto gathered = gather_udp_candidates(socket.native_handle(), port, servers);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    // The server sees the loopback address: the mapping equals the loopback
    // host candidate, its neighbour after sorting, and is dropped as a duplicate.
    ASSERT_TRUE(gathered.public_ipv4);
    EXPECT_EQ(gathered.public_ipv4->to_string(), "127.0.0.1");
    ASSERT_FALSE(gathered.candidates.empty());
    EXPECT_EQ(gathered.candidates.back(), (Candidate{"host", "127.0.0.1", port, 2129289471}));
    const std::string prefix = "  STUN 映射：127.0.0.1:" + std::to_string(port) + "（";
    EXPECT_TRUE(printed.starts_with(prefix)) << printed;
    EXPECT_TRUE(printed.ends_with("；1 个服务器响应）\n")) << printed;
}

TEST(GatherUdpCandidates, NoServersNoMapping) {
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    ::testing::internal::CaptureStdout();
    const auto gathered = gather_udp_candidates(socket.native_handle(), 7, {});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(gathered.public_ipv4);
    EXPECT_EQ(printed, "  STUN 无响应（0 个服务器）—— 跨 NAT 可能不通，同网段/回环仍可\n");
}

}  // namespace
}  // namespace qv::net
