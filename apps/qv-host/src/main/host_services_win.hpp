#pragma once
// Windows only: the real services behind start-up and the entry.
#include "main/entry.hpp"

namespace qv::host {

HostServices windows_host_services(bool errors_on_output);
EntryServices windows_entry_services();

// The end of the program: the tray window is asked to close and given a
// moment to take its icon away.
void end_program();

}  // namespace qv::host
