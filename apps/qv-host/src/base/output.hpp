#pragma once
// Where start-up and the controller loop write their lines: standard output
// and standard error, which reach the parent's console when one is attached.
// Tests hand in their own writers.
#include <functional>
#include <string>
#include <string_view>

namespace qv::host {

struct HostOutput {
    std::function<void(std::string_view line)> out;
    std::function<void(std::string_view line)> err;

    void print(std::string_view line) const { out(line); }
    void eprint(std::string_view line) const { err(line); }
};

// Writes each line with a line end to the process's standard output and
// error, flushed at once so that the lines keep their order on a console.
HostOutput standard_output();

}  // namespace qv::host
