// The punch socket: binding it, and duplicate handles for blocking tasks.
#include <asio/socket_base.hpp>

#include "punch_socket.hpp"

#include "qv/core/files.hpp"

namespace qv::net {

const NativeSocket SocketDuplicate::invalid = detail::invalid_native();

SocketDuplicate::SocketDuplicate(SocketDuplicate&& other) noexcept : handle_(std::exchange(other.handle_, invalid)) {}

SocketDuplicate& SocketDuplicate::operator=(SocketDuplicate&& other) noexcept {
    if (this != &other) {
        if (handle_ != invalid) detail::close_native(handle_);
        handle_ = std::exchange(other.handle_, invalid);
    }
    return *this;
}

SocketDuplicate::~SocketDuplicate() {
    if (handle_ != invalid) detail::close_native(handle_);
}

SocketDuplicate::operator bool() const { return handle_ != invalid; }

Result<SocketDuplicate> duplicate_socket(asio::ip::udp::socket& socket) {
    auto copy = detail::duplicate_native(socket.native_handle());
    if (!copy) return std::unexpected(copy.error());
    return SocketDuplicate(*copy);
}

Result<asio::ip::udp::socket> bind_punch_socket(const asio::any_io_executor& executor, std::uint16_t port) {
    asio::ip::udp::socket socket(executor);
    asio::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return fail(os_error_text(ec));
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return fail(os_error_text(ec));
    socket.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return fail(os_error_text(ec));
    if (!detail::set_receive_timeout(socket.native_handle(), std::chrono::milliseconds(50))) {
        return fail(detail::last_socket_error());
    }
    return socket;
}

}  // namespace qv::net
