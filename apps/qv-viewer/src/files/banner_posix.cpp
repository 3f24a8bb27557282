/*
 * Leaves both banner entry points empty, so no banner window appears.
 */
#include "files/banner.hpp"

namespace qv::viewer {

void show_next_banner(void*) {}
void animate_banner() {}

}  // namespace qv::viewer
