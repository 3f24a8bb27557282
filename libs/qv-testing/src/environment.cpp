#include "qv/testing/environment.hpp"

#include <utility>

#include "qv/core/files.hpp"

namespace qv::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) { set_env_var(name.c_str(), value); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(env_var(name_.c_str())) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

}  // namespace qv::testing
