#pragma once
// Windows only. The reader behind PipedProcess: what a program writes to a
// pipe, taken as it comes until the program's end has been seen.
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace qv::testing {

// Appends what arrives on `read_end` (taken over and closed here) to `into`,
// under `mutex`, until every writer has closed the pipe or, once `stop` is
// set (the program has ended), until the pipe holds nothing more. A process
// that inherited the program's output may keep the pipe open long after the
// program itself is gone, so the end is not waited for. `after_empty_look`,
// when given, runs each time the pipe was found empty, before that look is
// taken for the end: where a program may write its last chunk and end.
void read_pipe(HANDLE read_end, std::string& into, std::mutex& mutex, const std::atomic<bool>& stop,
               const std::function<void()>& after_empty_look = {});

}  // namespace qv::testing
