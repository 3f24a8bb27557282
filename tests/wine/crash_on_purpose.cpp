// Crashes on purpose, in the way its only argument names, by writing through
// a null pointer: "main-thread", "second-thread", or "thread-exit" (in the
// destructor of a thread-specific value, which runs as a second thread ends,
// as a thread_local's destructor does). "none" does not crash; any way that
// does not crash ends with 0 and says so. The crash test runs it under Wine: a
// crash must end the program with a non-zero status.
#include <pthread.h>

#include <cstdio>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
    const char* way = argc == 2 ? argv[1] : "";
    if (std::strcmp(way, "main-thread") == 0) {
        crash();
    } else if (std::strcmp(way, "second-thread") == 0) {
        std::thread(crash).join();
    } else if (std::strcmp(way, "thread-exit") == 0) {
        crash_as_thread_ends();
    } else if (std::strcmp(way, "none") != 0) {
        std::fprintf(stderr, "usage: qv-crash-on-purpose main-thread|second-thread|thread-exit|none\n");
        return 2;
    }
    std::printf("crash-on-purpose: %s: no crash\n", way);
    return 0;
}
