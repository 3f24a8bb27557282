#pragma once
// Windows only. A test that must run in a process without any console (as a
// program started by a script, a service or the task scheduler has none) runs
// in a copy of its test program instead of freeing the console of the test
// program itself, which every later test of that program would then miss.

namespace qv::testing {

// In the copy: true, and the caller goes on with the test's body. In the test
// program: starts a copy of itself, without a console, that runs only the
// current test, waits for it, adds a failure with the copy's output when the
// copy failed, and answers false.
bool in_copy_without_console();

}  // namespace qv::testing
