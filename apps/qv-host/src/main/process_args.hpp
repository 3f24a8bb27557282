#pragma once
#include "options.hpp"

namespace qv::host {

// Windows only: this process's arguments in UTF-8, the program path first.
Args process_arguments();

}  // namespace qv::host
