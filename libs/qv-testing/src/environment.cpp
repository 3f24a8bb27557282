#include "qv/testing/environment.hpp"

#include <utility>

#include "qv/core/files.hpp"

namespace qv::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(env_var(name_.c_str())) {
    set_env(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_, old_); }

}  // namespace qv::testing
