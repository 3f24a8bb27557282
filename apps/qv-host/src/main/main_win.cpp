// The process entry of qv-host.exe: one multi-threaded runtime runs the
// asynchronous main to its end.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "main/host_services_win.hpp"
#include "qv/winui/program_path.hpp"

namespace qv::host {

int host_main(Args args) {
    int code = 1;
    try {
        asio::thread_pool runtime(std::max(1u, std::thread::hardware_concurrency()));
        auto ended =
            asio::co_spawn(runtime, host_async_main(std::move(args), windows_entry_services()), asio::use_future);
        code = ended.get();
        runtime.stop();
        runtime.join();
    } catch (const std::exception&) {
        std::fputs("Failed building the Runtime\n", stderr);
    }
    return code;
}

}  // namespace qv::host

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const int code = qv::host::host_main(qv::winui::program_arguments());
    std::fflush(stdout);
    std::fflush(stderr);
    // The tray, toast and clipboard threads are not joined: end the process
    // without running static destructors under their feet.
    ExitProcess(static_cast<UINT>(code));
}
