// The process entry of qv-viewer.exe: one multi-threaded runtime runs the
// asynchronous main to its end; dialogs and prompts run on a pool of their own.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "main/viewer_services_win.hpp"
#include "qv/winui/program_path.hpp"
#include "tray/toast_anchor_win.hpp"

namespace qv::viewer {

int viewer_main(std::vector<std::string> args) {
    // Before anything can raise a toast: every one of them is placed at the picture window.
    install_viewer_toasts();
    std::optional<asio::thread_pool> runtime;
    std::optional<asio::thread_pool> blocking;
    try {
        runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
        blocking.emplace(4);
    } catch (const std::exception& failure) {
        // No pool to run dialogs on: the report needs none of them.
        asio::io_context unused;
        return report_runtime_failure(args, windows_viewer_services(unused.get_executor()), failure.what());
    }
    // The asynchronous main reports whatever ends the run, exceptions
    // included, in the log it started.
    auto services = windows_viewer_services(blocking->get_executor());
    auto ended = asio::co_spawn(*runtime, viewer_async_main(args, std::move(services)), asio::use_future);
    int code = exit_failed;
    try {
        code = ended.get();
    } catch (const std::exception& failure) {
        // Only the console, logging or the report itself throw this far:
        // standard error is all that is left.
        std::fprintf(stderr, "%s\n", failure.what());
    }
    runtime->stop();
    blocking->stop();
    runtime->join();
    blocking->join();
    return code;
}

}  // namespace qv::viewer

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    const int code = qv::viewer::viewer_main(qv::winui::program_arguments());
    std::fflush(stdout);
    std::fflush(stderr);
    // Toast and clipboard threads are not joined: end the process without
    // running static destructors under their feet.
    ExitProcess(static_cast<UINT>(code));
}
