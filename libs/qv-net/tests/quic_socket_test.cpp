// Runs of packets through the platform's batched socket calls, with and
// without segmentation offload: every packet arrives whole, in its own size,
// from the sender's address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "quic/quic_socket.hpp"

namespace {

using qv::net::detail::PacketIo;

struct RunCase {
    std::string name;
    bool offload;
    std::size_t segment;
    std::vector<std::size_t> sizes;  // the packets of the run, in order
};

std::vector<std::size_t> repeat(std::size_t count, std::size_t size, std::size_t last = 0) {
    std::vector<std::size_t> sizes(count, size);
    if (last != 0) sizes.push_back(last);
    return sizes;
}

class PacketRuns : public ::testing::TestWithParam<RunCase> {
protected:
    asio::ip::udp::socket open_socket() {
        asio::ip::udp::socket socket(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        auto prepared = qv::net::detail::prepare_endpoint_socket(socket);
        EXPECT_TRUE(prepared.has_value());
        // Room for the longest run at once, so nothing is dropped on loopback.
        socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
        return socket;
    }

    asio::io_context io_;
};

TEST_P(PacketRuns, EveryPacketArrivesWhole) {
    const auto& c = GetParam();
    auto sender_socket = open_socket();
    auto receiver_socket = open_socket();
    PacketIo sender(sender_socket);
    PacketIo receiver(receiver_socket);
    if (c.offload && !sender.offload()) GTEST_SKIP() << "no segmentation offload on this system";
    if (!c.offload) sender.disable_offload();

    std::vector<std::uint8_t> run;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) run.insert(run.end(), c.sizes[i], static_cast<std::uint8_t>(i));
    asio::error_code ec;
    std::size_t taken = sender.send(receiver_socket.local_endpoint(), run, c.segment, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(taken, run.size());
    EXPECT_EQ(sender.offload(), c.offload);

    std::vector<std::size_t> sizes;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sizes.size() < c.sizes.size() && std::chrono::steady_clock::now() < give_up) {
        auto packets = receiver.receive(ec);
        if (packets.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        EXPECT_LE(packets.size(), PacketIo::batch_packets);
        for (const auto& packet : packets) {
            EXPECT_EQ(packet.from, sender_socket.local_endpoint());
            std::size_t index = sizes.size();
            sizes.push_back(packet.data.size());
            EXPECT_EQ(std::vector<std::uint8_t>(packet.data.begin(), packet.data.end()),
                      std::vector<std::uint8_t>(packet.data.size(), static_cast<std::uint8_t>(index)))
                << "packet " << index;
        }
    }
    EXPECT_EQ(sizes, c.sizes);
    receiver.receive(ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

INSTANTIATE_TEST_SUITE_P(Sends, PacketRuns,
                         ::testing::Values(RunCase{"OnePacket", true, 500, {500}},
                                           RunCase{"OnePacketPlain", false, 500, {500}},
                                           RunCase{"ShortLastPacket", true, 1000, repeat(10, 1000, 300)},
                                           RunCase{"ShortLastPacketPlain", false, 1000, repeat(10, 1000, 300)},
                                           // More than one call carries: the run is split across calls.
                                           RunCase{"LongerThanOneCall", true, 1452, repeat(100, 1452, 7)},
                                           RunCase{"LongerThanOneCallPlain", false, 1452, repeat(100, 1452, 7)}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
