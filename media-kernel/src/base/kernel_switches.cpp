/*
 * Maps each environment variable to a typed answer and keeps no state, leaving any caching to the
 * callers.
 */
#include "base/kernel_switches.hpp"

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"

namespace qv::kernel {

bool dec_log_requested() { return cli::env_switch("QV_DEC_LOG"); }

bool wgc_trace_requested() { return cli::env_switch("QV_WGC_TRACE"); }

bool enc_debug_requested() { return cli::env_switch("QV_ENC_DEBUG"); }

std::optional<std::filesystem::path> enc_log_path() {
    const auto value = cli::env_text("QV_ENC_LOG");
    // Unset stays nullopt instead of becoming an empty path, so enc_log opens no file.
    if (!value) return std::nullopt;
    return path_from_utf8(*value);
}

std::optional<std::string> encoder_choice() { return cli::env_text("QV_ENCODER"); }

std::optional<std::string> decoder_choice() { return cli::env_text("QV_DECODER"); }

}  // namespace qv::kernel
