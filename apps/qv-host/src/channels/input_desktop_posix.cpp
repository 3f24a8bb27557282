// Outside Windows nothing runs elevated and the virtual screen starts at 0, 0.
#include "channels/input_channel.hpp"
#include "qv/winui/elevation.hpp"

namespace qv::host {

InputDesktop system_input_desktop() {
    InputDesktop desktop;
    desktop.host_elevated = [] { return false; };
    desktop.foreground_elevated = [] { return winui::foreground_not_elevated; };
    desktop.warn_elevated_foreground = [] {};
    desktop.screen_origin = [] { return ScreenOrigin{}; };
    return desktop;
}

}  // namespace qv::host
