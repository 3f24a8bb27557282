#pragma once
// Windows only: the name a debugger or a crash dump shows for a thread
// ("qv-toast", "qv-tray", "qv-clip-watch", ...).

namespace qv::winui {

// Names the calling thread; nothing happens on a system without thread names.
void name_this_thread(const wchar_t* name);

}  // namespace qv::winui
