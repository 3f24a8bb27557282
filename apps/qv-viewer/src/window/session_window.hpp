#pragma once
// The session's hold on its picture window: the window thread reports the
// window once it exists, and the session ends it by posting WM_CLOSE and
// joining the thread. The program starts the real window thread; tests hand
// in a recorder.
#include <functional>
#include <memory>

#include "qv/core/error.hpp"

namespace qv::viewer {

class SessionWindow {
public:
    virtual ~SessionWindow() = default;
    // The window (HWND); never null while the thread runs.
    virtual void* handle() const = 0;
    // Posts WM_CLOSE and waits for the window thread to end. Idempotent.
    virtual void close_and_join() = 0;
};

// Starts the window thread and blocks until it reported; an error says
// "创建显示窗口失败" and why no window came ("CreateWindowExW 失败",
// "窗口线程提前退出").
using WindowStarter = std::function<Result<std::unique_ptr<SessionWindow>>()>;

}  // namespace qv::viewer
