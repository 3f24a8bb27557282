#include "relay/relay_service.hpp"

namespace qv::signal_server {

class RelayService::Impl {};

std::string_view relay_refusal_text(RelayRefusal) { return {}; }

RelayService::RelayService(asio::any_io_executor, LogSink, limits::RelayLimits, NowSource) {}
RelayService::~RelayService() = default;
std::optional<std::string> RelayService::issue_token() { return std::nullopt; }
asio::awaitable<void> RelayService::serve(asio::ip::tcp::socket, std::string, asio::ip::address) { co_return; }
void RelayService::close() {}
RelayCounters RelayService::counters() const { return {}; }

}  // namespace qv::signal_server
