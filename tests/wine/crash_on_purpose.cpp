// Crashes on purpose, in the way its only argument names, by writing through
// a null pointer: "main-thread", "second-thread" (a std::thread),
// "pool-thread" (a thread of an asio thread pool, which MinGW's asio starts
// with _beginthreadex, not through winpthreads), or "thread-exit" (in the
// destructor of a thread-specific value, which winpthreads runs on a
// std::thread's own stack as it ends), or "child" (a copy of itself that it
// starts crashes on its main thread; this program keeps the copy's output
// to itself, as the test harness does, and ends with 1 when the copy ended
// otherwise than with 0). "none" does not crash; any way that does not crash
// ends with 0 and says so. The crash test runs it under Wine: a crash must end
// the program with a non-zero status, and Wine's line for it reach the output
// of the program that the test ran.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <pthread.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile int* volatile nowhere = nullptr;

void crash() { *nowhere = 1; }

void crash_if_set(void* value) {
    if (value != nullptr) crash();
}

void crash_as_thread_ends() {
    pthread_key_t key{};
    if (pthread_key_create(&key, crash_if_set) != 0) {
        std::fprintf(stderr, "crash-on-purpose: cannot make a thread-specific value\n");
        return;
    }
    static int value = 0;
    std::thread([key] { pthread_setspecific(key, &value); }).join();
}

// The copy's output and errors go to a pipe that nobody reads: what Wine
// says of its crash must come out beside, on this program's own output.
int crash_in_a_child() {
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        std::fprintf(stderr, "crash-on-purpose: cannot find its own program\n");
        return 1;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        std::fprintf(stderr, "crash-on-purpose: CreatePipe failed with error %lu\n", GetLastError());
        return 1;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    std::string command_line = "\"" + std::string(program) + "\" main-thread";
    PROCESS_INFORMATION child{};
    const bool started = CreateProcessA(program, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &child);
    CloseHandle(write_end);
    if (!started) {
        std::fprintf(stderr, "crash-on-purpose: CreateProcess failed with error %lu\n", GetLastError());
        CloseHandle(read_end);
        return 1;
    }
    CloseHandle(child.hThread);
    DWORD status = 0;
    const bool ended = WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0;
    if (ended) GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    CloseHandle(read_end);
    if (!ended) {
        std::fprintf(stderr, "crash-on-purpose: the child did not end within 60 s\n");
        return 1;
    }
    std::printf("crash-on-purpose: the child ended with status 0x%08lX\n", status);
    return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* way = argc == 2 ? argv[1] : "";
    if (std::strcmp(way, "main-thread") == 0) {
        crash();
    } else if (std::strcmp(way, "second-thread") == 0) {
        std::thread(crash).join();
    } else if (std::strcmp(way, "pool-thread") == 0) {
        asio::thread_pool pool(1);
        asio::post(pool, crash);
        pool.join();
    } else if (std::strcmp(way, "thread-exit") == 0) {
        crash_as_thread_ends();
    } else if (std::strcmp(way, "child") == 0) {
        return crash_in_a_child();
    } else if (std::strcmp(way, "none") != 0) {
        std::fprintf(stderr,
                     "usage: qv-crash-on-purpose main-thread|second-thread|pool-thread|thread-exit|child|none\n");
        return 2;
    }
    std::printf("crash-on-purpose: %s: no crash\n", way);
    return 0;
}
