#pragma once
// The command-line commands that do one job and end the program.
#include <chrono>
#include <optional>
#include <string>

#include "main/host_services.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"

namespace qv::host {

// What a start-up step leaves behind: nothing to carry on, or the exit code
// the program ends with now. Errors rise to the top level (exit code 1).
using StepOutcome = Result<std::optional<int>>;

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_old_windows = 2;

// "qv-host 6.0.7 (ABI v2)"
std::string version_line();

// --set-password <password> and --clear-password against the credential file.
StepOutcome credential_commands(ArgSpan args, const fs::path& credential_path, const HostOutput& output);

// --reset-identity: keeps the old identity under a backup name that never
// replaces an earlier backup, then makes and saves a new one.
StepOutcome reset_identity(const fs::path& identity_path, const HostOutput& output);

// How long an instance without rights waits for the elevated copy that does
// its autostart command. The work takes seconds; a copy that failed before
// it shows its error in a box (after logging it) and ends only once the box
// is closed, which a user may never do.
inline constexpr std::chrono::minutes elevated_copy_wait{2};

// --install-startup / --uninstall-startup (installing wins when both are
// given); exit code 1, with why on standard error, when it did not happen.
// Without elevation the command goes to an elevated copy, which has no
// console: this instance waits for it (up to elevated_copy_wait), tells what
// came of it (the copy's lines are in `log_path`, the log both write) and
// ends with its exit code, or with 1 when it stopped waiting.
StepOutcome autostart_commands(ArgSpan args, const HostServices& services, const fs::path& log_path);

}  // namespace qv::host
