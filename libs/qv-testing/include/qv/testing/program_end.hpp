#pragma once
// Windows only. The one rule for every program a test starts, whichever type
// started it: its status is read and held to the expected one, and a test
// that passes has no program of its own left running.
#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace qv::testing {

// An exit status as a person reads it: "5 (0x5)", exception codes such as
// 3221225477 (0xC0000005) in hex too.
std::string status_text(DWORD status);

// The line that tells a crash's status from a program's own: an exception's
// code (0x80000000 and above, such as 0xC0000005), or 3, which is how abort(),
// a failed assert and std::terminate end a program under Wine, often without
// a word (no program of this project ends with 3 of its own accord). It begins
// with "[crash] ", which the tests' crash expression looks for, and ends with
// a line break; "" for any other status.
std::string crash_line(std::string_view name, DWORD status);

// Writes the crash line of `status` to standard error, where the tests'
// crash expression reads it, when it is a crash's status: for each read of
// a program's end whose status a test may only compare.
void report_crash(std::string_view name, DWORD status);

// The test is done with the program `process` (`name` for messages), whose
// status it has (`status_read`) or has not read. One still running is ended
// by force; that fails a test that has not failed yet ("still running when
// the test ended"), as the test was meant to end it as its user does. One
// that ended while nobody read its status fails the test with that status
// (with its crash line). `last_words` gives what the program wrote, for the
// failure's message; it is asked only once the program has ended.
void hold_program_end(HANDLE process, bool status_read, std::string_view name,
                      const std::function<std::string()>& last_words);

}  // namespace qv::testing
