#pragma once
// Environment variables that a test sets and that restore themselves.
#include <optional>
#include <string>

namespace qv::testing {

// Sets (or, with nothing, removes) a variable of this process; on Windows
// through the wide-character interface, which is what the code under test reads.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Sets or removes a variable for the life of this object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace qv::testing
