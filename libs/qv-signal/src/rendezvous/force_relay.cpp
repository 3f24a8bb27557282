#include "qv/core/command_line.hpp"
#include "qv/signal/rendezvous.hpp"

namespace qv::signal {

bool force_relay_requested() { return cli::env_switch("QV_FORCE_RELAY"); }

std::optional<std::string> force_relay_unused_note(const std::optional<std::string>& value, bool no_server_option,
                                                   bool build_has_server) {
    if (!cli::switch_on(value)) return std::nullopt;
    if (!build_has_server) {
        return cli::env_value_note("QV_FORCE_RELAY", *value, "用不上",
                                   "这个版本没有信令服务器，也就没有中转可走（只走局域网和直连）");
    }
    if (no_server_option) {
        return cli::env_value_note("QV_FORCE_RELAY", *value, "用不上", "--no-server 不经信令服务器，也就没有中转可走");
    }
    return std::nullopt;
}

}  // namespace qv::signal
