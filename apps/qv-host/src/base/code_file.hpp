#pragma once
// The connection-code file code.txt: one line holding the code, kept so that
// the code survives restarts, and the choice of the code at start-up.
#include <optional>
#include <string>

#include "base/options.hpp"
#include "base/output.hpp"
#include "base/shared_state.hpp"
#include "qv/core/error.hpp"
#include "qv/core/files.hpp"

namespace qv::host {

// The given path, else code.txt in the application-data folder.
fs::path code_file_path(const std::optional<std::string>& given);

struct LoadedCode {
    std::string code;  // normalised, no separators
    bool created = false;
};

// Reads the code; a missing file gets a new code. Content that is not a
// valid code (including bytes that are not UTF-8) is moved aside under a
// backup name and replaced by a new code, with one stderr line that says
// whether the move was made; a file that cannot be moved is written over. A
// file that exists but cannot be read, or a code that cannot be saved, is an
// error.
Result<LoadedCode> load_code_file(const fs::path& path, const HostOutput& output);

// Writes the code and CR LF with one replacing rename, creating the folder first.
Result<void> write_code_file(const fs::path& path, std::string_view code);

struct CodeChoice {
    fs::path code_path;
    SharedCode code_state;
    SharedSendQueue send_queue;
};

// --code (this run only), --new-code, or the code file; announces the code on
// stdout and queues every --send-file value as its own entry.
Result<CodeChoice> choose_code(ArgSpan args, const HostOutput& output);

}  // namespace qv::host
