// A Windows program that ends the way its only argument names, as the crash
// rows of test_runs.sh need it under Wine: "abort" (std::abort: status 3 and
// not a word), "assert" (a failed assert), "terminate" (an exception escaping
// a thread) or "unimplemented" (a call into a function Wine has only as a
// stub). Any other way ends with 2.
#undef NDEBUG
#include <windows.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

int main(int argc, char** argv) {
    const char* way = argc == 2 ? argv[1] : "";
    volatile int frames = 35;
    if (std::strcmp(way, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(way, "assert") == 0) {
        assert(frames == 36);
    } else if (std::strcmp(way, "terminate") == 0) {
        std::thread([] { throw std::runtime_error("lost on its thread"); }).join();
    } else if (std::strcmp(way, "unimplemented") == 0) {
        // A stub in Wine's kernel32 (real in Windows').
        auto stub = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "BaseDumpAppcompatCache")));
        if (stub == nullptr) {
            std::fprintf(stderr, "crash-ways: kernel32 has no BaseDumpAppcompatCache\n");
            return 2;
        }
        stub();
    } else {
        std::fprintf(stderr, "usage: crash-ways abort|assert|terminate|unimplemented\n");
        return 2;
    }
    std::printf("crash-ways: %s: no crash\n", way);
    return 2;
}
