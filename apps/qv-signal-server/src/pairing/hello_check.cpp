/*
 * Checks the message's type, then its version, then its code, and returns the reason of the first
 * check that fails.
 */
#include "pairing/hello_check.hpp"

#include <fmt/format.h>

#include "pairing/matchmaker.hpp"
#include "qv/proto/code.hpp"

namespace qv::signal_server {

std::optional<std::string> first_message_refusal(const signal::Signal& first) {
    const auto* hello = std::get_if<signal::Hello>(&first);
    if (hello == nullptr) {
        return bye::protocol_fault(fmt::format("第一条消息应是 hello，收到的是 {}", signal::signal_tag(first)));
    }
    if (hello->v != signal::signal_protocol_version) return bye::wrong_version(hello->v);
    auto normalised = proto::normalize_code(hello->code);
    if (!normalised) return bye::bad_code(normalised.error().display());
    // Refused, not corrected: host and viewer are matched on the exact text, so only one spelling
    // may get in.
    if (*normalised != hello->code) return bye::bad_code("要去掉分隔符的 10 位形式");
    return std::nullopt;
}

}  // namespace qv::signal_server
