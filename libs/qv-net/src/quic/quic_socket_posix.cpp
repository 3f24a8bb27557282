// Endpoint sockets on POSIX systems (Linux): packets in with recvmmsg, out
// with UDP segmentation offload where the kernel has it (one sendmsg carries a
// whole run, the kernel cuts it into packets), else with sendmmsg.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
    return {};
}

namespace {

bool kernel_has_offload(int fd) {
    // Kernels without it (before 4.18) do not know the option at all.
    int value = 0;
    socklen_t length = sizeof value;
    return fd >= 0 && ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
}

bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Refusals that mean "not with offload" rather than "not this packet".
bool offload_refused(int error) {
    return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

struct PacketIo::State {
    bool offload = false;

    std::vector<std::uint8_t> receive_buffer = std::vector<std::uint8_t>(batch_packets * receive_slot);
    std::array<mmsghdr, batch_packets> receive_headers{};
    std::array<iovec, batch_packets> receive_vectors{};
    std::array<sockaddr_storage, batch_packets> receive_addresses{};
    std::array<ReceivedPacket, batch_packets> received{};

    std::array<mmsghdr, batch_packets> send_headers{};
    std::array<iovec, batch_packets> send_vectors{};
};

PacketIo::PacketIo(asio::ip::udp::socket& socket) : socket_(socket), state_(std::make_unique<State>()) {
    state_->offload = socket_.is_open() && kernel_has_offload(socket_.native_handle());
}

PacketIo::~PacketIo() = default;

bool PacketIo::offload() const { return state_->offload; }
void PacketIo::disable_offload() { state_->offload = false; }

asio::awaitable<asio::error_code> PacketIo::wait_readable() {
    asio::error_code ec;
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

std::span<const ReceivedPacket> PacketIo::receive(asio::error_code& ec) {
    ec.clear();
    auto& s = *state_;
    for (std::size_t i = 0; i < batch_packets; ++i) {
        s.receive_vectors[i] = {s.receive_buffer.data() + i * receive_slot, receive_slot};
        auto& header = s.receive_headers[i].msg_hdr;
        header = {};
        header.msg_name = &s.receive_addresses[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &s.receive_vectors[i];
        header.msg_iovlen = 1;
    }
    int n = ::recvmmsg(socket_.native_handle(), s.receive_headers.data(), batch_packets, MSG_DONTWAIT, nullptr);
    if (n < 0) {
        int error = errno;
        ec = is_would_block(error) ? asio::error::would_block : asio::error_code(error, asio::system_category());
        return {};
    }
    std::size_t count = 0;
    for (int i = 0; i < n; ++i) {
        const auto& header = s.receive_headers[static_cast<std::size_t>(i)];
        if (header.msg_hdr.msg_flags & MSG_TRUNC) continue;  // longer than any peer of ours sends
        auto& packet = s.received[count++];
        std::size_t address_length = std::min<std::size_t>(header.msg_hdr.msg_namelen, packet.from.capacity());
        std::memcpy(packet.from.data(), &s.receive_addresses[static_cast<std::size_t>(i)], address_length);
        packet.from.resize(address_length);
        packet.data = {static_cast<std::uint8_t*>(s.receive_vectors[static_cast<std::size_t>(i)].iov_base),
                       header.msg_len};
    }
    return {s.received.data(), count};
}

std::size_t PacketIo::send(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data, std::size_t segment,
                           asio::error_code& ec) {
    ec.clear();
    auto& s = *state_;
    if (segment == 0 || segment > data.size()) segment = data.size();
    const int fd = socket_.native_handle();
    std::size_t done = 0;
    while (done < data.size()) {
        auto rest = data.subspan(done);
        if (s.offload && rest.size() > segment) {
            std::size_t per_call = std::clamp<std::size_t>(send_limit / segment, 1, batch_packets);
            std::size_t take = std::min(rest.size(), per_call * segment);
            iovec vector{const_cast<std::uint8_t*>(rest.data()), take};
            alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
            msghdr header{};
            header.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
            header.msg_namelen = static_cast<socklen_t>(to.size());
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control.data();
            header.msg_controllen = control.size();
            cmsghdr* message = CMSG_FIRSTHDR(&header);
            message->cmsg_level = SOL_UDP;
            message->cmsg_type = UDP_SEGMENT;
            message->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            auto size = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(message), &size, sizeof size);
            if (::sendmsg(fd, &header, MSG_DONTWAIT) >= 0) {
                done += take;
                continue;
            }
            int error = errno;
            if (is_would_block(error)) {
                ec = asio::error::would_block;
                return done;
            }
            if (offload_refused(error)) {
                s.offload = false;  // this kernel or device cannot; separate packets from now on
                continue;
            }
            done += take;  // lost, as on the wire
            continue;
        }
        std::size_t count = 0;
        for (std::size_t at = 0; at < rest.size() && count < batch_packets; at += segment, ++count) {
            s.send_vectors[count] = {const_cast<std::uint8_t*>(rest.data() + at), std::min(segment, rest.size() - at)};
            auto& header = s.send_headers[count].msg_hdr;
            header = {};
            header.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
            header.msg_namelen = static_cast<socklen_t>(to.size());
            header.msg_iov = &s.send_vectors[count];
            header.msg_iovlen = 1;
        }
        int sent = ::sendmmsg(fd, s.send_headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT);
        if (sent < 0) {
            int error = errno;
            if (is_would_block(error)) {
                ec = asio::error::would_block;
                return done;
            }
            sent = 1;  // the first packet is lost, as on the wire
        }
        for (int i = 0; i < sent; ++i) done += s.send_vectors[static_cast<std::size_t>(i)].iov_len;
    }
    return done;
}

}  // namespace qv::net::detail
