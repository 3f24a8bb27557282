#pragma once
// Windows only. A test that must run in a process without any console (as a
// program started by a script, a service or the task scheduler has none) runs
// in a copy of its test program instead of freeing the console of the test
// program itself, which every later test of that program would then miss.
#include <string>

namespace qv::testing {

// In the copy: true, and the caller goes on with the test's body. In the test
// program: runs the current test in a copy of itself without a console (as
// run_in_copy_without_console does) and answers false.
bool in_copy_without_console();

// True in a copy that in_copy_without_console started.
bool is_copy_without_console();

// Starts a copy of this test program, without a console, that runs the one
// test `test_name` ("Suite.Name"), and waits for it. Adds a failure, with the
// copy's output, unless the copy ran that one test and it passed: an exit
// code of 0 alone also comes from a copy whose filter matched nothing, and
// from one whose test was skipped.
void run_in_copy_without_console(const std::string& test_name);

}  // namespace qv::testing
