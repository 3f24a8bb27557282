#include "main/option_checks.hpp"

#include <fmt/format.h>

#include "qv/signal/client.hpp"

namespace qv::host {

Result<void> check_refusable_options(ArgSpan args, std::span<const std::string> signal_pins) {
    if (const auto kbps = arg_u32(args, "--kbps"); kbps && *kbps < minimum_kbps) {
        return fail(fmt::format("--kbps 不能低于 {}（收到 {}）", minimum_kbps, *kbps));
    }
    const bool no_server = flag_present(args, "--no-server");
    if (no_server && flag_present(args, "--tcp")) {
        return fail("--tcp 依赖信令服务器交换候选，不能和 --no-server 一起用");
    }
    // A named server that could never be trusted ends the start here, rather
    // than fail the TLS handshake of every attempt for ever.
    if (const auto named = server_from_env(arg_value(args, "--server")); named && !no_server) {
        return signal::check_named_server(*named, signal_pins, without_signalling_hint);
    }
    return {};
}

}  // namespace qv::host
