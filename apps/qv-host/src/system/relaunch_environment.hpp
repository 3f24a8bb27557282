#pragma once
// The console's variables across the elevated restart. A copy started through
// the elevation prompt gets the user's stored environment, not the one of the
// console that started this instance, so QV_ENCODER, QV_SIGNAL, QV_LOG and the
// like set there would vanish. The relaunch hands them over on the copy's
// command line, and the copy puts them into its own environment before
// anything reads them. Only the relaunch gives that option: anywhere else, or
// in a process that is not elevated, start-up refuses it.
#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/options.hpp"
#include "qv/core/error.hpp"

namespace qv::host {

// Every variable the host reads after its console is attached (QV_CONSOLE_DEBUG
// is read while attaching, and an elevated copy has no console to attach to).
inline constexpr std::array<std::string_view, 11> handed_variables = {
    "QV_SIGNAL",    "QV_ENCODER",   "QV_LOG",       "QV_FORCE_RELAY", "QV_TCP_PORT_BASE", "QV_ENC_LOG",
    "QV_ENC_DEBUG", "QV_WGC_TRACE", "QV_DROP_RATE", "QV_FRAG_CHUNK",  "QV_TOAST_TRACE",
};

// Put right after the program path, with the variables as its value; the
// relaunch's arguments then end with its own --takeover.
inline constexpr std::string_view handover_option = "--relaunch-environment";

// The handed variables that are set, by name; one missing was unset.
using HandedEnvironment = std::map<std::string, std::string, std::less<>>;

// The handed variables as this process sees them.
HandedEnvironment environment_to_hand_over();

// NAME=value in hexadecimal UTF-8, comma-separated in name order; empty when
// none is set. Hexadecimal leaves nothing for the command line's quoting to
// get wrong, whatever a value holds.
std::string encode_handed_environment(const HandedEnvironment& environment);
// Refuses a name that is not handed, a name twice, a value that is not
// hexadecimal or not UTF-8, or one holding a NUL (no environment holds one).
Result<HandedEnvironment> decode_handed_environment(std::string_view text);

// The arguments of an elevated copy: the handover, the arguments after the
// program path without any --takeover or earlier handover, and one
// --takeover at the end, so the copy waits for this instance's mutex.
Args elevated_relaunch_args(ArgSpan arguments_after_program, const HandedEnvironment& environment);

// A start's arguments once the handover, if any, is taken out of them.
struct Handover {
    Args args;
    std::optional<HandedEnvironment> environment;  // none: no handover given
};

// Takes the handover out of `args` (the program path first). Accepted only
// where the relaunch puts it (right after the program path, with --takeover
// last, once) and in an elevated process (`is_elevated`, asked only when the
// option is there); refused otherwise, and when its value does not read.
Result<Handover> take_handover(Args args, const std::function<bool()>& is_elevated);

// Sets every handed variable to its handed value, and removes the ones that
// were unset where the relaunch started: the copy sees what that start saw.
void apply_handed_environment(const HandedEnvironment& environment);

}  // namespace qv::host
