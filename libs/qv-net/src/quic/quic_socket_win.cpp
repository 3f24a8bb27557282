// Endpoint sockets on Windows: non-blocking mode, no WSAECONNRESET from ICMP
// port-unreachable reports (it would fail the next receive), and sending a
// run of packets in one WSASendMsg with UDP send offload (UDP_SEND_MSG_SIZE)
// where the system has it; elsewhere, and under Wine, one packet per call.
// Packets are received one per call: Windows has no recvmmsg.
#include <winsock2.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "quic_socket.hpp"
#include "qv/core/files.hpp"

namespace qv::net::detail {

Result<void> prepare_endpoint_socket(asio::ip::udp::socket& socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return fail("设置非阻塞失败", os_error_text(ec));
    BOOL report = FALSE;
    DWORD returned = 0;
    if (WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                 nullptr) == SOCKET_ERROR) {
        const asio::error_code code(WSAGetLastError(), asio::system_category());
        return fail("关闭 UDP 连接重置报告失败", os_error_text(code));
    }
    return {};
}

namespace {

// The UDP-level option of ws2ipdef.h (Windows 10 version 2004 and later): the
// size of the packets one send is cut into. Older headers lack it.
constexpr int udp_send_msg_size = 2;

bool system_has_offload(SOCKET socket) {
    // Systems without it refuse the option.
    DWORD value = 0;
    int length = sizeof value;
    return socket != INVALID_SOCKET &&
           ::getsockopt(socket, IPPROTO_UDP, udp_send_msg_size, reinterpret_cast<char*>(&value), &length) == 0;
}

bool offload_refused(int error) {
    return error == WSAEINVAL || error == WSAEOPNOTSUPP || error == WSAENOPROTOOPT || error == WSAEFAULT;
}

}  // namespace

struct PacketIo::State {
    bool offload = false;

    std::vector<std::uint8_t> receive_buffer = std::vector<std::uint8_t>(batch_packets * receive_slot);
    std::array<ReceivedPacket, batch_packets> received{};
    // The packet wait_readable took while waiting, handed out by the next receive.
    bool holding = false;
    std::size_t held_size = 0;
    asio::ip::udp::endpoint held_from;
};

PacketIo::PacketIo(asio::ip::udp::socket& socket) : socket_(socket), state_(std::make_unique<State>()) {
    state_->offload = socket_.is_open() && system_has_offload(socket_.native_handle());
}

PacketIo::~PacketIo() = default;

bool PacketIo::offload() const { return state_->offload; }
void PacketIo::disable_offload() { state_->offload = false; }

asio::awaitable<asio::error_code> PacketIo::wait_readable() {
    // Waiting means receiving here: the completion port reports data, not readiness.
    auto& s = *state_;
    asio::error_code ec;
    if (s.holding) co_return ec;
    std::size_t n = co_await socket_.async_receive_from(asio::buffer(s.receive_buffer.data(), receive_slot),
                                                        s.held_from, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        s.holding = true;
        s.held_size = n;
    }
    co_return ec;
}

std::span<const ReceivedPacket> PacketIo::receive(asio::error_code& ec) {
    ec.clear();
    auto& s = *state_;
    std::size_t count = 0;
    if (s.holding) {
        s.holding = false;
        s.received[count++] = {s.held_from, {s.receive_buffer.data(), s.held_size}};
    }
    while (count < batch_packets) {
        auto& packet = s.received[count];
        std::uint8_t* slot = s.receive_buffer.data() + count * receive_slot;
        asio::error_code error;
        std::size_t n = socket_.receive_from(asio::buffer(slot, receive_slot), packet.from, 0, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            if (count == 0) ec = asio::error::would_block;
            break;
        }
        if (error) {
            // A truncated packet is lost like any other; anything else ends the batch.
            if (error == asio::error::message_size) continue;
            if (count == 0) ec = error;
            break;
        }
        packet.data = {slot, n};
        ++count;
    }
    return {s.received.data(), count};
}

std::size_t PacketIo::send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment,
                           asio::error_code& ec) {
    ec.clear();
    auto& s = *state_;
    if (segment == 0 || segment > data.size()) segment = data.size();
    std::size_t done = 0;
    while (done < data.size()) {
        auto rest = data.subspan(done);
        if (s.offload && rest.size() > segment) {
            std::size_t per_call = std::clamp<std::size_t>(send_limit / segment, 1, batch_packets);
            std::size_t take = std::min(rest.size(), per_call * segment);
            WSABUF buffer{static_cast<ULONG>(take), reinterpret_cast<CHAR*>(const_cast<std::uint8_t*>(rest.data()))};
            alignas(WSACMSGHDR) std::array<char, WSA_CMSG_SPACE(sizeof(DWORD))> control{};
            WSAMSG message{};
            message.name = const_cast<sockaddr*>(to.data());
            message.namelen = static_cast<INT>(to.size());
            message.lpBuffers = &buffer;
            message.dwBufferCount = 1;
            message.Control = {static_cast<ULONG>(control.size()), control.data()};
            WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message);
            header->cmsg_level = IPPROTO_UDP;
            header->cmsg_type = udp_send_msg_size;
            header->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
            DWORD size = static_cast<DWORD>(segment);
            std::memcpy(WSA_CMSG_DATA(header), &size, sizeof size);
            DWORD sent = 0;
            if (::WSASendMsg(socket_.native_handle(), &message, 0, &sent, nullptr, nullptr) == 0) {
                done += take;
                continue;
            }
            int error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                ec = asio::error::would_block;
                return done;
            }
            if (offload_refused(error)) {
                s.offload = false;  // this system cannot; separate packets from now on
                continue;
            }
            done += take;  // lost, as on the wire
            continue;
        }
        std::size_t length = std::min(segment, rest.size());
        asio::error_code error;
        socket_.send_to(asio::buffer(rest.data(), length), to, 0, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            ec = asio::error::would_block;
            return done;
        }
        done += length;  // sent, or lost as on the wire
    }
    return done;
}

}  // namespace qv::net::detail
