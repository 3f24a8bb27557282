#include "dismissal_close.hpp"

namespace qv::winui {

// No native windows here: stand-ins wait on the dismissal itself.
void post_window_close(void*) {}

}  // namespace qv::winui
