#pragma once
// Windows only: the windows a viewer run shows (connect dialog, password
// prompt, first-connection notice, warnings), as the entry and the session use them.
#include <optional>
#include <string>

#include "session/entry.hpp"

namespace qv::viewer {

SessionUi session_ui_win();

}  // namespace qv::viewer
