/*
 * Sets or removes one environment variable: no value unsets it, an empty one leaves it set.
 */
#include <cstdlib>

#include "qv/testing/environment.hpp"

namespace qv::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

}  // namespace qv::testing
