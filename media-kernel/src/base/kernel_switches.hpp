#pragma once
// What the kernel takes from the environment, read anew at each call by the
// programs' one rule (qv/core/command_line.hpp): a switch is on when set to
// anything but an off-word ("0", "false", "no", "off", any case); a value has
// the white space around it dropped, and an empty one counts as unset. The
// kernel's lines read their switches once per process; the encoder's choice
// and the decoder's are read at every open.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::kernel {

// QV_DEC_LOG: the decoder's lines on standard error too.
bool dec_log_requested();
// QV_WGC_TRACE: the traces of Windows.Graphics.Capture on standard error.
bool wgc_trace_requested();
// QV_ENC_DEBUG: the Media Foundation encoder's trace lines.
bool enc_debug_requested();
// QV_ENC_LOG: the file the encoder's lines are appended to.
std::optional<std::filesystem::path> enc_log_path();
// QV_ENCODER: the encoder asked for (the encoder slot reads the word).
std::optional<std::string> encoder_choice();
// QV_DECODER: the decoder asked for (decode/decoder_choice.hpp reads the word).
std::optional<std::string> decoder_choice();

}  // namespace qv::kernel
