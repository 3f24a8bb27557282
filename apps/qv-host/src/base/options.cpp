#include "base/options.hpp"

#include <algorithm>
#include <limits>

#include "qv/core/files.hpp"
#include "qv/core/utf.hpp"
#include "qv/signal/client.hpp"

namespace qv::host {

std::optional<std::uint32_t> arg_u32(ArgSpan args, std::string_view name) {
    const auto value = arg_value(args, name);
    if (!value) return std::nullopt;
    const auto number = cli::read_unsigned(*value, std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::nullopt;
    return static_cast<std::uint32_t>(*number);
}

std::vector<std::string> find_send_file_args(ArgSpan args, std::size_t from) {
    std::vector<std::string> values;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (args[i] == "--send-file" && i + 1 < args.size()) values.push_back(args[i + 1]);
    }
    return values;
}

std::optional<std::chrono::steady_clock::time_point> deadline_from_secs(std::optional<std::uint32_t> seconds,
                                                                        std::chrono::steady_clock::time_point now) {
    if (!seconds || *seconds == 0) return std::nullopt;
    return now + std::chrono::seconds(*seconds);
}

std::optional<std::string> server_from_env(std::optional<std::string> given) {
    if (given) return given;
    return cli::env_text(signal_variable);
}

std::string default_server(const std::optional<std::string>& server) {
    return server ? *server : signal::built_in_signal_address();
}

Args arguments_after_program(ArgSpan args) {
    if (args.empty()) return {};
    return Args(args.begin() + 1, args.end());
}

}  // namespace qv::host
